#!/usr/bin/python3
"""Writes the decision-tree and XGBoost fixtures under tests/data/trees/.

Needs Debian's python3-sklearn and python3-xgboost (the tests only read the
committed outputs):
- sklearn_tree.json: a DecisionTreeClassifier dump ("n_features" and
  "tree_", the tree's __getstate__ with numpy arrays as lists);
- xgb_binary.json, xgb_multi.json: XGBoost JSON models (hist, 16 bins, so
  thresholds repeat over trees);
- *_expected.json: float32 inputs and the expected outputs:
  predict_proba[:, 1] for the tree, and for XGBoost the margins predicted
  with a zero base_margin (the sum of the leaves reached, going left when
  x < t), checked here against our own walk of the dumped trees.

Inputs keep away from every threshold, so the tie rule (scikit-learn sends
x == t left, XGBoost and we send it right) never matters.
"""
import json
import os

import numpy as np
import xgboost as xgb
from sklearn.tree import DecisionTreeClassifier

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "trees")
NUM_FEATURES = 4


def data(rng, n, num_classes):
    x = rng.uniform(-2.0, 3.0, size=(n, NUM_FEATURES)).astype(np.float32)
    score = x[:, 0] + 0.7 * x[:, 1] * x[:, 2] - 0.5 * x[:, 3]
    if num_classes == 2:
        y = (score > 0.3).astype(int)
    else:
        y = np.digitize(score, [-0.5, 1.0])
    flip = rng.uniform(size=n) < 0.1
    y[flip] = rng.integers(0, num_classes, size=flip.sum())
    return x, y


def far_inputs(rng, thresholds, n):
    """n float32 samples, every feature at least 1e-3 from its thresholds."""
    res = []
    while len(res) < n:
        s = rng.uniform(-2.5, 3.5, size=NUM_FEATURES).astype(np.float32)
        if all(np.min(np.abs(np.asarray(thresholds[f], dtype=np.float64) -
                             float(s[f])), initial=1.0) > 1e-3
               for f in range(NUM_FEATURES)):
            res.append(s)
    return np.array(res, dtype=np.float32)


def write(name, obj):
    with open(os.path.join(OUT, name), "w") as f:
        json.dump(obj, f, separators=(",", ":"))
        f.write("\n")


def sklearn_tree(rng):
    x, y = data(rng, 300, 2)
    clf = DecisionTreeClassifier(max_depth=4, random_state=1).fit(x, y)
    state = clf.tree_.__getstate__()
    nodes = [[float(v) for v in node] for node in state["nodes"].tolist()]
    dump = {
        "n_features": NUM_FEATURES,
        "tree_": {
            "max_depth": int(state["max_depth"]),
            "node_count": int(state["node_count"]),
            "nodes": nodes,
            "values": state["values"].tolist(),
        },
    }
    write("sklearn_tree.json", dump)
    thresholds = [[n[3] for n in nodes if n[0] >= 0 and int(n[2]) == f]
                  for f in range(NUM_FEATURES)]
    inputs = far_inputs(rng, thresholds, 40)
    expected = clf.predict_proba(inputs)[:, 1]
    write("sklearn_tree_expected.json",
          {"inputs": inputs.astype(np.float64).tolist(),
           "expected": [[float(v)] for v in expected]})


def walk(tree, sample):
    node = 0
    left, right = tree["left_children"], tree["right_children"]
    while left[node] >= 0:
        f = tree["split_indices"][node]
        t = tree["split_conditions"][node]
        node = left[node] if sample[f] < t else right[node]
    return tree["split_conditions"][node]


def xgboost_model(rng, name, num_classes, rounds):
    x, y = data(rng, 400, num_classes)
    params = {"tree_method": "hist", "max_bin": 16, "max_depth": 3,
              "eta": 0.3, "seed": 1}
    if num_classes == 2:
        params["objective"] = "binary:logistic"
    else:
        params.update(objective="multi:softprob", num_class=num_classes)
    booster = xgb.train(params, xgb.DMatrix(x, label=y), rounds)
    path = os.path.join(OUT, name + ".json")
    booster.save_model(path)
    with open(path) as f:
        model = json.load(f)
    trees = model["learner"]["gradient_booster"]["model"]["trees"]
    info = model["learner"]["gradient_booster"]["model"]["tree_info"]
    thresholds = [[] for _ in range(NUM_FEATURES)]
    for t in trees:
        for i, f in enumerate(t["split_indices"]):
            if t["left_children"][i] >= 0:
                thresholds[f].append(t["split_conditions"][i])
    inputs = far_inputs(rng, thresholds, 40)
    width = 1 if num_classes == 2 else num_classes
    dm = xgb.DMatrix(inputs, base_margin=np.zeros((len(inputs), width)))
    margin = booster.predict(dm, output_margin=True).reshape(len(inputs),
                                                            width)
    ours = np.zeros_like(margin, dtype=np.float64)
    for t, c in zip(trees, info):
        for j, s in enumerate(inputs):
            ours[j, c] += walk(t, s.astype(np.float64))
    assert np.max(np.abs(ours - margin)) < 1e-5, np.max(np.abs(ours - margin))
    write(name + "_expected.json",
          {"inputs": inputs.astype(np.float64).tolist(),
           "expected": margin.astype(np.float64).tolist()})


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(46)
    sklearn_tree(rng)
    xgboost_model(rng, "xgb_binary", 2, 6)
    xgboost_model(rng, "xgb_multi", 3, 4)


if __name__ == "__main__":
    main()
