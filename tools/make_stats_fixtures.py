#!/usr/bin/python3
"""Writes the statistics test fixture: a CSV table (negative values, a
constant column, integers lying on integer bin edges, a row count that is not
a multiple of the tests' slot counts) and the expected results computed with
numpy: histograms with user bounds and with the metadata's limits,
correlations, and the simple statistics.

    /usr/bin/python3 tools/make_stats_fixtures.py tests/data/statistic
"""
import json
import math
import os
import sys

import numpy as np

ROWS = 150
BINS = 10
USER_BOUNDS = {"neg": [-11.0, -1.0], "ints": [0.0, 10.0],
               "mixed": [-4.0, 4.0], "const": [6.0, 8.0]}
Z95 = 1.959963984540054
SHIFT = 0.015   # the histogram's bound shift, as a fraction of the scaled range


def limits(values):
    """The metadata's histogram limits: widened away from the data."""
    lo, hi = float(np.min(values)), float(np.max(values))
    lo = -0.5 if lo == 0 else lo - 0.05 * abs(lo)
    hi = 0.5 if hi == 0 else hi + 0.05 * abs(hi)
    return lo, hi


def edges_and_margin(lo, hi, widen):
    """The inner bin edges of [lo, hi] and the width of the zone below each
    edge where the approximate comparison cannot place a value: twice the
    bound shift of the range the differences are scaled by (the metadata's
    limits, or user bounds widened like them)."""
    wlo, whi = limits(np.array([lo, hi])) if widen else (lo, hi)
    return np.linspace(lo, hi, BINS + 1)[1:-1], 2 * SHIFT * (whi - wlo)


def placeable(v, configs):
    for edges, margin in configs:
        if np.any((edges - margin < v) & (v < edges)):
            return False
    return True


def draw(rng, lo, hi, extremes, user, decimals):
    """extremes fix the column's minimum and maximum (and so the metadata's
    limits); the other values are drawn in between and kept only where both
    the user bounds' and the limits' bins place them exactly."""
    configs = [edges_and_margin(*user, True),
               edges_and_margin(*limits(np.array(extremes)), False)]
    values = list(extremes)
    while len(values) < ROWS:
        v = round(float(rng.uniform(lo, hi)), decimals)
        if placeable(v, configs):
            values.append(v)
    return np.array(values)


def main(out_dir):
    rng = np.random.default_rng(15)
    # Integers lie exactly on the user bounds' integer edges, and far from
    # the edges of the limits [-0.5, 9.45].
    ints = rng.integers(0, 10, ROWS).astype(float)
    ints[:2] = [0.0, 9.0]
    neg = draw(rng, -10, -2, [-10.0, -2.0], USER_BOUNDS["neg"], 2)
    mixed = draw(rng, -3.6, 3.6, [-3.6, 3.6], USER_BOUNDS["mixed"], 3)
    const = np.full(ROWS, 7.0)
    table = {"neg": neg, "const": const, "ints": ints, "mixed": mixed}
    names = list(table)
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "stats.csv"), "w") as f:
        f.write(",".join(f'"{n}"' for n in names) + "\n")
        for r in range(ROWS):
            f.write(",".join(repr(float(table[n][r])) for n in names) + "\n")

    def hist(values, lo, hi):
        return np.histogram(values, bins=BINS, range=(lo, hi))[0].tolist()

    n = ROWS
    expected = {
        "rows": ROWS, "bins": BINS, "user_bounds": USER_BOUNDS,
        "histogram_user": {k: hist(v, *USER_BOUNDS[k]) for k, v in table.items()},
        "histogram_metadata": {k: hist(v, *limits(v)) for k, v in table.items()},
        "limits": {k: list(limits(v)) for k, v in table.items()},
        "correlation": {}, "simple": {},
    }
    varying = [k for k in names if k != "const"]
    corr = np.corrcoef(np.array([table[k] for k in varying]))
    for i, a in enumerate(varying):
        for j, b in enumerate(varying):
            expected["correlation"][f"{a},{b}"] = float(corr[i, j])
    for k, v in table.items():
        mu = float(np.mean(v))
        var = float(np.var(v, ddof=1))
        std = math.sqrt(var)
        s = {"mean": mu, "variance": var, "std": std}
        if std > 0:
            c = v - mu
            s["skewness"] = float(np.sum(c ** 3) / (n - 1) / std ** 3)
            s["kurtosis"] = float(np.sum(c ** 4) / (n - 1) / std ** 4)
        s["confidence_interval"] = [mu - Z95 * std / math.sqrt(n),
                                    mu + Z95 * std / math.sqrt(n)]
        expected["simple"][k] = s
    with open(os.path.join(out_dir, "stats_expected.json"), "w") as f:
        json.dump(expected, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/data/statistic")
