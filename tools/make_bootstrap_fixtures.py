#!/usr/bin/python3
"""Writes tests/data/bootstrap/reduction.txt, the reference numbers of the
modular reduction of bootstrapping.

Needs Debian's python3-mpmath and python3-numpy (the tests only read the
committed output). One record a line: a key, then numbers.
- "sin n c_0 .. c_{n-1}" and "cos n ...", n = 13 .. 50: the coefficients of
  the polynomial of degree at most n - 1 interpolating sin(pi x) or
  cos(pi x) at the Chebyshev extreme points cos(k pi / (n - 1)), in the
  Chebyshev basis (c_0 and c_{n-1} halved after the weighted sum), computed
  with mpmath at 60 digits;
- "cheb d", "coefs ...", "points ...", "values ...": random Chebyshev-basis
  polynomials of degree d and numpy's chebval at random points of [-1, 1];
- "poly d", "coefs ...", "points ...", "values ...": the same in the power
  basis with numpy's polyval;
- "mod q R nT", "t ...", "y ...", "out ...": inputs t = y + m q and the
  reduction's noise-free result 2 Im((C + i S)^R) q / (4 pi), C and S the
  rows of nT coefficients evaluated by chebval at s = 2 t / (R q).

and tests/data/bootstrap/transforms.txt, complex vectors as re im pairs,
w = e^{2 pi i / 4n}, rev the reversal of log2 n bits:
- "fft n f", "x", "s2c", "mir", "c2s": an input x and the transforms of the
  FFT layers with factor f: slot2coef y[k] = f sum_j x[rev(j)] w^(j 5^k),
  its mirror -i f sum_{j>=1} x[rev(j)] w^((n-j) 5^k), and coef2slot, f/2
  times the inverse of slot2coef with factor 1;
- "mat n f", "x", "enc", "decr", "dec1", "dec2": the matrices times x, times
  f: encoding w^(-r 5^c) / 2n, decoding reals w^(c 5^r) - i w^((n-c) 5^r)
  (1 in column 0), the decoding halves w^(c 5^r) and w^((c+n) 5^r).
"""
import os

import mpmath
import numpy as np
from numpy.polynomial import chebyshev as C
from numpy.polynomial import polynomial as P

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data",
                   "bootstrap", "reduction.txt")
OUT_TRANSFORMS = os.path.join(os.path.dirname(OUT), "transforms.txt")
mpmath.mp.dps = 60


def row(n, f):
    N = n - 1
    res = []
    for j in range(n):
        s = mpmath.mpf(0)
        for k in range(N + 1):
            w = mpmath.mpf(1) / 2 if k in (0, N) else mpmath.mpf(1)
            x = mpmath.cos(k * mpmath.pi / N)
            s += w * f(mpmath.pi * x) * mpmath.cos(j * k * mpmath.pi / N)
        c = 2 * s / N
        if j in (0, N):
            c /= 2
        res.append(c)
    return res


def fmt(vals):
    return " ".join(mpmath.nstr(v, 21) if isinstance(v, mpmath.mpf)
                    else repr(float(v)) for v in vals)


def main():
    rng = np.random.default_rng(26)
    lines = []
    for n in range(13, 51):
        lines.append("sin %d %s" % (n, fmt(row(n, mpmath.sin))))
        lines.append("cos %d %s" % (n, fmt(row(n, mpmath.cos))))
    for d in (1, 2, 7, 13, 15, 29, 49):
        coefs = rng.uniform(-1, 1, d + 1)
        pts = rng.uniform(-1, 1, 6)
        lines += ["cheb %d" % d, "coefs " + fmt(coefs), "points " + fmt(pts),
                  "values " + fmt(C.chebval(pts, coefs))]
    for d in (1, 5, 8):
        coefs = rng.uniform(-1, 1, d + 1)
        pts = rng.uniform(-1, 1, 6)
        lines += ["poly %d" % d, "coefs " + fmt(coefs), "points " + fmt(pts),
                  "values " + fmt(P.polyval(pts, coefs))]
    for q, R, nT in ((1.0, 72, 14), (1024.0, 72, 14), (1.0, 72, 30)):
        ms = rng.integers(-16, 17, 8)
        ys = rng.uniform(-0.02, 0.02, 8) * q
        ts = ys + ms * q
        s = 2 * ts / (R * q)
        cosr = np.array([float(v) for v in row(nT, mpmath.cos)])
        sinr = np.array([float(v) for v in row(nT, mpmath.sin)])
        z = (C.chebval(s, cosr) + 1j * C.chebval(s, sinr)) ** R
        out = 2 * z.imag * q / (4 * np.pi)
        lines += ["mod %r %d %d" % (q, R, nT), "t " + fmt(ts), "y " + fmt(ys),
                  "out " + fmt(out)]
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(OUT_TRANSFORMS, "w") as f:
        f.write("\n".join(transforms(rng)) + "\n")


def cfmt(v):
    return " ".join("%r %r" % (float(z.real), float(z.imag)) for z in v)


def rev(j, n):
    b = n.bit_length() - 1
    return int(format(j, "0%db" % b)[::-1], 2) if b > 0 else 0


def transforms(rng):
    lines = []
    for n in (8, 16, 64):
        m, f = 4 * n, 0.75
        w = np.exp(2j * np.pi / m)
        p5 = [pow(5, k, m) for k in range(n)]
        x = rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)
        a = np.array([[w ** (j * p5[k] % m) for j in range(n)] for k in range(n)])
        perm = np.zeros((n, n))
        for j in range(n):
            perm[j, rev(j, n)] = 1
        s1 = a @ perm
        mir = np.array([[0 if j == 0 else -1j * w ** ((n - j) * p5[k] % m)
                         for j in range(n)] for k in range(n)]) @ perm
        lines += ["fft %d %r" % (n, f), "x " + cfmt(x), "s2c " + cfmt(f * s1 @ x),
                  "mir " + cfmt(f * mir @ x),
                  "c2s " + cfmt(f / 2 * np.linalg.solve(s1, x))]
    for n in (8, 16):
        m, f = 4 * n, 0.75
        w = np.exp(2j * np.pi / m)
        p5 = [pow(5, k, m) for k in range(n)]
        x = rng.uniform(-1, 1, n) + 1j * rng.uniform(-1, 1, n)
        enc = np.array([[w ** (-r * p5[c] % m) / (2 * n) for c in range(n)]
                        for r in range(n)])
        decr = np.array([[1 if c == 0 else
                          w ** (c * p5[r] % m) - 1j * w ** ((n - c) * p5[r] % m)
                          for c in range(n)] for r in range(n)])
        d1 = np.array([[w ** (c * p5[r] % m) for c in range(n)] for r in range(n)])
        d2 = np.array([[w ** ((c + n) * p5[r] % m) for c in range(n)]
                       for r in range(n)])
        lines += ["mat %d %r" % (n, f), "x " + cfmt(x), "enc " + cfmt(f * enc @ x),
                  "decr " + cfmt(f * decr @ x), "dec1 " + cfmt(f * d1 @ x),
                  "dec2 " + cfmt(f * d2 @ x)]
    return lines


if __name__ == "__main__":
    main()
