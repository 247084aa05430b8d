#!/usr/bin/python3
"""Writes tests/data/tc/tc_grad_cases.json (fixed seed, float64): torch's
forward output and autograd gradients for the element-wise, concatenation,
matrix-product, reduce, slice, squeeze and unsqueeze nodes, and for a small
network with a residual block.

Every tensor is {"shape": [...], "values": [...]} with the values in
row-major order. A case holds its node kind, its attributes, whether the
batch size is fixed by the model ("fixedBatch"), its inputs, its weight (when it
has one), an output gradient, torch's output, and, for the kinds with a
backward pass, the gradient of every input ("inputGrads") and of the weight
("weightGrad").

Network ("network"): x [2, 3, 4] (batch not fixed by the model);
m = x * W (W [3, 4]); r = m + x; c = concat(r, x, axis 2);
t = transpose(c, (0, 2, 1)); p = c @ t; out = mean(p, axis 2).
"""
import json
import os

import torch

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "tc",
                   "tc_grad_cases.json")


def enc(t):
    return {"shape": list(t.shape),
            "values": [float(v) for v in t.detach().reshape(-1).tolist()]}


def rnd(*shape):
    return torch.randn(*shape)


def run(kind, fn, inputs, weight=None, attrs=None, fixed=False,
        backward=True):
    xs = [t.clone().requires_grad_(True) for t in inputs]
    w = weight.clone().requires_grad_(True) if weight is not None else None
    out = fn(*xs, w) if w is not None else fn(*xs)
    g = rnd(*out.shape)
    case = {"kind": kind, "attrs": attrs or {}, "fixedBatch": fixed,
            "inputs": [enc(t) for t in inputs], "outputGrad": enc(g),
            "output": enc(out)}
    if w is not None:
        case["weight"] = enc(weight)
    if backward:
        out.backward(g)
        case["inputGrads"] = [enc(t.grad) for t in xs]
        if w is not None:
            case["weightGrad"] = enc(w.grad)
    return case


def main():
    torch.manual_seed(4321)
    torch.set_default_dtype(torch.float64)
    cases = []

    binary_shapes = [([2, 3, 4], [2, 1, 4], False),
                     ([2, 1, 4], [2, 3, 4], False),
                     ([2, 3, 1], [2, 1, 4], False),
                     ([3, 2, 4], [1, 4], True)]
    ops = {"Add_Binary": torch.add, "Sub_Binary": torch.sub,
           "Mul_Binary": torch.mul}
    for kind, op in ops.items():
        for a, b, fixed in binary_shapes:
            cases.append(run(kind, op, [rnd(*a), rnd(*b)], fixed=fixed))

    for a, b, fixed in [([2, 3, 4], [2, 4, 5], False),
                        ([2, 5, 3], [2, 3, 4], False),
                        ([2, 3, 4], [1, 4, 5], True),
                        ([1, 5, 3], [2, 3, 4], True),
                        ([2, 2, 3, 4], [4, 5], True)]:
        cases.append(run("Matrix_Multiplication_Binary", torch.matmul,
                         [rnd(*a), rnd(*b)], fixed=fixed))

    unary_shapes = [([2, 3, 4], [3, 4], False),
                    ([2, 3, 4], [1, 3, 1], False),
                    ([3, 2, 4], [3, 2, 4], True)]
    for x, w, fixed in unary_shapes:
        cases.append(run("Add_Unary", lambda a, b: a + b, [rnd(*x)], rnd(*w),
                         fixed=fixed))
        cases.append(run("Mul_Unary", lambda a, b: a * b, [rnd(*x)], rnd(*w),
                         fixed=fixed))
        for left in (True, False):
            fn = (lambda a, b: b - a) if left else (lambda a, b: a - b)
            cases.append(run("Sub_Unary", fn, [rnd(*x)], rnd(*w),
                             {"weightIsLeftOperand": left}, fixed,
                             backward=False))

    for x, w, left, fixed in [([2, 4], [4, 7], False, False),
                              ([2, 4, 5], [7, 4], True, False),
                              ([2, 3, 4], [1, 4, 6], False, False),
                              ([2, 3, 4], [2, 6, 3], True, True),
                              ([2, 4], [7, 2], True, True)]:
        fn = (lambda a, b: torch.matmul(b, a)) if left else torch.matmul
        cases.append(run("Matrix_Multiplication_Unary", fn, [rnd(*x)],
                         rnd(*w), {"weightIsLeftOperand": left}, fixed))

    for a, b, axis, fixed in [([2, 4, 2], [2, 4, 3], -1, False),
                              ([2, 2, 3], [2, 1, 3], 1, False),
                              ([2, 3], [1, 3], 0, True)]:
        cases.append(run("Concat", lambda p, q, ax=axis: torch.cat([p, q], ax),
                         [rnd(*a), rnd(*b)], attrs={"axis": axis},
                         fixed=fixed))

    for shape, axis, keep, fixed in [([2, 3, 4], -1, False, False),
                                     ([2, 3, 4], 1, True, False),
                                     ([3, 2, 4], 0, False, True)]:
        attrs = {"axis": axis, "keepDims": keep}
        cases.append(run("Reduce_Mean",
                         lambda a, ax=axis, k=keep: a.mean(ax, keepdim=k),
                         [rnd(*shape)], attrs=attrs, fixed=fixed))
        cases.append(run("Reduce_Sum",
                         lambda a, ax=axis, k=keep: a.sum(ax, keepdim=k),
                         [rnd(*shape)], attrs=attrs, fixed=fixed,
                         backward=False))

    for shape, axes, fixed in [([2, 3, 1], [], False),
                               ([2, 1, 3, 1], [-1], False),
                               ([2, 1, 3, 1], [1, 3], False)]:
        dims = [a % len(shape) for a in axes] or \
            [i for i, s in enumerate(shape) if s == 1]
        cases.append(run("Squeeze",
                         lambda a, d=dims: a.reshape(
                             [s for i, s in enumerate(a.shape) if i not in d]),
                         [rnd(*shape)], attrs={"axes": axes}, fixed=fixed,
                         backward=False))

    for shape, axes in [([2, 3], [-1, 1]), ([2, 3, 4], [1])]:
        def unsq(a, ax=axes):
            r = a.dim() + len(ax)
            for d in sorted(x % r for x in ax):
                a = a.unsqueeze(d)
            return a
        cases.append(run("Unsqueeze", unsq, [rnd(*shape)],
                         attrs={"axes": axes}, backward=False))

    for shape, starts, ends, axes in [([2, 6, 5], [2], [5], [1]),
                                      ([2, 6, 5], [0, 2], [6, 5], [1, 2]),
                                      ([2, 6, 5], [1, 3], [4, 5], [2, 1])]:
        def sl(a, s=starts, e=ends, ax=axes):
            for si, ei, d in zip(s, e, ax):
                a = a.narrow(d, si, ei - si)
            return a
        cases.append(run("Slice", sl, [rnd(*shape)],
                         attrs={"starts": starts, "ends": ends, "axes": axes},
                         backward=False))

    x = rnd(2, 3, 4).requires_grad_(True)
    w = rnd(3, 4).requires_grad_(True)
    m = x * w
    r = m + x
    c = torch.cat([r, x], 2)
    p = torch.matmul(c, c.transpose(1, 2))
    out = p.mean(2)
    g = rnd(*out.shape)
    out.backward(g)
    network = {"input": enc(x), "weight": enc(w), "output": enc(out),
               "outputGrad": enc(g), "inputGrad": enc(x.grad),
               "weightGrad": enc(w.grad)}

    with open(OUT, "w") as f:
        json.dump({"cases": cases, "network": network}, f)
        f.write("\n")


if __name__ == "__main__":
    main()
