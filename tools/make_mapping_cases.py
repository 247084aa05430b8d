#!/usr/bin/python3
"""Writes tests/data/ai/mapping_cases.txt: tensors laid out by general
tensor dimension mappings (one original dimension split over two packed
dimensions), as numpy's reshape and transpose give them.

Each case: "packedOrder N", one "list ..." line per original dimension (its
packed dimensions, most significant first), the original shape and values
(row-major), the packed shape and values (row-major), then "end".
"""
import os
import numpy as np

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "ai",
                   "mapping_cases.txt")


def case(lists, packed_order, orig_shape, split_shape, perm):
    """split_shape: the original shape with every split dimension written as
    its packed sizes (most significant first); perm: the axes of the split
    shape in packed order."""
    x = np.arange(int(np.prod(orig_shape)), dtype=np.float64).reshape(orig_shape)
    x = x * 0.5 - 3.0
    packed = x.reshape(split_shape).transpose(perm)
    lines = ["packedOrder %d" % packed_order]
    for lst in lists:
        lines.append(" ".join(["list"] + [str(p) for p in lst]))
    lines.append(" ".join(["orig_shape"] + [str(s) for s in x.shape]))
    lines.append(" ".join(["orig_values"] + [repr(float(v)) for v in x.ravel()]))
    lines.append(" ".join(["packed_shape"] + [str(s) for s in packed.shape]))
    lines.append(" ".join(["packed_values"] + [repr(float(v)) for v in packed.ravel()]))
    lines.append("end")
    return lines


def main():
    lines = []
    # (batch 6, features 8): batch split over packed 0 (2) and 2 (3).
    lines += case([[0, 2], [1]], 3, (6, 8), (2, 3, 8), (0, 2, 1))
    # (4, 6, 5): dimension 1 split over packed 0 (2) and 2 (3); 0 -> 3, 2 -> 1.
    lines += case([[3], [0, 2], [1]], 4, (4, 6, 5), (4, 2, 3, 5), (1, 3, 2, 0))
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
