"""The computations of bench_tensor_kernels in numpy, for comparison.

Run with Debian's interpreter: /usr/bin/python3 bench/tensor_kernels_numpy.py
Arrays use the tensors' layout (first dimension fastest, order="F").
"""

import timeit

import numpy as np

rng = np.random.default_rng(1)


def rand(*shape):
    return np.asfortranarray(rng.uniform(-1, 1, shape))


def conv(img, flt, bias, sr, sc, up, down, left, right):
    """Cross-correlation summed over channels, one matrix product per tap."""
    p = np.pad(img, ((up, down), (left, right), (0, 0), (0, 0)))
    fr, fc = flt.shape[0], flt.shape[1]
    orows = (p.shape[0] - fr) // sr + 1
    ocols = (p.shape[1] - fc) // sc + 1
    out = np.zeros((orows, ocols, flt.shape[3], img.shape[3]))
    for a in range(fr):
        for b in range(fc):
            win = p[a:a + sr * orows:sr, b:b + sc * ocols:sc]
            out += np.einsum("ijht,hk->ijkt", win, flt[a, b], optimize=True)
    if bias is not None:
        out += bias[None, None, :, None]
    return out


def avg_pool(img, f, s):
    r, c = img.shape[0] // s, img.shape[1] // s
    return img[: r * s, : c * s].reshape(r, s, c, s, *img.shape[2:], order="C").mean(axis=(1, 3))


def report(name, fn, number):
    t = min(timeit.repeat(fn, number=number, repeat=5)) / number
    print(f"{name:32s} {t * 1e3:10.3f} ms")


for n in (128, 512, 1024):
    a, b = rand(n, n), rand(n, n)
    report(f"numpy matmul {n}", lambda: a @ b, 1 if n >= 512 else 20)

a, b = rand(4096, 784), rand(784, 10)
report("numpy matmul skinny", lambda: a @ b, 10)

a, b = rand(64, 64, 64), rand(64, 64, 64)
report("numpy matmul batch", lambda: np.einsum("ijt,jkt->ikt", a, b, optimize=True), 5)

img, flt, bias = rand(32, 32, 16, 16), rand(3, 3, 16, 32), rand(32)
report("numpy convolution", lambda: conv(img, flt, bias, 1, 1, 1, 1, 1, 1), 3)

img2, flt2 = rand(28, 28, 1, 64), rand(5, 5, 1, 8)
report("numpy convolution strided", lambda: conv(img2, flt2, None, 2, 2, 1, 2, 1, 2), 10)

report("numpy average pooling", lambda: avg_pool(img, 2, 2), 20)
