#!/usr/bin/python3
"""Golden MinHash signatures and band hashes for the record-linkage tests.

An implementation of the record-linkage MinHash written apart from the C++
one: the MinHash parameters from Park and Miller's minimal standard generator,
the weighted min-hashes with the float32 steps taken through numpy.float32 and
the double steps through Python floats (C library pow and sqrt), and the
SHA-256 band hashes. It writes tests/data/er/minhash_golden.txt:

    case <label>
    bands <numBands> <sizeBands>
    shingles <count>
    <one shingle a line>
    minhashes <values...>
    bandhashes <64 hexadecimal digits each...>

Run from the repository root: /usr/bin/python3 tools/minhash_golden.py
"""

import hashlib
import math
import os
import struct
import sys

import numpy as np

SEED = 1234567891
PRIME = (1 << 61) - 1
MAX_HASH = (1 << 32) - 1
MASK64 = (1 << 64) - 1


class ParkMiller:
    """x := 16807 x mod 2^31 - 1 from the fixed seed."""

    def __init__(self):
        self.state = SEED

    def next(self):
        self.state = (16807 * self.state) % 2147483647
        return self.state

    def draw61(self):
        # Four 16-bit chunks, most significant first, from outputs x - 1 below
        # 2^31 - 2^16 (larger ones are skipped); the low 61 bits are kept.
        limit = (1 << 31) - (1 << 16)
        v = 0
        for _ in range(4):
            while True:
                x = self.next() - 1
                if x < limit:
                    break
            v = (v << 16) | (x & 0xFFFF)
        return v & PRIME

    def draw61_nonzero(self):
        while True:
            v = self.draw61()
            if v != 0:
                return v


def minhash_parameters(num_bands, size_bands):
    gen = ParkMiller()
    a, b = [], []
    for _ in range(num_bands * size_bands):
        a.append(gen.draw61_nonzero())
        b.append(gen.draw61())
    return np.array(a, dtype=np.uint64), np.array(b, dtype=np.uint64)


def sha256_hash32(text):
    d = hashlib.sha256(text.encode("utf-8")).digest()
    v = int.from_bytes(d[:4], "big")
    if v >= 1 << 31:
        v -= 1 << 32  # a signed 32-bit value, sign-extended
    return v & MASK64


def weight_transform(g, w):
    if w == 1:
        return g
    if w == 2:
        p = MAX_HASH * (MAX_HASH - g)
        return int(float(MAX_HASH) - math.sqrt(float(p)))
    m = np.float32(MAX_HASH)
    q = np.float32(g) / m
    y = np.float32(1.0) - q
    z = math.pow(float(y), 1.0 / float(w))
    t = np.float32(1.0 - z)
    return int(m * t)


def min_hashes(shingles, num_bands, size_bands):
    a, b = minhash_parameters(num_bands, size_bands)
    if not shingles:
        return [MAX_HASH] * (num_bands * size_bands)
    h = np.array([sha256_hash32(s) for s in shingles], dtype=np.uint64)
    weights = [ord(s[0]) - ord("0") for s in shingles]
    res = []
    with np.errstate(over="ignore"):
        for i in range(num_bands * size_bands):
            x = h * a[i] + b[i]  # numpy uint64 arithmetic wraps modulo 2^64
            g = (x % np.uint64(PRIME)) & np.uint64(MAX_HASH)
            m = MAX_HASH
            for gj, wj in zip(g.tolist(), weights):
                m = min(m, weight_transform(int(gj), wj))
            res.append(m)
    return res


def band_hashes(signature, num_bands, size_bands):
    res = []
    for band in range(num_bands):
        values = signature[band * size_bands:(band + 1) * size_bands]
        res.append(hashlib.sha256(struct.pack("<%dQ" % size_bands, *values))
                   .hexdigest())
    return res


def shingles_of(text, group, weight, size):
    """The cyclic shingles of one joined text, as the preprocessor makes them."""
    n = len(text)
    ext = text + text[:size]
    out = []
    counter = 0
    for i in range(n):
        s = ext[i:i + size]
        span = 1 + s[1:-1].count("-") if len(s) >= 2 else 1
        if s[0] == "-":
            counter += 1
        tags = "".join("_%d" % k for k in range(counter, counter + span))
        out.append("%d_%s_%d%s" % (weight, s, group, tags))
    return out


CASES = [
    ("weight 1", 4, 3, shingles_of("ann-lee", 0, 1, 3)),
    ("weight 2", 4, 3, shingles_of("robert-smith", 0, 2, 3)),
    ("weight 5", 4, 3, shingles_of("oslo-0150", 0, 5, 2)),
    ("mixed weights", 3, 2,
     shingles_of("jo-doe", 0, 2, 3) + shingles_of("paris", 1, 5, 2)
     + shingles_of("75001", 2, 1, 2)),
    ("empty", 2, 3, []),
    ("twenty bands of five", 20, 5,
     shingles_of("elizabeth-taylor", 0, 2, 3) + shingles_of("london", 1, 5, 3)),
]


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = os.path.join(root, "tests", "data", "er", "minhash_golden.txt")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="\n") as f:
        for label, bands, size, shingles in CASES:
            sig = min_hashes(shingles, bands, size)
            f.write("case %s\n" % label)
            f.write("bands %d %d\n" % (bands, size))
            f.write("shingles %d\n" % len(shingles))
            for s in shingles:
                f.write(s + "\n")
            f.write("minhashes %s\n" % " ".join(str(v) for v in sig))
            f.write("bandhashes %s\n"
                    % " ".join(band_hashes(sig, bands, size)))
    print("wrote", path, file=sys.stderr)


if __name__ == "__main__":
    main()
