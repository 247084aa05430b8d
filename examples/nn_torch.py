#!/usr/bin/env python3
"""A PyTorch network run on encrypted images with pytilecrypt.

1. PyTorch trains a small CryptoNets-style network (a convolution of stride
   2, x*x, a dense layer, x*x, a dense layer) for a few epochs on
   scikit-learn's bundled 8x8 digits, and exports it to ONNX with a fixed
   batch size.
2. pytilecrypt reads the ONNX file as a plain network (PlainModel.create),
   compiles run requirements (SEAL_CKKS, 128-bit security) into an HE
   profile, which is printed, creates the profile's context, encodes and
   encrypts the network, encrypts the test images with the network's
   ModelIoEncoder, predicts under encryption and decrypts. It prints
   PyTorch's and the encrypted run's accuracy, the largest difference
   between their outputs and the time per image and per step.
3. The encrypted network, its encoder and the context are saved to bytes,
   loaded into fresh objects, and predict again with the same result.

Run it with the package on the Python path, for example from the repository:
    PYTHONPATH=build/python /usr/bin/python3 examples/nn_torch.py
It needs Debian's python3-torch, python3-onnx and python3-sklearn
(scripts/demo installs them). With --quick it reads the network and the
images committed under tests/data/nn_torch (no framework needed), compiles
for insecure rings and runs the profile on the mockup context, which
computes on plain values; it runs in seconds.
"""

import argparse
import json
import os
import tempfile
import time

import numpy as np

os.environ.setdefault("OMP_WAIT_POLICY", "passive")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("TILECRYPT_RESOURCES_DIR", os.path.join(ROOT, "resources"))

import pytilecrypt as tc  # noqa: E402

FIXTURES = os.path.join(ROOT, "tests", "data", "nn_torch")
EPOCHS = 20


class Timer:
    def __init__(self, label, per=None):
        self.label, self.per = label, per

    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        ms = 1000 * (time.perf_counter() - self.start)
        extra = f"  ({ms / self.per:.1f} ms per image)" if self.per else ""
        print(f"  {self.label:<44} {ms:9.1f} ms{extra}")


def check(label, ok, detail):
    print(f"  {label:<44} {detail}  {'ok' if ok else 'MISMATCH'}")
    if not ok:
        raise SystemExit(f"{label}: {detail}")


# ---------------------------------------------------------------------------
# PyTorch (also used by tools/make_nn_torch_fixtures.py)

def load_digits_data():
    """scikit-learn's 8x8 digits in [0, 1], split 3:1 (stratified), as
    (images, 1, 8, 8)."""
    from sklearn.datasets import load_digits
    from sklearn.model_selection import train_test_split
    x, y = load_digits(return_X_y=True)
    x = (x / 16.0).reshape(-1, 1, 8, 8)
    return train_test_split(x, y, test_size=0.25, random_state=0, stratify=y)


def make_network():
    import torch

    class CryptoNet(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(1, 5, kernel_size=3, stride=2, padding=1)
            self.fc1 = torch.nn.Linear(5 * 4 * 4, 32)
            self.fc2 = torch.nn.Linear(32, 10)

        def forward(self, x):
            x = self.conv(x)
            x = x * x
            x = torch.flatten(x, 1)
            x = self.fc1(x)
            x = x * x
            return self.fc2(x)

    return CryptoNet()


def train_torch(x_train, y_train, epochs):
    import torch
    torch.manual_seed(0)
    net = make_network().double()
    opt = torch.optim.Adam(net.parameters(), lr=0.01)
    loss = torch.nn.CrossEntropyLoss()
    x, y = torch.tensor(x_train), torch.tensor(y_train)
    for _ in range(epochs):
        perm = torch.randperm(len(x))
        for i in range(0, len(x), 64):
            idx = perm[i:i + 64]
            opt.zero_grad()
            loss(net(x[idx]), y[idx]).backward()
            opt.step()
    return net


def export_onnx(net, path):
    import torch
    net.eval()
    # A fixed batch size: the reader refuses a symbolic batch that reaches
    # a reshape.
    torch.onnx.export(net, torch.zeros(1, 1, 8, 8, dtype=torch.float64), path,
                      opset_version=13, input_names=["input"], output_names=["output"])


def torch_outputs(net, x):
    import torch
    with torch.no_grad():
        return net(torch.tensor(x)).numpy()


def scenario(quick):
    """The ONNX file, the test images and labels, and PyTorch's outputs."""
    if quick:
        with open(os.path.join(FIXTURES, "expected.json")) as f:
            e = json.load(f)
        return (os.path.join(FIXTURES, "cryptonet.onnx"), np.array(e["images"]),
                np.array(e["labels"]), np.array(e["torch"]))
    x_train, x_test, y_train, y_test = load_digits_data()
    with Timer(f"train in PyTorch ({EPOCHS} epochs)"):
        net = train_torch(x_train, y_train, EPOCHS)
    path = os.path.join(tempfile.mkdtemp(prefix="nn_torch_"), "cryptonet.onnx")
    export_onnx(net, path)
    return path, x_test, y_test, torch_outputs(net, x_test)


# ---------------------------------------------------------------------------
# The encrypted network

def run(model, io, he, x):
    data, out = tc.EncryptedData(he), tc.EncryptedData(he)
    with Timer(f"encrypt {len(x)} images", len(x)):
        io.encode_encrypt(data, [x])
    with Timer("predict on encrypted images", len(x)):
        model.predict(out, data)
    with Timer("decrypt and decode", len(x)):
        y = io.decrypt_decode_output(out)
    return y


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="committed fixtures, insecure rings")
    args = parser.parse_args()
    print("PyTorch" + (" (committed network)" if args.quick else ""))
    path, x, labels, y_torch = scenario(args.quick)

    print("Encrypted inference ("
          + ("mockup, from an insecure SEAL_CKKS profile" if args.quick
             else "SEAL_CKKS, 128-bit security") + ")")
    with Timer("PlainModel.create from the ONNX file"):
        plain = tc.PlainModel.create(tc.PlainModelHyperParams(), [path])
    req = tc.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if args.quick:
        req.set_not_secure()
    else:
        # N = 2^14 (8192 slots) holds the network's 9 levels at 128 bits
        # with 30-bit scales.
        req.set_fixed_num_slots(8192)
        req.set_fractional_part_precision(30, False)
    req.optimize_for_batch_size(len(x) if args.quick else 64)
    with Timer("compile"):
        profile = tc.HeModel.compile(plain, req)
    if profile is None:
        raise SystemExit("No HE profile meets the requirements")
    print(profile)
    if args.quick:
        # The mockup runs the profile on plain values: fast, for the tests.
        profile.set_not_secure_mockup()
    with Timer("create_context"):
        he = tc.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    with Timer("encode_encrypt the network"):
        model.encode_encrypt(plain, profile)
    io = model.create_model_io_encoder()
    y = run(model, io, he, x)

    scale = max(1.0, float(np.max(np.abs(y_torch))))
    diff = float(np.max(np.abs(y - y_torch)))
    acc_torch = float(np.mean(np.argmax(y_torch, axis=1) == labels))
    acc_he = float(np.mean(np.argmax(y, axis=1) == labels))
    print(f"  {'PyTorch accuracy':<44} {100 * acc_torch:.1f}%")
    print(f"  {'encrypted accuracy':<44} {100 * acc_he:.1f}%")
    check("max |y - y_torch|", diff <= 1e-3 * scale, f"{diff:.2e}")
    check("same classes as PyTorch",
          np.array_equal(np.argmax(y, axis=1), np.argmax(y_torch, axis=1)), "")

    print("Saved to bytes and loaded into fresh objects")
    with Timer("save context (no secret key), network, encoder"):
        context_bytes = he.save_to_buffer()
        model_bytes = model.save_to_buffer()
        encoder_bytes = io.save_to_buffer()
    with Timer("load them"):
        he2 = tc.load_he_context(context_bytes)
        model2 = tc.load_he_model(he2, model_bytes)
        io2 = tc.load_io_encoder(he2, encoder_bytes)
    data, out = tc.EncryptedData(he2), tc.EncryptedData(he2)
    with Timer("encrypt and predict with them", len(x)):
        io2.encode_encrypt(data, [x])
        model2.predict(out, data)
    # Only the first context holds the secret key: the result comes back as
    # bytes and is decrypted there.
    result = tc.EncryptedData(he)
    result.load_from_buffer(out.save_to_buffer())
    y2 = io.decrypt_decode_output(result)
    same = float(np.max(np.abs(y2 - y)))
    check("same outputs after loading", same <= 1e-3 * scale, f"{same:.2e}")
    print("The encrypted network agrees with PyTorch")


if __name__ == "__main__":
    main()
