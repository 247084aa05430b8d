#!/usr/bin/env python3
"""Tile tensors in pytilecrypt: an encrypted matrix-vector product and a
small encrypted convolution, both compared with numpy.

A tile tensor packs a tensor of any rank into ciphertext tiles by a shape
(TTShape) that gives, for each dimension, its tile size: how many of its
elements lie inside one tile. The product of the tile sizes is the number of
slots of a ciphertext; a dimension longer than its tile size spreads over
several tiles.

1. Matrix-vector product: a 100 x 300 matrix is packed into tiles of 32 x 256
   slots (4 x 2 tiles). The vector is packed in the same layout, duplicated
   along the rows, so that multiplying element-wise and summing over the
   columns gives the product.
2. Convolution: a batch of 5 x 5 images, one pixel per tile and one image per
   slot, is convolved with two encrypted 3 x 3 filters and a bias.

Run it with the package on the Python path, for example from the repository:
    PYTHONPATH=build/python /usr/bin/python3 examples/tile_tensors.py
"""

import time

import numpy as np

import pytilecrypt as tc


def timed(label, step):
    start = time.perf_counter()
    result = step()
    print(f"  {label:<34} {1000 * (time.perf_counter() - start):9.3f} ms")
    return result


def report(got, expected):
    print(f"  {'':<34} largest error against numpy: {np.max(np.abs(got - expected)):.2e}")


def matrix_vector(he, enc, rng):
    print("Matrix-vector product")
    rows, cols = 100, 300
    m = rng.uniform(-1, 1, (rows, cols))
    x = rng.uniform(-1, 1, cols)

    # [100/32, 300/256]: the matrix takes 4 x 2 tiles.
    m_shape = tc.TTShape([32, he.slot_count() // 32])
    cm = timed("encrypt the matrix", lambda: enc.encode_encrypt(m_shape, m))
    print(f"  {'':<34} shape {cm.get_shape()}, {cm.get_num_used_tiles()} tiles")

    # [*/32, 300/256]: one row, duplicated over the 32 rows of a tile.
    x_shape = tc.TTShape()
    x_shape.add_dim(original_size=1, tile_size=32, num_duplicated=32)
    x_shape.add_dim(original_size=-1, tile_size=he.slot_count() // 32)
    cx = timed("encrypt the vector", lambda: enc.encode_encrypt(x_shape, x.reshape(1, cols)))

    # Element-wise product, then the sum over the columns (dimension 1).
    product = timed("multiply and sum over columns", lambda: cm.get_multiply_and_sum(cx, 1))
    got = timed("decrypt the product", lambda: enc.decrypt_decode_double(product))
    report(got.ravel(), m @ x)


def convolution(he, enc, rng):
    print("Convolution")
    batch, size, k, filters = 100, 5, 3, 2
    images = rng.uniform(-1, 1, (batch, size, size))
    kernels = rng.uniform(-1, 1, (filters, k, k))
    bias = 0.25

    # [5/1, 5/1, 100/8192]: one tile per pixel, one image per slot.
    image_shape = tc.TTShape([1, 1, he.slot_count()])
    ci = timed("encrypt the images", lambda: enc.encode_encrypt(
        image_shape, images.transpose(1, 2, 0)))

    # [3/1, 3/1, 2/1, */8192]: one tile per filter weight, the weight in
    # every slot.
    filter_shape = tc.TTShape()
    for n in (k, k, filters):
        filter_shape.add_dim(n, 1)
    filter_shape.add_dim(1, he.slot_count(), he.slot_count())
    cf = timed("encrypt the filters", lambda: enc.encode_encrypt(
        filter_shape, kernels.transpose(1, 2, 0).reshape(k, k, filters, 1)))

    # [1/1, 1/1, 2/1, */8192]: one bias per filter, added after the product,
    # so one chain index lower.
    bias_shape = tc.TTShape()
    for n in (1, 1, filters):
        bias_shape.add_dim(n, 1)
    bias_shape.add_dim(1, he.slot_count(), he.slot_count())
    cb = enc.encode_encrypt(bias_shape, np.full((1, 1, filters, 1), bias),
                            chain_index=he.get_top_chain_index() - 1)

    out = timed("convolve", lambda: ci.get_convolution(cf, cb, 1, 1))
    got = timed("decrypt the result", lambda: enc.decrypt_decode_double(out))
    # The result is [1/1, N/1, 100/8192]: tile (i * out_cols + j) * filters + f
    # holds output row i, column j of filter f.
    out_size = size - k + 1
    got = got.reshape(out_size, out_size, filters, batch).transpose(3, 2, 0, 1)

    expected = np.empty((batch, filters, out_size, out_size))
    for f in range(filters):
        for i in range(out_size):
            for j in range(out_size):
                window = images[:, i:i + k, j:j + k]
                expected[:, f, i, j] = (window * kernels[f]).sum(axis=(1, 2)) + bias
    report(got, expected)


def main():
    print(f"pytilecrypt {tc.VERSION}")
    req = tc.HeConfigRequirement(num_slots=8192, multiplication_depth=2,
                                 fractional_part_precision=40, integer_part_precision=20)
    he = timed("create SEAL context", lambda: tc.HeContext.create(
        tc.SEAL_LIBRARY_NAME + "_" + tc.CKKS_SCHEME_NAME, req))
    enc = tc.TTEncoder(he)
    rng = np.random.default_rng(2024)
    print()
    matrix_vector(he, enc, rng)
    print()
    convolution(he, enc, rng)


if __name__ == "__main__":
    main()
