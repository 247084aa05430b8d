#!/usr/bin/python3
"""Writes tests/data/ai/circuit_case.txt: the output of the circuit
input [batch, 24] -> reshape [batch, 2, 3, 4] -> transpose (0, 2, 3, 1)
-> flatten, as numpy's reshape, transpose and reshape give it.

Lines: "input_shape ...", "input ..." (row-major), "output_shape ...",
"output ..." (row-major).
"""
import os
import numpy as np

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "ai",
                   "circuit_case.txt")


def main():
    batch = 3
    x = (np.arange(batch * 24, dtype=np.float64) * 0.25 - 5.0).reshape(batch, 24)
    y = x.reshape(batch, 2, 3, 4).transpose(0, 2, 3, 1).reshape(batch, -1)
    lines = [
        " ".join(["input_shape"] + [str(s) for s in x.shape]),
        " ".join(["input"] + [repr(float(v)) for v in x.ravel()]),
        " ".join(["output_shape"] + [str(s) for s in y.shape]),
        " ".join(["output"] + [repr(float(v)) for v in y.ravel()]),
    ]
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
