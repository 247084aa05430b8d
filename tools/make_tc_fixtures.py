#!/usr/bin/python3
"""Writes the tensor-circuit fixtures under tests/data/tc/ (fixed seed):

- tc_weights.h5: the trained weights of a small torch network in the Keras
  layout ("<name>/<name>/kernel:0" as (kH, kW, in/groups, out), dense
  kernels (in, out), "bias:0", batch norm "moving_mean:0",
  "moving_variance:0", "gamma:0", "beta:0"). The dense kernel's rows follow
  torch's flatten order (channels first).
- tc_reference.h5: one input batch (channels first) and torch's float64
  output of every layer ("out_<layer>"), plus the backward passes of the
  dense layer and of a polynomial activation under torch autograd.
- h5_cases.h5: a rank-1, a 2x3, a scalar, an integer, a string and a
  compound dataset and a group, for the reader's edge cases.

Network: conv1 Conv2d 1->4 3x3 padding 1, bn1 BatchNorm2d (eval, non-trivial
running statistics, eps 1e-3), x^2, pool1 AvgPool2d 2 padding 1
count_include_pad=True, dw1 Conv2d 4->4 3x3 padding 1 groups 4, Flatten,
fc1 Linear 64 -> 10.
"""
import os

import h5py
import numpy as np
import torch

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "tc")
POLY = [0.1, -0.5, 0.25, 0.3]


def keras_conv(w):
    # torch (out, in/groups, kH, kW) -> Keras (kH, kW, in/groups, out)
    return w.detach().numpy().transpose(2, 3, 1, 0)


def main():
    torch.manual_seed(1234)
    torch.set_default_dtype(torch.float64)
    conv1 = torch.nn.Conv2d(1, 4, 3, padding=1)
    bn1 = torch.nn.BatchNorm2d(4, eps=1e-3)
    with torch.no_grad():
        bn1.running_mean.copy_(torch.randn(4) * 0.3)
        bn1.running_var.copy_(torch.rand(4) + 0.5)
        bn1.weight.copy_(torch.rand(4) + 0.5)
        bn1.bias.copy_(torch.randn(4) * 0.2)
    bn1.eval()
    pool1 = torch.nn.AvgPool2d(2, padding=1, count_include_pad=True)
    dw1 = torch.nn.Conv2d(4, 4, 3, padding=1, groups=4)
    fc1 = torch.nn.Linear(64, 10)

    x = torch.randn(3, 1, 6, 6)
    outs = {}
    h = conv1(x); outs["conv1"] = h
    h = bn1(h); outs["bn1"] = h
    h = h * h; outs["sq1"] = h
    h = pool1(h); outs["pool1"] = h
    h = dw1(h); outs["dw1"] = h
    h = torch.flatten(h, 1); outs["flat1"] = h
    h = fc1(h); outs["fc1"] = h

    os.makedirs(OUT, exist_ok=True)
    with h5py.File(os.path.join(OUT, "tc_weights.h5"), "w") as f:
        for name, conv in (("conv1", conv1), ("dw1", dw1)):
            f[name + "/" + name + "/kernel:0"] = keras_conv(conv.weight)
            f[name + "/" + name + "/bias:0"] = conv.bias.detach().numpy()
        f["fc1/fc1/kernel:0"] = fc1.weight.detach().numpy().T
        f["fc1/fc1/bias:0"] = fc1.bias.detach().numpy()
        f["bn1/bn1/moving_mean:0"] = bn1.running_mean.numpy()
        f["bn1/bn1/moving_variance:0"] = bn1.running_var.numpy()
        f["bn1/bn1/gamma:0"] = bn1.weight.detach().numpy()
        f["bn1/bn1/beta:0"] = bn1.bias.detach().numpy()

    # Backward passes: dense layer and polynomial activation.
    xf = outs["flat1"].detach().clone().requires_grad_(True)
    fc1.zero_grad()
    yf = fc1(xf)
    g = torch.randn_like(yf)
    yf.backward(g)
    xp = torch.randn(3, 5, requires_grad=True)
    yp = sum(c * xp ** i for i, c in enumerate(POLY))
    gp = torch.randn_like(yp)
    yp.backward(gp)
    with h5py.File(os.path.join(OUT, "tc_reference.h5"), "w") as f:
        f["input"] = x.numpy()
        for k, v in outs.items():
            f["out_" + k] = v.detach().numpy()
        f["fc_grad_out"] = g.numpy()
        f["fc_grad_in"] = xf.grad.numpy()
        f["fc_grad_weights"] = fc1.weight.grad.numpy().T
        f["fc_grad_bias"] = fc1.bias.grad.numpy()
        f["poly_coeffs"] = np.array(POLY)
        f["poly_in"] = xp.detach().numpy()
        f["poly_out"] = yp.detach().numpy()
        f["poly_grad_out"] = gp.numpy()
        f["poly_grad_in"] = xp.grad.numpy()

    with h5py.File(os.path.join(OUT, "h5_cases.h5"), "w") as f:
        f["rank1"] = np.arange(1, 6, dtype=np.float64)
        f["matrix"] = np.arange(1, 7, dtype=np.float64).reshape(2, 3)
        f["scalar"] = np.float64(2.5)
        f["int"] = np.array([[7, -3], [1 << 40, 0]], dtype=np.int64)
        f["str"] = "text"
        f["compound"] = np.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f8")])
        f.create_group("grp")


if __name__ == "__main__":
    main()
