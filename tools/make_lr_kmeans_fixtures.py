#!/usr/bin/python3
"""Writes the logistic-regression and k-means fixtures under
tests/data/lr_kmeans/.

Needs Debian's python3-sklearn and python3-h5py (the tests only read the
committed outputs):
- lr.json: a LogisticRegression on 5 features ("coef_", "intercept_");
- lr.h5: the same weights as datasets "weights" (1, 5) and "bias" (1, 1);
- lr_bad_shape.h5: "weights" of shape (3, 1), refused by the reader;
- lr_expected.json: float32-representable samples, decision_function,
  predict, and the three polynomial sigmoids evaluated in numpy on the
  scores (the factors and coefficients the library uses);
- lr_estimator.json: x uniform in [0, 1], y = 0.8 + 2.5 x + noise, and the
  slope and intercept of numpy.polyfit;
- kmeans.csv: KMeans centroids (4 x 3), one per row, no header;
- kmeans_expected.json: samples whose two nearest squared distances differ
  by more than 1e-2, and scikit-learn's predict labels.
"""
import json
import os

import h5py
import numpy as np
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data",
                   "lr_kmeans")

SIG3 = (0.125, [0.5, 1.20096, 0, -0.81562])
SIG7 = (-0.125, [0.5, -1.73496, 0, 4.19407, 0, -5.43402, 0, 2.50739])
SIG9 = (0.1, [0.5, 2.318583878945927, 0, -11.622557469576737, 0,
              37.47469955977713, 0, -58.559563142590484, 0,
              34.36770115907552])


def poly(factor_coeffs, s):
    factor, coeffs = factor_coeffs
    t = factor * s
    return sum(c * t ** k for k, c in enumerate(coeffs))


def f32(a):
    return np.asarray(a, dtype=np.float32).astype(np.float64)


def dump(name, obj):
    with open(os.path.join(OUT, name), "w") as f:
        json.dump(obj, f, indent=1)
        f.write("\n")


def logistic(rng):
    n_features = 5
    x = f32(rng.normal(size=(200, n_features)))
    w_true = np.array([1.5, -2.0, 0.5, 1.0, -0.75])
    y = (x @ w_true + 0.3 + 0.5 * rng.normal(size=200) > 0).astype(int)
    model = LogisticRegression(C=0.5).fit(x, y)
    # Weights rounded to float32 values so that both file forms hold the
    # same numbers.
    model.coef_ = f32(model.coef_)
    model.intercept_ = f32(model.intercept_)
    dump("lr.json", {"coef_": model.coef_.tolist(),
                     "intercept_": model.intercept_.tolist(),
                     "classes_": model.classes_.tolist()})
    with h5py.File(os.path.join(OUT, "lr.h5"), "w") as f:
        f.create_dataset("weights", data=model.coef_.reshape(1, n_features))
        f.create_dataset("bias", data=model.intercept_.reshape(1, 1))
    with h5py.File(os.path.join(OUT, "lr_bad_shape.h5"), "w") as f:
        f.create_dataset("weights", data=np.ones((3, 1)))
        f.create_dataset("bias", data=np.ones((1, 1)))
    samples = f32(rng.normal(scale=0.8, size=(12, n_features)))
    scores = model.decision_function(samples)
    dump("lr_expected.json", {
        "samples": samples.tolist(),
        "decision_function": scores.tolist(),
        "predict": model.predict(samples).tolist(),
        "sigmoid3": poly(SIG3, scores).tolist(),
        "sigmoid7": poly(SIG7, scores).tolist(),
        "sigmoid9": poly(SIG9, scores).tolist(),
    })


def estimator(rng):
    n = 64
    x = f32(rng.uniform(0.0, 1.0, size=n))
    y = f32(0.8 + 2.5 * x + 0.1 * rng.normal(size=n))
    slope, intercept = np.polyfit(x, y, 1)
    dump("lr_estimator.json", {"x": x.tolist(), "y": y.tolist(),
                               "slope": float(slope),
                               "intercept": float(intercept)})


def kmeans(rng):
    centers = np.array([[0, 0, 0], [3, 0, 1], [0, 3, -1], [-2, -2, 2]],
                       dtype=float)
    x = np.concatenate([c + 0.6 * rng.normal(size=(40, 3)) for c in centers])
    model = KMeans(n_clusters=4, n_init=4, random_state=0).fit(x)
    model.cluster_centers_ = f32(model.cluster_centers_)
    np.savetxt(os.path.join(OUT, "kmeans.csv"), model.cluster_centers_,
               delimiter=",", fmt="%.9g")
    candidates = f32(rng.uniform(-3, 4, size=(40, 3)))
    d = ((candidates[:, None, :] - model.cluster_centers_[None]) ** 2).sum(2)
    d.sort(axis=1)
    samples = candidates[d[:, 1] - d[:, 0] > 1e-2][:10]
    dump("kmeans_expected.json", {
        "samples": samples.tolist(),
        "predict": model.predict(samples).tolist(),
    })


def main():
    os.makedirs(OUT, exist_ok=True)
    rng = np.random.default_rng(47)
    logistic(rng)
    estimator(rng)
    kmeans(rng)


if __name__ == "__main__":
    main()
