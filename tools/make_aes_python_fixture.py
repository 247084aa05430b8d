#!/usr/bin/python3
"""Writes tests/data/lr_kmeans/kmeans_aes_ctr.json: the k-means samples of
kmeans_expected.json as a client would send them AES-encrypted.

Needs Debian's python3-cryptography (AES over OpenSSL; the tests only read
the committed output). The file holds:
- "key": a 128-bit AES key (hex), and "nonce": a 96-bit nonce (hex), both
  drawn from a fixed seed so that the fixture is reproducible (test data,
  not a secret);
- "iv": the initial counter block, the nonce followed by 00 00 00 01;
- "numbers": the samples [10, 3], float32-representable;
- "plain_blocks": the samples laid out in 16-byte blocks as single-precision
  floats, four to a block, least significant byte first, in the order of
  their flat index with the first dimension fastest, 0 after the last;
- "cipher_blocks": the plain blocks encrypted with AES-128 in counter mode.
"""
import json
import os
import random
import struct

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

DATA = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "lr_kmeans")
BLOCK = 16


def plain_blocks(samples):
    rows, cols = len(samples), len(samples[0])
    flat = [samples[r][c] for c in range(cols) for r in range(rows)]
    raw = b"".join(struct.pack("<f", v) for v in flat)
    raw += bytes(-len(raw) % BLOCK)
    return [raw[i:i + BLOCK] for i in range(0, len(raw), BLOCK)]


def main():
    with open(os.path.join(DATA, "kmeans_expected.json")) as f:
        samples = json.load(f)["samples"]
    for row in samples:
        for v in row:
            assert struct.unpack("<f", struct.pack("<f", v))[0] == v
    gen = random.Random(65)
    key = bytes(gen.randrange(256) for _ in range(16))
    nonce = bytes(gen.randrange(256) for _ in range(12))
    iv = nonce + b"\x00\x00\x00\x01"
    blocks = plain_blocks(samples)
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    cipher = enc.update(b"".join(blocks)) + enc.finalize()
    out = {
        "key": key.hex(),
        "nonce": nonce.hex(),
        "iv": iv.hex(),
        "numbers": samples,
        "plain_blocks": [b.hex() for b in blocks],
        "cipher_blocks": [cipher[i:i + BLOCK].hex() for i in range(0, len(cipher), BLOCK)],
    }
    with open(os.path.join(DATA, "kmeans_aes_ctr.json"), "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
