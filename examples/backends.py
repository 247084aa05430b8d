#!/usr/bin/env python3
"""One program on every backend: pytilecrypt code does not depend on the HE
library underneath.

1. CKKS: the same numpy program (encrypt two vectors, add, multiply, rotate,
   a tile-tensor matrix-vector product, decrypt) runs on every CKKS context
   initialised from one requirement, and on an HElib CKKS preset, printing
   each backend's time per step and its largest error against numpy.
2. BGV: HElib's BGV preset computes on integers modulo 4999, compared
   exactly.
3. Three key owners on PALISADE generate a joint key and decrypt jointly;
   their messages travel as bytes.
4. A HEaaN key directory is written and listed.

Run it with the package on the Python path, for example from the repository:
    PYTHONPATH=build/python /usr/bin/python3 examples/backends.py [--quick]
--quick uses the smallest (insecure) sizes.
"""

import argparse
import os
import tempfile
import time

import numpy as np

import pytilecrypt as tc


class Timer:
    def __init__(self):
        self.rows = []

    def __call__(self, label, step):
        start = time.perf_counter()
        result = step()
        self.rows.append((label, 1000 * (time.perf_counter() - start)))
        return result


def ckks_program(he, rng, rows, cols):
    """Runs the CKKS program on one context; returns the timings and the
    largest error against numpy."""
    timer = Timer()
    enc = tc.Encoder(he)
    n = he.slot_count()
    a, b = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    ca = timer("encrypt", lambda: enc.encode_encrypt(a))
    cb = enc.encode_encrypt(b)
    timer("add", lambda: ca.add(cb))
    timer("multiply", lambda: ca.multiply(cb))
    timer("rotate by 5", lambda: ca.rotate(5))
    got = timer("decrypt", lambda: enc.decrypt_decode_double(ca))
    errors = [np.max(np.abs(got - np.roll((a + b) * b, -5)))]

    # Matrix-vector product: the vector duplicated along the matrix's rows,
    # multiplied element-wise and summed over the columns.
    tte = tc.TTEncoder(he)
    m = rng.uniform(-1, 1, (rows, cols))
    x = rng.uniform(-1, 1, cols)
    cm = tte.encode_encrypt(tc.TTShape([16, n // 16]), m)
    x_shape = tc.TTShape()
    x_shape.add_dim(original_size=1, tile_size=16, num_duplicated=16)
    x_shape.add_dim(original_size=-1, tile_size=n // 16)
    cx = tte.encode_encrypt(x_shape, x.reshape(1, cols))
    product = timer("matrix-vector product", lambda: cm.get_multiply_and_sum(cx, 1))
    got = tte.decrypt_decode_double(product).ravel()
    errors.append(np.max(np.abs(got - m @ x)))
    return timer.rows, max(errors)


def run_ckks(req, rows, cols):
    print(f"CKKS, one requirement: {req.num_slots} slots, depth {req.multiplication_depth}")
    contexts = [
        ("SEAL_CKKS", tc.SealCkksContext),
        ("HEaaN_CKKS", tc.HeaanContext),
        ("PALISADE_CKKS", tc.PalisadeCkksContext),
        ("Lattigo_CKKS", tc.LattigoContext),
    ]
    # HElib is initialised from its own parameters: a preset.
    helib = ("HElib CKKS", lambda: tc.HelibContext.create(
        tc.HelibPreset.HELIB_NOT_SECURE_CKKS_512_FAST if req.num_slots <= 1024
        else tc.HelibPreset.HELIB_CKKS_8192))
    rng = np.random.default_rng(1)
    worst = 0.0
    for name, make in [(name, lambda cls=cls: cls()) for name, cls in contexts] + [helib]:
        start = time.perf_counter()
        he = make()
        if not isinstance(he, tc.HelibContext):
            he.init(req)
        init_ms = 1000 * (time.perf_counter() - start)
        rows_ms, err = ckks_program(he, rng, rows, cols)
        steps = ", ".join(f"{label} {ms:.1f}" for label, ms in rows_ms)
        print(f"  {name:<14} init {init_ms:7.1f} ms; {steps} ms; error {err:.1e}")
        worst = max(worst, err)
    return worst < 1e-2


def run_bgv():
    print("BGV on HElib's preset, integers modulo 4999")
    he = tc.HelibContext.create(tc.HelibPreset.HELIB_NOT_SECURE_BGV_24)
    enc = tc.Encoder(he)
    a, b = [4000, 3, 7, 1234], [2, 4998, 714, 4321]
    ca = enc.encode_encrypt(a)
    ca.multiply(enc.encode_encrypt(b))
    ca.add(enc.encode_encrypt(a))
    got = enc.decrypt_decode_int(ca)[:4].tolist()
    want = [(x * y + x) % 4999 for x, y in zip(a, b)]
    print(f"  {type(he).__name__}, {he.slot_count()} slots: a*b+a = {got} (expected {want})")
    return got == want


def run_key_owners(slots):
    print("Three key owners on PALISADE: joint keys and joint decryption")
    owners = [1, 2, 3]
    contexts = {}
    for pid in owners:
        cfg = tc.MultiPartyConfig()
        cfg.participant_id, cfg.key_owners_ids = pid, owners
        cfg.initiator_id, cfg.aggregator_id = 1, 2
        req = tc.HeConfigRequirement.insecure(slots, 2, 40, 10)
        req.set_multi_party_config(cfg)
        contexts[pid] = tc.PalisadeCkksContext()
        contexts[pid].init(req)

    def run(protocols):
        inbox = {pid: tc.ProtocolMessageVector() for pid in protocols}
        sent = 0
        while next(iter(protocols.values())).needs_another_round():
            outputs = {pid: tc.ProtocolMessageVector() for pid in protocols}
            for pid, p in protocols.items():
                p.execute_next_round(outputs[pid], inbox[pid])
            inbox = {pid: tc.ProtocolMessageVector() for pid in protocols}
            for source, messages in outputs.items():
                for message in messages:
                    data = message.save_to_buffer()  # what travels between parties
                    sent += len(data)
                    for pid, p in protocols.items():
                        if pid != source and p.is_role(message.get_destination_role()):
                            received = tc.ProtocolMessage(contexts[pid])
                            received.load_from_buffer(data)
                            inbox[pid].append(received)
        return sent

    sent = run({pid: tc.InitProtocol(he) for pid, he in contexts.items()})
    print(f"  joint key generation: {sent} bytes of messages")
    vals = np.sin(np.arange(16) * 0.3)
    tile = tc.Encoder(contexts[3]).encode_encrypt(vals)
    tile.multiply(tile)
    protocols = {pid: tc.DecryptProtocol(he) for pid, he in contexts.items()}
    for p in protocols.values():
        p.set_plaintext_aggregator_id(1)
    protocols[3].set_input(tile)
    sent = run(protocols)
    got = protocols[1].get_output_vector_double()[:16]
    err = np.max(np.abs(got - vals ** 2))
    print(f"  joint decryption at party 1: {sent} bytes of messages, error {err:.1e}")
    return err < 1e-3


def run_heaan_keys(req):
    print("A HEaaN key directory")
    he = tc.HeaanContext()
    he.init(req)
    with tempfile.TemporaryDirectory() as tmp:
        keys = os.path.join(tmp, "keys")
        he.save_public_keys_to_dir(keys)
        he.save_secret_key_to_dir(keys)  # the directory now holds the secret key
        for name in sorted(os.listdir(keys)):
            st = os.stat(os.path.join(keys, name))
            print(f"  {name:<16} {st.st_size:>10} bytes, mode {oct(st.st_mode & 0o777)}")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="smallest (insecure) sizes")
    args = parser.parse_args()
    if args.quick:
        req = tc.HeConfigRequirement.insecure(1024, 2, 40, 10)
        rows, cols = 16, 40
    else:
        req = tc.HeConfigRequirement(8192, 2, 40, 10)
        rows, cols = 100, 300
    ok = [run_ckks(req, rows, cols), run_bgv(), run_key_owners(512 if args.quick else 4096),
          run_heaan_keys(req)]
    print("All backends agree with numpy" if all(ok) else "MISMATCH")
    return 0 if all(ok) else 1


if __name__ == "__main__":
    raise SystemExit(main())
