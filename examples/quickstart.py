#!/usr/bin/env python3
"""Quick start of pytilecrypt: arithmetic on encrypted numpy vectors.

A CKKS context of the SEAL backend is created from a requirement; two numpy
vectors are encrypted, added, multiplied and rotated under encryption, and the
decrypted results are compared with what numpy computes in the clear. The same
steps then run on the mockup context, which computes on plain values and is
used to try and check a computation quickly.

Run it with the package on the Python path, for example from the repository:
    PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py
"""

import time

import numpy as np

import pytilecrypt as tc


def timed(label, step):
    start = time.perf_counter()
    result = step()
    print(f"  {label:<28} {1000 * (time.perf_counter() - start):9.3f} ms")
    return result


def run(he):
    print(f"{he.get_library_name()} {he.get_scheme_name()} context: {he.slot_count()} slots, "
          f"top chain index {he.get_top_chain_index()}")
    enc = tc.Encoder(he)
    rng = np.random.default_rng(2024)
    x = rng.uniform(-1, 1, he.slot_count())
    y = rng.uniform(-1, 1, he.slot_count())

    cx = timed("encrypt x", lambda: enc.encode_encrypt(x))
    cy = timed("encrypt y", lambda: enc.encode_encrypt(y))
    total = tc.CTile(cx)
    timed("x + y", lambda: total.add(cy))
    product = tc.CTile(cx)
    timed("x * y", lambda: product.multiply(cy))
    rotated = tc.CTile(cx)
    timed("x rotated left by 1", lambda: rotated.rotate(1))

    for label, tile, expected in [("x + y", total, x + y),
                                  ("x * y", product, x * y),
                                  ("x rotated left by 1", rotated, np.roll(x, -1))]:
        got = timed(f"decrypt {label}", lambda: enc.decrypt_decode_double(tile))
        print(f"  {'':<28} largest error against numpy: {np.max(np.abs(got - expected)):.2e}")


def main():
    print(f"pytilecrypt {tc.VERSION}")
    print()
    # 8192 slots, two multiplications, 40 bits after and 20 bits before the
    # point, 128-bit security.
    req = tc.HeConfigRequirement(num_slots=8192, multiplication_depth=2,
                                 fractional_part_precision=40, integer_part_precision=20)
    seal = timed("create SEAL context", lambda: tc.HeContext.create(
        tc.SEAL_LIBRARY_NAME + "_" + tc.CKKS_SCHEME_NAME, req))
    run(seal)
    print()

    # The mockup context needs no security level: it does not encrypt.
    mockup_req = tc.HeConfigRequirement.insecure(req.num_slots, req.multiplication_depth)
    mockup = timed("create mockup context", lambda: tc.HeContext.create(
        tc.MOCKUP_LIBRARY_NAME + "_" + tc.MOCKUP_SCHEME_NAME, mockup_req))
    run(mockup)


if __name__ == "__main__":
    main()
