#!/usr/bin/python3
"""Golden values of the private set intersection's bin hash, computed apart
from the library: the C++ standard's seed_seq and MT19937 written out in
pure Python, and the hash's reduction to [0, size).

    /usr/bin/python3 tools/psi_golden.py tests/data/psi/hash_golden.json
"""
import json
import sys

M32 = 0xFFFFFFFF


def seed_seq_generate(values, n):
    """std::seed_seq::generate of n 32-bit words."""
    out = [0x8B8B8B8B] * n
    s = len(values)
    t = 11 if n >= 623 else 7 if n >= 68 else 5 if n >= 39 else 3 if n >= 7 else (n - 1) // 2
    p = (n - t) // 2
    q = p + t
    m = max(s + 1, n)

    def T(x):
        return x ^ (x >> 27)

    for k in range(m):
        r1 = (1664525 * T(out[k % n] ^ out[(k + p) % n] ^ out[(k - 1) % n])) & M32
        if k == 0:
            r2 = (r1 + s) & M32
        elif k <= s:
            r2 = (r1 + k % n + values[k - 1]) & M32
        else:
            r2 = (r1 + k % n) & M32
        out[(k + p) % n] = (out[(k + p) % n] + r1) & M32
        out[(k + q) % n] = (out[(k + q) % n] + r2) & M32
        out[k % n] = r2
    for k in range(m, m + n):
        r3 = (1566083941 * T((out[k % n] + out[(k + p) % n] + out[(k - 1) % n]) & M32)) & M32
        r4 = (r3 - k % n) & M32
        out[(k + p) % n] ^= r3
        out[(k + q) % n] ^= r4
        out[k % n] = r4
    return out


class MT19937:
    def __init__(self, state):
        self.mt = list(state)
        self.index = 624

    def twist(self):
        mt = self.mt
        for i in range(624):
            y = (mt[i] & 0x80000000) | (mt[(i + 1) % 624] & 0x7FFFFFFF)
            mt[i] = mt[(i + 397) % 624] ^ (y >> 1) ^ (0x9908B0DF if y & 1 else 0)
        self.index = 0

    def next(self):
        if self.index >= 624:
            self.twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & M32


def psi_hash(uid, index, size):
    words = [uid & M32, (uid >> 31) & M32, (uid >> 62) & M32, index & M32]
    engine = MT19937(seed_seq_generate(words, 624))
    rng = size & M32
    scaling = M32 // rng
    limit = rng * scaling
    while True:
        x = engine.next()
        if x < limit:
            return x // scaling


def main(path):
    cases = []
    uids = [0, 1, 2, 5, 12345, 2**31 - 1, 2**31, 2**32 + 7, 2**62 + 3,
            2**63 + 2**40 + 11, 2**64 - 1]
    for uid in uids:
        for index in (0, 1):
            for size in (2, 24, 1000, 200000):
                cases.append({"uid": str(uid), "index": index, "size": size,
                              "hash": psi_hash(uid, index, size)})
    with open(path, "w") as f:
        json.dump(cases, f, indent=0)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/data/psi/hash_golden.json")
