#!/usr/bin/python3
"""Writes the fixtures of examples/model_road.py --quick under
tests/data/model_road/.

Needs Debian's python3-sklearn (the example's quick mode and the tests only
read the committed outputs). The data are scikit-learn's bundled
breast-cancer set, split and standardised as the example does (see
examples/model_road.py, load_data):
- lr.json: scikit-learn's LogisticRegression ("coef_", "intercept_",
  "classes_") trained on the whole training split;
- expected.json: the first 32 test samples ("test_x", "test_y") with
  decision_function ("decision") and predict ("predict"), the model's
  accuracy on them ("accuracy"), and the first 96 training samples
  ("train_x", "train_y") for encrypted training.
Values are rounded to float32 so that the text holds them exactly.
It imports the example for its data functions, so run it with the package
on the Python path: PYTHONPATH=build/python tools/make_model_road_fixtures.py
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from model_road import load_data, train_sklearn  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "model_road")
NUM_TEST = 32
NUM_TRAIN = 96


def f32(a):
    return np.asarray(a, dtype=np.float32).astype(np.float64)


def dump(name, obj):
    with open(os.path.join(OUT, name), "w") as f:
        json.dump(obj, f, indent=None, separators=(",", ":"))
        f.write("\n")


def main():
    x_train, y_train, x_test, y_test = load_data()
    x_train, x_test = f32(x_train), f32(x_test)
    model = train_sklearn(x_train, y_train)
    model.coef_ = f32(model.coef_)
    model.intercept_ = f32(model.intercept_)
    dump("lr.json", {"coef_": model.coef_.tolist(),
                     "intercept_": model.intercept_.tolist(),
                     "classes_": model.classes_.tolist()})
    xt, yt = x_test[:NUM_TEST], y_test[:NUM_TEST]
    dump("expected.json", {
        "test_x": xt.tolist(),
        "test_y": yt.tolist(),
        "decision": model.decision_function(xt).tolist(),
        "predict": model.predict(xt).tolist(),
        "accuracy": float(model.score(xt, yt)),
        "train_x": x_train[:NUM_TRAIN].tolist(),
        "train_y": y_train[:NUM_TRAIN].tolist(),
    })


if __name__ == "__main__":
    main()
