#!/usr/bin/env python3
"""Classic models on encrypted data with pytilecrypt.

Three stories, each checked against the clear computation:

1. XGBoost: a 3-class classifier (7 rounds, so 21 trees of depth 3) trained
   with xgboost on scikit-learn's iris data, saved as JSON, loaded with
   PlainModel.create, compiled, encrypted and run on encrypted samples; the
   decrypted margins and classes are compared with xgboost's output_margin
   (predicted with a zero base margin: the encrypted model sums the leaves
   and leaves the base score out).
2. k-means: scikit-learn's KMeans centroids go into a KMeansPlain with
   set_centroids; the encrypted model gives the nearest centroid of every
   encrypted sample, compared with KMeans.predict.
3. AES inputs: the client lays its samples out in AES blocks, encrypts them
   with ordinary AES-128 in counter mode (a fresh random 96-bit nonce for
   the message, then the counter 00 00 00 01) and sends the blocks with its
   AES key encrypted under FHE. The server decrypts the blocks under FHE
   straight into the k-means model's encrypted inputs and predicts; the
   result equals the one from inputs encrypted under FHE directly.

Run it with the package on the Python path, for example from the repository:
    PYTHONPATH=build/python /usr/bin/python3 examples/classic_models.py
It needs Debian's python3-xgboost, python3-sklearn and python3-cryptography
(scripts/demo installs them). With --quick it uses the small models and the
AES blocks committed under tests/data instead (none of those packages
needed) and computes on the mockup context, which works on plain values.

The encrypted runs use SEAL_CKKS contexts of small, insecure rings so that
the demo ends in seconds: they show the computation, not a secure
deployment. AES under FHE always runs on the mockup here: a whole AES
decryption on a real context takes hours per batch.
"""

import argparse
import json
import os
import sys
import tempfile
import time

import numpy as np

# Idle OpenMP threads sleep rather than spin between the many short parallel
# loops of small inputs (read once, when the library loads).
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "tests", "data")
# The profile optimizer's cost models.
os.environ.setdefault("TILECRYPT_RESOURCES_DIR", os.path.join(ROOT, "resources"))

import pytilecrypt as tc  # noqa: E402


class Timer:
    def __init__(self, label):
        self.label = label

    def __enter__(self):
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        print(f"  {self.label:<44} {1000 * (time.perf_counter() - self.start):9.1f} ms")


def check(label, got, want, tol=1e-3):
    err = float(np.max(np.abs(np.asarray(got, float) - np.asarray(want, float))))
    status = "ok" if err <= tol else "MISMATCH"
    print(f"  {label:<44} max error {err:.2e}  {status}")
    if status != "ok":
        raise SystemExit(f"{label}: result differs from the clear computation")


def profile_for(context_name, slots, depth, layout, batch_dim, mode="DEFAULT",
                aes_inputs=False):
    """An HE profile for a given ring and tile layout. HeModel.compile picks
    these itself from its cost model, which covers secure rings only; a fixed
    profile keeps the demo's rings small. A model that takes AES inputs runs
    on a context that bootstraps (from chain index 0 back to 4)."""
    p = json.loads(tc.HeProfile().to_string())
    p["he_conf_req"].update(security_level="0", integer_part_precision="10",
                            fractional_part_precision="40", num_slots=str(slots),
                            multiplication_depth=str(depth))
    if aes_inputs:
        p["he_conf_req"].update(bootstrappable="true", automatic_bootstrapping="true",
                                bootstrap_config={"exists": "true"})
        p["bootstrap_config"] = {"min_chain_index_for_bootstrapping": "0",
                                 "target_chain_index": "4"}
        p["use_aes_inputs"] = "true"
    p["tile_layout"] = {"num_dims": str(len(layout)),
                        **{f"t{k + 1}": str(t) for k, t in enumerate(layout)}}
    p.update(context_name=context_name, mode_name=mode, fit_mode="false",
             optimal_batch_size=str(layout[batch_dim]), model_encrypted="true",
             circuit_optimization="false", base_chain_index=str(depth))
    profile = tc.HeProfile()
    profile.from_string(json.dumps(p))
    return profile


def predict_encrypted(model, inputs):
    """The server's road: encrypt with the model's encoder, predict, decrypt."""
    he = model.get_he_context()
    io = model.create_model_io_encoder()
    data, out = tc.EncryptedData(he), tc.EncryptedData(he)
    with Timer("encrypt the samples"):
        io.encode_encrypt(data, [inputs])
    with Timer("predict on encrypted samples"):
        model.predict(out, data)
    with Timer("decrypt the result"):
        return io.decrypt_decode_output(out)


# ---------------------------------------------------------------------------
# 1. XGBoost


def xgboost_model(quick, workdir):
    """The model file, samples and xgboost's margins for them."""
    if quick:
        with open(os.path.join(DATA, "trees", "xgb_multi_expected.json")) as f:
            expected = json.load(f)
        return (os.path.join(DATA, "trees", "xgb_multi.json"),
                np.array(expected["inputs"]), np.array(expected["expected"]))
    import xgboost as xgb
    from sklearn.datasets import load_iris

    x, y = load_iris(return_X_y=True)
    x = x.astype(np.float32)
    rng = np.random.default_rng(7)
    order = rng.permutation(len(x))
    train, test = order[:120], order[120:136]
    params = {"objective": "multi:softprob", "num_class": 3, "max_depth": 3,
              "tree_method": "hist", "max_bin": 16, "eta": 0.3, "seed": 1}
    with Timer("train with xgboost (7 rounds, 21 trees)"):
        booster = xgb.train(params, xgb.DMatrix(x[train], label=y[train]), 7)
    path = os.path.join(workdir, "iris_xgb.json")
    booster.save_model(path)
    # New flowers, measured half a millimetre off the data's grid: no sample
    # sits on a split threshold, where the encrypted comparison (a smooth
    # approximation of the sign) cannot tell left from right.
    samples = x[test] + np.float32(0.05)
    dm = xgb.DMatrix(samples, base_margin=np.zeros((len(samples), 3)))
    margins = booster.predict(dm, output_margin=True).reshape(len(samples), 3)
    return path, samples.astype(np.float64), margins


def xgboost_story(quick, workdir):
    print("XGBoost")
    path, samples, margins = xgboost_model(quick, workdir)
    hp = tc.PlainModelHyperParams()
    hp.store_thresholds = True  # read the comparisons' thresholds from the trees
    hp.grep, hp.frep = 4, 2
    hp.number_of_cached_nodes = 1000
    with Timer("load the JSON model"):
        plain = tc.PlainModel.create(hp, [path])
    if quick:
        profile = profile_for("Mockup_Mockup", 16, 60, [16, 1], 0)
    else:
        profile = profile_for("SEAL_CKKS", 16, 40, [16, 1], 0)
    with Timer("create the context"):
        he = tc.HeModel.create_context(profile)
    model = tc.XGBoost(he)
    with Timer("encode and encrypt the trees"):
        model.encode_encrypt(plain, profile)
    got = predict_encrypted(model, samples)
    check("margins against xgboost", got, margins, 2e-2)
    same = np.mean(np.argmax(got, axis=1) == np.argmax(margins, axis=1))
    print(f"  classes equal to xgboost's on {100 * same:.0f}% of the samples")
    if same < 1:
        raise SystemExit("XGBoost: a class differs (MISMATCH)")


# ---------------------------------------------------------------------------
# 2. k-means


def kmeans_data(quick):
    """Centroids, samples and the labels of the clear model."""
    if quick:
        with open(os.path.join(DATA, "lr_kmeans", "kmeans_expected.json")) as f:
            expected = json.load(f)
        centroids = np.loadtxt(os.path.join(DATA, "lr_kmeans", "kmeans.csv"), delimiter=",")
        return centroids, np.array(expected["samples"]), np.array(expected["predict"])
    from sklearn.cluster import KMeans
    from sklearn.datasets import load_wine

    x = load_wine().data[:, :3]
    x = ((x - x.mean(axis=0)) / x.std(axis=0)).astype(np.float32).astype(np.float64)
    km = KMeans(n_clusters=4, n_init=10, random_state=0).fit(x)
    samples = x[:10]
    return km.cluster_centers_, samples, km.predict(samples)


def kmeans_story(quick, he, profile):
    print("k-means")
    centroids, samples, labels = kmeans_data(quick)
    plain = tc.KMeansPlain()
    plain.set_centroids(centroids)
    model = tc.KMeans(he)
    with Timer("encode and encrypt the centroids"):
        model.encode_encrypt(plain, profile)
    got = predict_encrypted(model, samples).ravel()
    check("nearest centroids against KMeans.predict", got, labels, 0)
    return model, samples, got


# ---------------------------------------------------------------------------
# 3. AES inputs


def client_blocks(quick, samples, number_config):
    """The client's side: plain blocks, encrypted with AES-128-CTR under a
    fresh key and nonce. Returns the key, the IV and the cipher blocks."""
    plain = tc.prepare_default_plain_blocks_for_aes_encryption([samples], number_config)
    if quick:
        # The committed blocks of the same samples (no AES library needed).
        with open(os.path.join(DATA, "lr_kmeans", "kmeans_aes_ctr.json")) as f:
            fixture = json.load(f)
        assert [bytes(b).hex() for b in plain] == fixture["plain_blocks"]
        return (bytes.fromhex(fixture["key"]), bytes.fromhex(fixture["iv"]),
                [bytes.fromhex(b) for b in fixture["cipher_blocks"]])
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    key = os.urandom(16)
    # A fresh random nonce for every message under the key; the counter
    # starts at 1, as the server expects.
    iv = os.urandom(12) + b"\x00\x00\x00\x01"
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    data = enc.update(b"".join(bytes(b) for b in plain)) + enc.finalize()
    return key, iv, [data[i:i + 16] for i in range(0, len(data), 16)]


def aes_story(quick):
    print("AES inputs")
    centroids, samples, labels = kmeans_data(True)
    # The server: a k-means model on a context that bootstraps, as AES under
    # FHE needs.
    profile = profile_for("Mockup_Mockup", 64, 6, [4, 2, 8], 2, aes_inputs=True)
    he = tc.HeModel.create_context(profile)
    plain = tc.KMeansPlain()
    plain.set_centroids(centroids)
    model = tc.KMeans(he)
    model.encode_encrypt(plain, profile)
    io = model.create_model_io_encoder()
    number_config = tc.NumberConfig.floating_point(tc.NumberSize.SIZE_32_BIT)

    # The client: AES-CTR blocks of its samples, and its key under FHE.
    with Timer("client: AES-CTR blocks of the samples"):
        key, iv, blocks = client_blocks(quick, samples, number_config)
    with Timer("client: AES key encrypted under FHE"):
        he_key = tc.AesKey(he)
        he_key.he_encrypt(key, False)
        sent_key = he_key.save_to_buffer()
    del key

    # The server.
    server_key = tc.AesKey(he)
    server_key.load_from_buffer(sent_key)
    inputs = tc.EncryptedData(he)
    with Timer("server: AES decryption under FHE"):
        tc.decrypt_default_aes_encrypted_blocks_under_fhe(
            inputs, blocks, server_key, iv, number_config,
            io.get_data_packing(len(samples)))
    out = tc.EncryptedData(he)
    with Timer("server: predict"):
        model.predict(out, inputs)
    got = io.decrypt_decode_output(out).ravel()
    direct = tc.EncryptedData(he)
    io.encode_encrypt(direct, [samples])
    want = tc.EncryptedData(he)
    model.predict(want, direct)
    check("labels from AES inputs against FHE inputs", got,
          io.decrypt_decode_output(want).ravel(), 0)
    check("labels from AES inputs against the clear", got, labels, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="committed models and blocks, mockup contexts")
    args = parser.parse_args()
    start = time.perf_counter()
    with tempfile.TemporaryDirectory() as workdir:
        try:
            xgboost_story(args.quick, workdir)
            if args.quick:
                profile = profile_for("Mockup_Mockup", 64, 4, [4, 2, 8], 2)
            else:
                profile = profile_for("SEAL_CKKS", 1024, 3, [4, 2, 128], 2)
            kmeans_story(args.quick, tc.HeModel.create_context(profile), profile)
            aes_story(args.quick)
        except (RuntimeError, ValueError, TypeError) as e:
            print(f"Error: {type(e).__name__}: {e}")
            return 1
    print(f"All results agree with the clear computation "
          f"({time.perf_counter() - start:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
