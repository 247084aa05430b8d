#!/usr/bin/python3
"""Writes the encrypted-table test fixture: a CSV table with signed bitwise
columns and a real column, and the expected results of every query kind
computed with numpy.

    /usr/bin/python3 tools/make_table_fixture.py tests/data/db
"""
import json
import os
import sys

import numpy as np

ROWS = 150          # not a multiple of the tests' slot counts
COMPARE_VALUES = [30, -5, 0]
COMPARISONS = {
    "IS_EQUAL": np.equal,
    "IS_GREATER": np.greater,
    "IS_SMALLER": np.less,
    "IS_GREATER_EQUAL": np.greater_equal,
    "IS_SMALLER_EQUAL": np.less_equal,
}


def stats(values):
    n = len(values)
    s = float(np.sum(values))
    q = float(np.sum(values * values))
    res = {"count": n, "sum": s, "sumSquares": q}
    if n > 0:
        res["average"] = s / n
        res["std"] = float(np.sqrt(abs(q / n - (s / n) ** 2)))
    return res


def main(out_dir):
    rng = np.random.default_rng(20261213)
    ids = np.arange(ROWS) - 70                       # signed 16-bit
    ages = rng.integers(-20, 101, ROWS)              # signed 8-bit
    ages[:6] = [30, -5, 0, 30, 127, -128]            # edge values present
    salary = np.round(rng.uniform(-50.0, 200.0, ROWS), 2)
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "table.csv"), "w") as f:
        f.write("id:HYBRID_BITWISE;16,age:HYBRID_BITWISE;8,salary:NUM\n")
        for i, a, s in zip(ids, ages, salary):
            f.write(f"{i},{a},{s:.2f}\n")
    expected = {"rows": ROWS, "all": stats(salary), "filtered": []}
    for v in COMPARE_VALUES:
        for name, op in COMPARISONS.items():
            sel = salary[op(ages, v)]
            expected["filtered"].append(
                {"value": v, "comparison": name, **stats(sel)})
    with open(os.path.join(out_dir, "table_expected.json"), "w") as f:
        json.dump(expected, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/data/db")
