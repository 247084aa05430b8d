#!/usr/bin/python3
"""Writes the expected results of the plain neural network's tests.

The torch models of tools/make_onnx_fixtures.py are rebuilt with the same
seeds (each rebuilt parameter is checked against the initializers of the
committed .onnx file), run in float64 on their float32 weights
(model.double()), and their outputs written to
tests/data/onnx/predictions.json next to the models. The MLP is also trained
for one epoch with torch.optim.SGD and MSELoss(reduction="mean"); the
weights afterwards and, for the last batch, every node's output and the
gradient reaching every node's output are written to
tests/data/onnx/training.json. For the layer-list JSON model
tests/data/nn_json/sequential.json with its HDF5 weights, a numpy forward
pass gives tests/data/nn_json/predictions.json.

Runs on /usr/bin/python3 with Debian's python3-torch, python3-onnx and
python3-h5py; the tests only read the written files.
Usage: tools/make_nnplain_fixtures.py
"""

import json
import os
import sys

import h5py
import numpy as np
import onnx
import torch
from onnx import numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_onnx_fixtures as mof  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                    "data")
ONNX_DIR = os.path.join(DATA, "onnx")
JSON_DIR = os.path.join(DATA, "nn_json")


def tensor(a):
    a = np.asarray(a, dtype=np.float64)
    return {"shape": list(a.shape), "values": [float(v) for v in a.reshape(-1)]}


def check_weights(model, file_name):
    """Every parameter and buffer of model must appear among the file's
    initializers (as the same multiset of float32 values)."""
    graph = onnx.load(os.path.join(ONNX_DIR, file_name)).graph
    inits = [np.sort(numpy_helper.to_array(t).astype(np.float64).reshape(-1))
             for t in graph.initializer]
    for name, p in list(model.named_parameters()) + list(model.named_buffers()):
        if p.dtype not in (torch.float32, torch.float64):
            continue
        v = np.sort(p.detach().to(torch.float32).double().numpy().reshape(-1))
        if not any(i.shape == v.shape and np.array_equal(i, v) for i in inits):
            raise SystemExit("%s: parameter %s is not in the file; the rebuilt "
                             "model differs from the exported one"
                             % (file_name, name))


def models():
    torch.manual_seed(7)
    mlp, cnn, view = mof.Mlp(), mof.Cnn(), mof.ViewNet()
    torch.manual_seed(17)
    net = mof.ConvNet()
    with torch.no_grad():
        net.bn.running_mean.copy_(torch.randn(4) * 0.3)
        net.bn.running_var.copy_(torch.rand(4) + 0.5)
        net.bn.weight.copy_(torch.rand(4) + 0.5)
        net.bn.bias.copy_(torch.randn(4) * 0.2)
    mm, lay = mof.MatMuls(), mof.Layouts()
    res = []
    for opset in (11, 13):
        for tag in ("", "_f64"):
            res.append(("mlp_opset%d%s" % (opset, tag), mlp, (2, 6)))
            res.append(("cnn_opset%d%s" % (opset, tag), cnn, (2, 2, 6, 6)))
        res.append(("view_opset%d" % opset, view, (2, 1, 4, 4)))
        res.append(("convnet_opset%d" % opset, net, (2, 2, 8, 8)))
        res.append(("reductions_opset%d" % opset, mof.Reductions(), (2, 3, 4)))
        res.append(("matmuls_opset%d" % opset, mm, (2, 3, 4)))
        # The module reshapes to a batch of one.
        res.append(("layouts_opset%d" % opset, lay, (1, 2, 4, 4)))
    return mlp, res


def predictions(cases):
    rng = np.random.default_rng(39)
    out = []
    for name, model, shape in cases:
        check_weights(model, name + ".onnx")
        x = rng.uniform(-1, 1, size=shape).astype(np.float32)
        m = model.to(torch.float32).double().eval()
        with torch.no_grad():
            y = m(torch.from_numpy(x.astype(np.float64)))
        out.append({"file": name + ".onnx", "input": tensor(x),
                    "output": tensor(y.numpy())})
    return out


def training(mlp):
    """One epoch of the MLP: 4 samples, batches of 2, learning rate 0.1."""
    rng = np.random.default_rng(40)
    x = rng.uniform(-1, 1, size=(4, 6)).astype(np.float32)
    y = rng.uniform(-1, 1, size=(4, 3)).astype(np.float32)
    m = mlp.to(torch.float32).double().train()
    opt = torch.optim.SGD(m.parameters(), lr=0.1)
    loss_fn = torch.nn.MSELoss(reduction="mean")
    record = {}
    for b in range(2):
        xb = torch.from_numpy(x[2 * b:2 * b + 2].astype(np.float64))
        xb.requires_grad_(True)
        yb = torch.from_numpy(y[2 * b:2 * b + 2].astype(np.float64))
        opt.zero_grad()
        h1 = m.fc1(xb)
        h1.retain_grad()
        h2 = h1 * h1
        h2.retain_grad()
        h3 = m.fc2(h2)
        h3.retain_grad()
        loss_fn(h3, yb).backward()
        # Node order of the circuit: input, fc1, square, fc2.
        record = {
            "outputs": [tensor(xb.detach()), tensor(h1.detach()),
                        tensor(h2.detach()), tensor(h3.detach())],
            "outputGradients": [tensor(xb.grad), tensor(h1.grad),
                                tensor(h2.grad), tensor(h3.grad)],
            "weightGradients": {
                "1": [tensor(m.fc1.weight.grad.T), tensor(m.fc1.bias.grad)],
                "3": [tensor(m.fc2.weight.grad.T), tensor(m.fc2.bias.grad)]}}
        opt.step()
    return {"file": "mlp_opset13.onnx", "batchSize": 2, "learningRate": 0.1,
            "samples": tensor(x), "labels": tensor(y),
            "weights": {"1": [tensor(m.fc1.weight.detach().T),
                              tensor(m.fc1.bias.detach())],
                        "3": [tensor(m.fc2.weight.detach().T),
                              tensor(m.fc2.bias.detach())]},
            "lastBatch": record}


def sequential():
    """numpy forward pass of sequential.json (channels last): 3x3 'same'
    convolution, square, 2x2 average pooling, flatten, dense."""
    with h5py.File(os.path.join(JSON_DIR, "sequential.h5"), "r") as f:
        ck = f["conv/conv/kernel:0"][()]
        cb = f["conv/conv/bias:0"][()]
        dk = f["dense/dense/kernel:0"][()]
        db = f["dense/dense/bias:0"][()]
    rng = np.random.default_rng(41)
    x = rng.uniform(-1, 1, size=(2, 6, 6, 1))
    p = np.pad(x, ((0, 0), (1, 1), (1, 1), (0, 0)))
    conv = np.zeros((2, 6, 6, ck.shape[3]))
    for i in range(6):
        for j in range(6):
            conv[:, i, j, :] = np.einsum("bhwc,hwcm->bm",
                                         p[:, i:i + 3, j:j + 3, :], ck) + cb
    sq = conv * conv
    pool = sq.reshape(2, 3, 2, 3, 2, -1).mean(axis=(2, 4))
    y = pool.reshape(2, -1) @ dk + db
    return [{"file": "sequential.json", "weights": "sequential.h5",
             "input": tensor(x), "output": tensor(y)}]


def write(path, obj):
    with open(path, "w") as f:
        json.dump(obj, f, indent=1)
        f.write("\n")


def main():
    mlp, cases = models()
    write(os.path.join(ONNX_DIR, "predictions.json"), predictions(cases))
    write(os.path.join(ONNX_DIR, "training.json"), training(mlp))
    write(os.path.join(JSON_DIR, "predictions.json"), sequential())
    print("wrote predictions.json and training.json")


if __name__ == "__main__":
    sys.exit(main())
