#!/usr/bin/env python3
"""The encrypted-model road with pytilecrypt, on a logistic regression.

1. scikit-learn trains a LogisticRegression on its bundled breast-cancer
   data; its coef_ and intercept_ are written as JSON and read back as a
   pytilecrypt plain model (PlainModel.create).
2. Run requirements (SEAL_CKKS, 128-bit security) are compiled into an HE
   profile, which is printed; the profile's context is created, the model
   encoded and encrypted, the test set encrypted by the model's
   ModelIoEncoder, predicted under encryption and decrypted. The scores are
   compared with the plain model and with scikit-learn's
   decision_function (the activation is NONE: the model returns the score),
   and the classes, through a sigmoid, with scikit-learn's predict.
3. The same prediction split between a client and a server that exchange
   only bytes: the context without its secret key, the encrypted model and
   the encrypted data go to the server; the encoder is saved and loaded on
   the client; the result is the same.
4. A logistic regression trained on encrypted data on a bootstrappable
   mockup context (exact arithmetic that keeps the chain-index bookkeeping,
   bootstrapping included), decrypted and scored against scikit-learn.

Run it with the package on the Python path, for example from the repository:
    PYTHONPATH=build/python /usr/bin/python3 examples/model_road.py
It needs Debian's python3-sklearn (scripts/demo installs it). With --quick it
reads the small fixtures committed under tests/data/model_road (no
scikit-learn needed) and compiles for insecure rings, which are faster; it
runs in seconds.
"""

import argparse
import json
import os
import tempfile
import time

import numpy as np

# Idle OpenMP threads sleep rather than spin between short parallel loops
# (read once, when the library loads).
os.environ.setdefault("OMP_WAIT_POLICY", "passive")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The profile optimizer prices candidates with the backends' cost models.
os.environ.setdefault("TILECRYPT_RESOURCES_DIR", os.path.join(ROOT, "resources"))

import pytilecrypt as tc  # noqa: E402

FIXTURES = os.path.join(ROOT, "tests", "data", "model_road")
BATCH = 64


class Timer:
    def __init__(self, label):
        self.label = label

    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        print(f"  {self.label:<44} {1000 * (time.perf_counter() - self.start):9.1f} ms")


def check(label, ok, detail):
    print(f"  {label:<44} {detail}  {'ok' if ok else 'MISMATCH'}")
    if not ok:
        raise SystemExit(f"{label}: {detail}")


def sigmoid(s):
    return 1 / (1 + np.exp(-s))


# ---------------------------------------------------------------------------
# Data and the scikit-learn model (also used by
# tools/make_model_road_fixtures.py)

def load_data():
    """scikit-learn's breast-cancer set, split 3:1 (stratified), standardised
    with the training split's mean and deviation and divided by 3: training
    then keeps the scores within the range where the degree-3 polynomial
    sigmoid approximates the sigmoid."""
    from sklearn.datasets import load_breast_cancer
    from sklearn.model_selection import train_test_split
    x, y = load_breast_cancer(return_X_y=True)
    x_train, x_test, y_train, y_test = train_test_split(
        x, y, test_size=0.25, random_state=0, stratify=y)
    mean, std = x_train.mean(axis=0), x_train.std(axis=0)
    return (x_train - mean) / (3 * std), y_train, (x_test - mean) / (3 * std), y_test


def train_sklearn(x, y):
    from sklearn.linear_model import LogisticRegression
    return LogisticRegression(C=0.1, max_iter=1000).fit(x, y)


def scenario(quick):
    """The model file, the test set, scikit-learn's answers on it and its
    accuracy, and the training set."""
    if quick:
        with open(os.path.join(FIXTURES, "expected.json")) as f:
            e = json.load(f)
        return (os.path.join(FIXTURES, "lr.json"), np.array(e["test_x"]),
                np.array(e["test_y"]), np.array(e["decision"]),
                np.array(e["predict"]), e["accuracy"], np.array(e["train_x"]),
                np.array(e["train_y"]))
    x_train, y_train, x_test, y_test = load_data()
    model = train_sklearn(x_train, y_train)
    path = os.path.join(tempfile.mkdtemp(prefix="model_road_"), "lr.json")
    with open(path, "w") as f:
        json.dump({"coef_": model.coef_.tolist(),
                   "intercept_": model.intercept_.tolist(),
                   "classes_": model.classes_.tolist()}, f)
    return (path, x_test, y_test, model.decision_function(x_test),
            model.predict(x_test), model.score(x_test, y_test), x_train, y_train)


# ---------------------------------------------------------------------------
# The road

def requirements(quick, batch=None):
    req = tc.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    if quick:
        req.set_not_secure()  # small insecure rings: fast, not secure
    if batch is not None:
        req.optimize_for_batch_size(batch)
    return req


def predict_encrypted(model, io, he, x):
    """Encrypts x with the model's encoder, predicts, decrypts."""
    data, out = tc.EncryptedData(he), tc.EncryptedData(he)
    with Timer(f"encrypt {len(x)} samples (ModelIoEncoder)"):
        io.encode_encrypt(data, [x])
    with Timer("predict on encrypted data"):
        model.predict(out, data)
    with Timer("decrypt and decode"):
        scores = io.decrypt_decode_output(out).ravel()
    return data, scores


def inference(quick, model_file, x, decision, predict):
    print("Inference on encrypted data (SEAL_CKKS, "
          + ("insecure rings" if quick else "128-bit security") + ")")
    hp = tc.PlainModelHyperParams()
    hp.logistic_regression_activation = tc.LRActivation.NONE
    with Timer("PlainModel.create from the JSON file"):
        plain = tc.PlainModel.create(hp, [model_file])
    with Timer("compile"):
        profile = tc.HeModel.compile(plain, requirements(quick, BATCH))
    if profile is None:
        raise SystemExit("No HE profile meets the requirements")
    print(profile)
    with Timer("create_context"):
        he = tc.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    with Timer("encode_encrypt the model"):
        model.encode_encrypt(plain, profile)
    io = model.create_model_io_encoder()
    data, scores = predict_encrypted(model, io, he, x)

    plain_scores = plain.predict([x])[0].ravel()
    err_plain = np.max(np.abs(scores - plain_scores))
    err_sk = np.max(np.abs(scores - decision))
    agree = np.mean((sigmoid(scores) > 0.5) == (predict == 1))
    check("error against the plain model", err_plain < 1e-3, f"{err_plain:.2e}")
    check("error against decision_function", err_sk < 1e-3, f"{err_sk:.2e}")
    check("classes agreeing with scikit-learn", agree == 1.0, f"{100 * agree:.1f}%")
    return he, model, io, data, scores


def client_server(he, model, io, data, scores, quick):
    print("Client and server exchanging bytes")
    with Timer("client: save context (no secret key), model"):
        context_bytes = he.save_to_buffer()
        model_bytes = model.save_to_buffer()
        encoder_bytes = io.save_to_buffer()
        data_bytes = data.save_to_buffer()
    print(f"  {'bytes sent: context, model, data':<44} "
          f"{len(context_bytes)}, {len(model_bytes)}, {len(data_bytes)}")

    with Timer("server: load and predict"):
        # The server accepts 128-bit contexts only, unless told the
        # insecure quick rings are expected.
        server_he = tc.load_he_context(context_bytes, min_security_level=0 if quick else 128)
        assert not server_he.has_secret_key()
        server_model = tc.load_he_model(server_he, model_bytes)
        server_data = server_model.load_encrypted_data(data_bytes)
        out = tc.EncryptedData(server_he)
        server_model.predict(out, server_data)
        result_bytes = out.save_to_buffer()

    with Timer("client: load encoder and result, decrypt"):
        client_io = tc.load_io_encoder(he, encoder_bytes)
        result = tc.EncryptedData(he)
        result.load_from_buffer(result_bytes)
        got = client_io.decrypt_decode_output(result).ravel()
    diff = np.max(np.abs(got - scores))
    check("same scores as the single-process run", diff <= 1e-9, f"{diff:.2e}")


def training(quick, x_train, y_train, x_test, y_test, sk_accuracy):
    print("Training on encrypted data (bootstrappable mockup)")
    hp = tc.PlainModelHyperParams()
    hp.trainable = True
    hp.number_of_features = x_train.shape[1]
    hp.logistic_regression_activation = tc.LRActivation.SIGMOID_POLY_3
    fit = hp.fit_hyper_params
    fit.fit_batch_size = 32
    fit.learning_rate = 1.0 if quick else 0.3
    fit.number_of_epochs = 4 if quick else 2
    n = len(x_train) // 32 * 32
    fit.number_of_iterations = n // 32
    plain = tc.PlainModel.create(hp)

    # Training is deep: the optimizer picks a bootstrappable SEAL_CKKS profile
    # at 128 bits (the fit batch size is the model's). The mockup computes on
    # plain values, so the profile is run on a mockup context instead.
    with Timer("compile"):
        profile = tc.HeModel.compile(plain, requirements(False))
    if profile is None:
        raise SystemExit("No HE profile meets the training requirements")
    profile.set_not_secure_mockup()
    req = profile.get_he_config_requirement()
    print(f"  {'profile':<44} {req.num_slots} slots, depth "
          f"{req.multiplication_depth}, bootstrappable: {req.bootstrappable}")
    he = tc.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    with Timer("encode_encrypt the initial model"):
        model.encode_encrypt(plain, profile)
    io = model.create_model_io_encoder()
    data = tc.EncryptedData(he)
    with Timer(f"encrypt {n} samples and labels"):
        io.encode_encrypt(data, [x_train[:n], np.asarray(y_train[:n], float).reshape(-1, 1)])
    with Timer(f"fit, {fit.number_of_epochs} epochs of {n // 32} batches"):
        model.fit(data)
    with Timer("decrypt_decode the trained model"):
        trained = model.decrypt_decode()
    probabilities = trained.predict([x_test])[0].ravel()
    accuracy = float(np.mean((probabilities > 0.5) == (y_test == 1)))
    print(f"  {'scikit-learn accuracy on the test set':<44} {100 * sk_accuracy:.1f}%")
    check("accuracy of the model trained encrypted", accuracy >= sk_accuracy - 0.05,
          f"{100 * accuracy:.1f}%")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="committed fixtures, insecure rings")
    args = parser.parse_args()
    (model_file, x_test, y_test, decision, predict, accuracy, x_train,
     y_train) = scenario(args.quick)
    he, model, io, data, scores = inference(args.quick, model_file, x_test, decision, predict)
    client_server(he, model, io, data, scores, args.quick)
    training(args.quick, x_train, y_train, x_test, y_test, accuracy)
    print("The model road agrees with scikit-learn")


if __name__ == "__main__":
    main()
