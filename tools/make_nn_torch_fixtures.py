#!/usr/bin/python3
"""Writes the fixtures of examples/nn_torch.py --quick under
tests/data/nn_torch/.

Needs Debian's python3-torch, python3-onnx and python3-sklearn (the
example's quick mode and the tests only read the committed outputs). It
trains the example's network as the example does (examples/nn_torch.py,
train_torch) on scikit-learn's 8x8 digits and writes:
- cryptonet.onnx: the trained network, exported with batch size 1;
- expected.json: the first 16 test images ("images", 16 x 1 x 8 x 8), their
  labels ("labels") and PyTorch's float64 outputs ("torch").
It imports the example for its functions, so run it with the package on
the Python path: PYTHONPATH=build/python tools/make_nn_torch_fixtures.py
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from nn_torch import (EPOCHS, export_onnx, load_digits_data,  # noqa: E402
                      torch_outputs, train_torch)

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "nn_torch")
NUM_IMAGES = 16


def main():
    x_train, x_test, y_train, y_test = load_digits_data()
    net = train_torch(x_train, y_train, EPOCHS)
    export_onnx(net, os.path.join(OUT, "cryptonet.onnx"))
    x = x_test[:NUM_IMAGES]
    with open(os.path.join(OUT, "expected.json"), "w") as f:
        json.dump({"images": x.tolist(), "labels": y_test[:NUM_IMAGES].tolist(),
                   "torch": torch_outputs(net, x).tolist()}, f,
                  separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
