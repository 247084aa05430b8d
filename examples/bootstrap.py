#!/usr/bin/env python3
"""Bootstrapping a CKKS ciphertext of the SEAL backend.

A bootstrappable requirement gives a context whose ciphertexts can be
refreshed: a vector is encrypted, multiplied until no chain index
is left, bootstrapped back to the target chain index, and used further; the
decrypted values are compared with numpy at every step.

The first bootstrapping of a context computes the transforms of
bootstrapping (a few seconds) and keeps them under TILECRYPT_OUTPUT_DIR
(default ./output) + "/bootstrap/"; later runs with the same parameters load
them. Security level 0 keeps the example small; use 128 for real data.

Run it with the package on the Python path, for example from the repository:
    PYTHONPATH=build/python /usr/bin/python3 examples/bootstrap.py
"""

import time

import numpy as np

import pytilecrypt as tc


def main():
    # 1024 slots. The first prime holds 10 bits more than the 50-bit scale:
    # the modular reduction of bootstrapping needs that room. Depth 18 leaves
    # 2 chain indexes after the 16 that one bootstrapping consumes.
    req = tc.HeConfigRequirement.insecure(num_slots=1024, multiplication_depth=18,
                                          fractional_part_precision=50,
                                          integer_part_precision=10)
    req.bootstrappable = True
    start = time.perf_counter()
    he = tc.HeContext.create(tc.SEAL_LIBRARY_NAME + "_" + tc.CKKS_SCHEME_NAME, req)
    print(f"context: {he.slot_count()} slots, top chain index {he.get_top_chain_index()}, "
          f"created in {time.perf_counter() - start:.1f} s")

    enc = tc.Encoder(he)
    rng = np.random.default_rng(7)
    x = rng.uniform(-1, 1, he.slot_count())
    r = rng.uniform(0.9, 1.1, he.slot_count())
    c = enc.encode_encrypt(x)
    factor = enc.encode_encrypt(r)
    expected = x.copy()
    steps = 0
    while c.get_chain_index() > 0:
        c.multiply(factor)
        expected = expected * r
        steps += 1
    print(f"x * r^{steps}: chain index {c.get_chain_index()}, "
          f"error {np.max(np.abs(enc.decrypt_decode_double(c) - expected)):.2e}")

    start = time.perf_counter()
    c.bootstrap()
    print(f"bootstrapped in {time.perf_counter() - start:.1f} s to chain index "
          f"{c.get_chain_index()}, error "
          f"{np.max(np.abs(enc.decrypt_decode_double(c) - expected)):.2e}")

    c.multiply(tc.CTile(c))
    expected = expected * expected
    print(f"then squared: chain index {c.get_chain_index()}, error "
          f"{np.max(np.abs(enc.decrypt_decode_double(c) - expected)):.2e}")


if __name__ == "__main__":
    main()
