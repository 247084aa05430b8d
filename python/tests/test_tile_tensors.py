"""TileTensor, CTileTensor, PTileTensor and TTEncoder."""
import copy
import gc

import numpy as np
import pytest

import pytilecrypt as tc
from pytilecrypt import _pytilecrypt_cppwrappers as native
from conftest import SLOTS


def shape(tile_sizes, original_sizes=None):
    s = tc.TTShape(tile_sizes)
    if original_sizes is not None:
        s.set_original_sizes(original_sizes)
    return s


@pytest.fixture
def tte(mockup):
    return tc.TTEncoder(mockup)


@pytest.fixture
def matrix():
    return np.arange(-6.0, 6.0).reshape(3, 4) / 4


def test_classes():
    assert native.LazyMode.LAZY_LOADING.value == 2 and int(native.LazyMode.LAZY_ENCODING) == 1
    assert not hasattr(native, "NONE")
    with pytest.raises(TypeError):
        tc.TileTensor()
    assert issubclass(tc.CTileTensor, tc.TileTensor) and issubclass(tc.PTileTensor, tc.TileTensor)
    assert issubclass(tc.TileTensor, tc.Saveable)
    assert "plaintexts" in tc.PTileTensor.__doc__ and "ciphertexts" in tc.CTileTensor.__doc__


def test_encode_decode(mockup, tte):
    s = shape([4, 4], [2, 2])
    p = tte.encode(s, [[1.0, 2.0], [3.0, 4.0]])
    assert isinstance(p, tc.PTileTensor) and p.get_chain_index() == mockup.get_top_chain_index()
    got = tte.decode_double(p)
    assert got.dtype == np.float64 and got.tolist() == [[1, 2], [3, 4]]
    # An incomplete shape takes the values' sizes.
    c = tte.encode_encrypt(tc.TTShape([4, 4]), np.ones((3, 2), dtype=np.int64), chain_index=2)
    assert c.get_shape().get_original_sizes().tolist() == [3, 2] and c.get_chain_index() == 2
    assert tte.decrypt_decode_double(c).tolist() == np.ones((3, 2)).tolist()
    with pytest.raises(ValueError, match="^Illegal chain index value 9 where max=4$"):
        tte.encode(s, np.ones((2, 2)), chain_index=9)
    with pytest.raises(ValueError, match="incompatible number of slots"):
        tte.encode(tc.TTShape([4]), [1.0])
    with pytest.raises(TypeError):
        tte.encode(None, [1.0])
    with pytest.raises(TypeError):
        tte.encode(s, np.ones((2, 2)), chain_index=1.0)
    g = tte.encode_encrypt_generic_packing(np.arange(6.0).reshape(2, 3))
    assert tte.decrypt_decode_double(g).tolist() == np.arange(6.0).reshape(2, 3).tolist()
    assert tte.get_encoder().decode_double(tte.get_encoder().encode([2.0]))[0] == 2.0


def test_encrypt_decrypt_into_existing(mockup, tte, matrix):
    p = tte.encode(shape([4, 4]), matrix)
    res = tte.encode_encrypt(shape([4, 4]), np.zeros((4, 4)))
    assert tte.encrypt(res, p) is None
    assert tte.decrypt_decode_double(res).tolist() == matrix.tolist()
    back = tc.PTileTensor(mockup)
    tte.decrypt(back, res)
    assert tte.decode_double(back).tolist() == matrix.tolist()
    with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
        tte.encrypt(res, tc.PTileTensor(mockup))
    with pytest.raises(RuntimeError, match="^Tile Tensor has not been encoded yet$"):
        tte.decode_double(tc.PTileTensor(mockup))


def test_assert_equals(tte, matrix, capfd):
    c = tte.encode_encrypt(shape([4, 4]), matrix)
    assert tte.assert_equals(c, "t", matrix) == 0.0
    near = matrix + 1e-3
    assert tte.assert_equals(c, "t", near, eps=0.01) == pytest.approx(1e-3)
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        tte.assert_equals(c, "my title", near)
    assert "my title" in capfd.readouterr().out
    assert tte.assert_equals(c, "t", matrix * 1.001, eps=0.01, percent=True) > 0
    for bad in (np.full((3, 4), np.nan), np.where(matrix > 0, np.nan, matrix)):
        with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
            tte.assert_equals(c, "t", bad, eps=1e9)
    with pytest.raises(RuntimeError, match="^Mismatching original shapes: tile tensor="):
        tte.assert_equals(c, "t", matrix.T)
    with pytest.raises(RuntimeError, match="^Size of expected values vector is bigger"):
        tte.assert_equals(c, "t", np.zeros((4, 4)))


def test_construction_and_copies(mockup, tte, matrix):
    assert isinstance(tc.CTileTensor(he=mockup), tc.CTileTensor)
    t = tc.CTileTensor(HeContext=mockup, s=shape([4, 4], [2, 2]))
    with pytest.raises(TypeError):
        tc.CTileTensor(he=mockup, s=shape([4, 4]))
    with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
        t.get_chain_index()
    empty = tc.CTileTensor(mockup)
    for call in (lambda: empty.negate(), lambda: empty.add(t), lambda: empty.get_num_used_tiles()):
        with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
            call()
    assert copy.copy(empty).get_estimated_memory_usage_bytes() == -1
    c = tte.encode_encrypt(shape([4, 4]), matrix)
    memo = {}
    for other in (tc.CTileTensor(c), tc.CTileTensor(src=c), copy.copy(c), copy.deepcopy(c),
                  c.__deepcopy__(memo)):
        other.negate()
        assert tte.decrypt_decode_double(other).tolist() == (-matrix).tolist()
    assert memo == {}
    assert tte.decrypt_decode_double(c).tolist() == matrix.tolist()
    with pytest.raises(TypeError):
        c.__deepcopy__(None)
    with pytest.raises(TypeError):
        c.add(None)
    with pytest.raises(TypeError):
        c.add(tte.encode(shape([4, 4]), matrix))
    with pytest.raises(TypeError):
        c.add_plain(c)


def test_element_wise(tte, matrix):
    s = shape([4, 4])
    other = matrix[::-1] * 2
    c, o = tte.encode_encrypt(s, matrix), tte.encode_encrypt(s, other)
    p = tte.encode(s, other)

    def check(t, expected):
        np.testing.assert_allclose(tte.decrypt_decode_double(t), expected, atol=1e-9)

    for name, expected in [("add", matrix + other), ("sub", matrix - other),
                           ("multiply", matrix * other)]:
        for suffix in ("", "_raw"):
            t = copy.copy(c)
            assert getattr(t, name + suffix)(o) is None
            check(t, expected)
            t = copy.copy(c)
            getattr(t, name + "_plain" + suffix)(p)
            check(t, expected)
    check(c.get_sub(o), matrix - other)
    check(c.get_add_plain(p), matrix + other)
    check(c.get_multiply_plain_raw(p), matrix * other)
    check(c.get_square(), matrix ** 2)
    check(c.get_add_scalar(2), matrix + 2)
    check(c.get_multiply_scalar(0.5), matrix * 0.5)
    # The base class's members, on both kinds of tensor.
    check(c.get_add(o), matrix + other)
    check(p.get_add(c), matrix + other)
    check(p.get_multiply(c), matrix * other)
    t = copy.copy(c)
    p.sub_from(t)
    check(t, matrix - other)
    np.testing.assert_array_equal(tte.decode_double(p), other)
    with pytest.raises(TypeError):
        c.get_add(p)
    with pytest.raises(ValueError, match="^Attempting action with an incompatible shape: "):
        c.add(tte.encode_encrypt(shape([4, 4]), np.ones((2, 2))))
    t = copy.copy(c)
    t.square_raw()
    t.relinearize_and_rescale()
    t.negate()
    check(t, -(matrix ** 2))


def test_scalars_and_chain_indexes(mockup, tte, matrix):
    top = mockup.get_top_chain_index()
    c = tte.encode_encrypt(shape([4, 4]), matrix)
    for arg, consumed in [(3, 0), (True, 0), (np.int64(2), 0), (3.0, 1), (np.float64(2), 1),
                          (2 ** 31, 1)]:
        t = copy.copy(c)
        t.multiply_scalar(arg)
        assert t.get_chain_index() == top - consumed, arg
        np.testing.assert_allclose(tte.decrypt_decode_double(t), matrix * float(arg))
    with pytest.raises(TypeError):
        c.adjust_chain_index(3.0)
    t = copy.copy(c)
    t.add_scalar(0.5)
    assert t.get_shape().contains_unknown_unused_slots()
    t = copy.copy(c)
    t.add_scalar(1, 1)
    assert not t.get_shape().contains_unknown_unused_slots()
    t.add_scalar(0.5, keep_unknowns_clear=None)
    assert t.get_shape().contains_unknown_unused_slots()
    np.testing.assert_allclose(tte.decrypt_decode_double(t), matrix + 1.5)
    t.clear_unknowns()
    assert not t.get_shape().contains_unknown_unused_slots() and t.get_chain_index() == top - 1
    assert t.get_clear_unknowns().get_chain_index() == top - 1
    t.reduce_chain_index()
    c2 = copy.copy(c)
    c2.set_chain_index(t)
    assert c2.get_chain_index() == top - 2
    c2.set_chain_index(1)
    assert c2.get_chain_index() == 1 and c.get_set_chain_index(c2).get_chain_index() == 1
    assert c.get_set_chain_index(2).get_chain_index() == 2 and c.get_chain_index() == top
    assert c.get_reduce_chain_index().get_chain_index() == top - 1
    c2.adjust_chain_index(3)
    assert c2.get_chain_index() == 3
    c2.re_encrypt()
    assert c2.get_chain_index() == top
    np.testing.assert_allclose(tte.decrypt_decode_double(c2), matrix)


def test_plain_tile_tensor(mockup, tte, matrix):
    p = tte.encode(shape([4, 4]), matrix)
    for other in (tc.PTileTensor(p), copy.copy(p), copy.deepcopy(p)):
        other.reduce_chain_index()
        assert other.get_chain_index() == 3 and p.get_chain_index() == 4
    q = tc.PTileTensor(p)
    q.set_chain_index(chain_index=2)
    p2 = copy.copy(p)
    p2.set_chain_index(other=q)
    assert p2.get_chain_index() == 2 and p.get_reduce_chain_index().get_chain_index() == 3
    assert p.get_set_chain_index(q).get_chain_index() == 2
    assert p.get_set_chain_index(1).get_chain_index() == 1 and p.get_chain_index() == 4
    assert p.assert_integrity() == 0.0
    empty = tc.PTileTensor(mockup)
    for call in (empty.get_chain_index, empty.reduce_chain_index, empty.get_num_used_tiles):
        with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
            call()
    assert empty.assert_integrity() == 0.0 and tc.CTileTensor(mockup).assert_integrity() == 1.0


def test_dimension_operations(tte, matrix):
    s = shape([4, 4])
    c = tte.encode_encrypt(s, matrix)

    def dec(t):
        return tte.decrypt_decode_double(t)

    np.testing.assert_allclose(dec(c.get_sum_over_dim(0)), matrix.sum(0, keepdims=True))
    np.testing.assert_allclose(dec(c.get_sum_over_dim(1)), matrix.sum(1, keepdims=True))
    np.testing.assert_allclose(dec(c.get_sum_in_tiles_over_dim(1)), matrix.sum(1, keepdims=True))
    t = copy.copy(c)
    t.multiply_over_dim(1)
    np.testing.assert_allclose(dec(t), matrix.prod(1, keepdims=True))
    t = c.get_sum_over_dim(1)
    t.clear_unknowns()
    t.duplicate_over_dim(1)
    assert t.get_shape().get_dim(1).is_fully_duplicated()
    np.testing.assert_allclose(
        dec(c.get_sum_over_dim(1).get_clear_unknowns().get_duplicate_over_dim(1)),
        matrix.sum(1, keepdims=True))
    full = tte.encode_encrypt(s, np.arange(16.0).reshape(4, 4))
    full.rotate_along_dim(0, 1)
    np.testing.assert_allclose(dec(full), np.roll(np.arange(16.0).reshape(4, 4), -1, 0))
    same = full.get_pseudo_rotate_along_dim(1, 0)
    np.testing.assert_allclose(dec(same), dec(full))
    with pytest.raises(ValueError, match="^Real rotation is only supported"):
        full.pseudo_rotate_along_dim(1, 1, True)
    np.testing.assert_allclose(dec(c.get_slice(-1, 0, 2)), matrix[:, 0:2])
    rows = tte.encode_encrypt(shape([1, 16]), matrix)
    np.testing.assert_allclose(dec(rows.get_slice(0, 1, 2)), matrix[1:3])
    with pytest.raises(ValueError, match="must be a multiple of the current dimension's tile size"):
        c.get_slice(1, 2, 2)
    with pytest.raises(ValueError, match="^Slice depth must be positive. Received: "):
        c.get_slice(0, 0, 0)
    with pytest.raises(ValueError, match="^Dimension 5 does not exist for this shape$"):
        c.sum_over_dim(5)

    t = copy.copy(c)
    t.add_dim()
    t.add_dim(0)
    t.add_dim(-5)
    t.add_dim(99)
    assert t.get_shape().get_original_sizes().tolist() == [1, 3, 4, 1, 1, 1]
    t.flatten(3, 4)
    with pytest.raises(RuntimeError, match="^In flatten, startDim must be < endDim$"):
        t.flatten(3, 3)
    t.flatten(3, 6)
    assert t.get_shape().get_num_dims() == 4
    assert c.get_flatten(0, 1).get_shape().get_num_dims() == 2


def test_sums_over_several_tiles(tte):
    vals = np.arange(32.0).reshape(8, 4)
    c = tte.encode_encrypt(shape([4, 4]), vals)
    assert c.get_num_used_tiles() == 2
    with pytest.raises(ValueError, match="^Dimension has external size larger than one. "):
        c.get_sum_in_tiles_over_dim(0)
    summed = c.get_sum_tiles_over_dim(0).get_sum_in_tiles_over_dim(0)
    np.testing.assert_allclose(tte.decrypt_decode_double(summed),
                               tte.decrypt_decode_double(c.get_sum_over_dim(0)))


def test_matrix_products(tte):
    rng = np.random.default_rng(3)
    m, x = rng.uniform(-1, 1, (8, 4)), rng.uniform(-1, 1, 4)
    cm = tte.encode_encrypt(shape([4, 4]), m)
    vs = tc.TTShape()
    vs.add_dim(1, 4, 4)
    vs.add_dim(-1, 4)
    cx = tte.encode_encrypt(vs, x.reshape(1, 4))
    expected = (m @ x).reshape(8, 1)
    np.testing.assert_allclose(tte.decrypt_decode_double(cm.get_multiply_and_sum(cx, 1)), expected)
    np.testing.assert_allclose(
        tte.decrypt_decode_double(cx.get_matrix_multiplication(cm, 1)), expected)
    px = tte.encode(vs, x.reshape(1, 4))
    np.testing.assert_allclose(
        tte.decrypt_decode_double(cm.get_multiply_plain_and_sum(px, sum_dim=1)), expected)
    np.testing.assert_allclose(
        tte.decrypt_decode_double(px.get_multiply_and_sum(cm, dim=1)), expected)
    t = copy.copy(cm)
    t.multiply_and_sum(cx, sum_dim=1)
    np.testing.assert_allclose(tte.decrypt_decode_double(t), expected)
    t = copy.copy(cm)
    cx.multiply_and_sum_to(t, 1)
    np.testing.assert_allclose(tte.decrypt_decode_double(t), expected)
    with pytest.raises(TypeError):
        cm.get_convolution(None, None, 1, 1)


def test_diagonalized_matrix_vector_product(tte):
    rng = np.random.default_rng(1)
    m, x = rng.uniform(-1, 1, (16, 6, 1)), rng.uniform(-1, 1, (16, 1))
    ms = shape([4, 4, 1], [16, 6, 1])
    ms.set_diagonalized(True)
    cm, cx = tte.encode_encrypt(ms, m), tte.encode_encrypt(shape([16, 1]), x)
    product = cx.get_matrix_multiplication(cm, 0)
    assert product.get_shape().get_dim(0).is_fully_duplicated()
    np.testing.assert_allclose(tte.decrypt_decode_double(product).ravel(), m[:, :, 0].T @ x[:, 0])
    with pytest.raises(ValueError, match="^'other' has diagonalized shape: sumDim must be 0. "
                       "Instead found 1$"):
        cx.get_matrix_multiplication(cm, 1)


def test_shape_view_keeps_tensor_alive(tte, matrix):
    c = tte.encode_encrypt(shape([4, 4]), matrix)
    s = c.get_shape()
    assert s is c.get_shape()
    c.add_dim()
    assert s.get_num_dims() == 3
    del c
    gc.collect()
    assert s.get_original_sizes().tolist() == [3, 4, 1]


def test_tile_views(mockup, tte):
    vals = np.arange(32.0).reshape(8, 4)
    c = tte.encode_encrypt(shape([4, 4]), vals)
    enc = tc.Encoder(mockup)
    first = c.get_tile_at([0, 0])
    second = c.get_tile_at(np.array([1, 0], dtype=np.int32))
    assert isinstance(first, tc.CTile)
    assert c.get_tile_at(np.array([1], dtype=np.int64)).get_chain_index() == 4
    with pytest.raises(TypeError):
        c.get_tile_at(indices=[0, 0])
    assert enc.decrypt_decode_double(second)[0] == 16
    # Changing a tile changes the tensor.
    second.add_scalar(100)
    assert tte.decrypt_decode_double(c)[4, 0] == 116
    with pytest.raises(ValueError, match="^Accessing tensor by an illegal flat index 2$"):
        c.get_tile_by_flat_index(2)
    with pytest.raises(ValueError, match="^Accessing a tensor with too many indices: 3$"):
        c.get_tile_at([0, 0, 0])
    assert isinstance(tte.encode(shape([4, 4]), vals).get_tile_by_flat_index(0), tc.PTile)
    # The tensor rebuilds its tiles: the views follow it or refuse to work.
    c.sum_tiles_over_dim(0)
    assert enc.decrypt_decode_double(first)[0] == 0 + 116
    with pytest.raises(ValueError, match="illegal flat index 1"):
        second.get_chain_index()
    # A tile keeps its tensor alive.
    del c
    gc.collect()
    assert enc.decrypt_decode_double(first)[0] == 116


def test_device_integrity_and_memory(tte, matrix):
    c = tte.encode_encrypt(shape([4, 4]), matrix)
    device = c.get_current_device()
    assert device == (tc.DEVICE_CPU, 0) and isinstance(device[0], tc.DeviceType)
    c.to_device(tc.DEVICE_CPU)
    assert c.assert_integrity() == pytest.approx(0.0)
    assert c.assert_integrity(epsilon=1e-3) <= 1e-3
    assert isinstance(c.get_estimated_memory_usage_bytes(), int)
    c.validate_packed()
    with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
        tc.CTileTensor(c.get_tile_at([0, 0]).get_he_context()).validate_packed()


def test_save_and_load(mockup, tte, matrix):
    c = tte.encode_encrypt(shape([4, 4]), matrix)
    loaded = tc.CTileTensor(mockup)
    loaded.load_from_buffer(c.save_to_buffer())
    np.testing.assert_allclose(tte.decrypt_decode_double(loaded), matrix)
    assert loaded.get_class_name() == "CTileTensor"


def test_encrypted_batches_and_data(mockup, tte, matrix):
    batch = tc.EncryptedBatch(mockup)
    assert batch.get_num_items() == 0 and tc.EncryptedData(mockup).get_num_batches() == 0
    t = tte.encode_encrypt(shape([4, 4]), matrix)
    batch.add_item(t)
    t.negate()
    np.testing.assert_allclose(tte.decrypt_decode_double(batch.get_item(0)), matrix)
    item = batch.get_item(0)
    item.negate()
    np.testing.assert_allclose(tte.decrypt_decode_double(batch.get_item(0)), -matrix)
    with pytest.raises(IndexError):
        batch.get_item(1)
    with pytest.raises(TypeError):
        batch.get_item(-1)
    data = tc.EncryptedData(mockup)
    data.add_batch(batch)
    with pytest.raises(RuntimeError, match="i < numBatches"):
        data.get_batch(1)
    other = tc.EncryptedData(mockup)
    second = tc.EncryptedBatch(mockup)
    second.add_item(t)
    second.add_item(t)
    other.add_batch(batch)
    other.add_batch(second)
    data.add_encrypted_data(other)
    assert data.get_num_batches() == 3
    assert [data.get_batch(i).get_num_items() for i in range(3)] == [1, 1, 2]
    loaded = tc.EncryptedData(mockup)
    loaded.load_from_buffer(data.save_to_buffer())
    assert loaded.get_num_batches() == 3
    np.testing.assert_allclose(tte.decrypt_decode_double(loaded.get_batch(2).get_item(1)), -matrix)


def test_context_kept_alive(tte):
    he = tc.MockupContext()
    he.init(tc.HeConfigRequirement.insecure(SLOTS, 2))
    enc = tc.TTEncoder(he)
    c = enc.encode_encrypt(shape([4, 4]), np.ones((4, 4)))
    batch = tc.EncryptedBatch(he)
    del he, enc
    gc.collect()
    c.square()
    batch.add_item(c)
    assert batch.get_item(0).get_chain_index() == 1


def test_seal_round_trips(seal):
    enc = tc.TTEncoder(seal)
    rng = np.random.default_rng(7)
    a, b = rng.uniform(-1, 1, (2, 3, 32)), rng.uniform(-1, 1, (2, 3, 32))
    s = shape([1, 4, 128])
    ca, cb = enc.encode_encrypt(s, a), enc.encode_encrypt(s, b)
    np.testing.assert_allclose(enc.decrypt_decode_double(ca.get_multiply(cb)), a * b, atol=1e-3)
    ca.add(cb)
    ca.sum_over_dim(2)
    np.testing.assert_allclose(enc.decrypt_decode_double(ca),
                               (a + b).sum(2, keepdims=True), atol=1e-3)
    loaded = tc.CTileTensor(seal)
    loaded.load_from_buffer(cb.save_to_buffer())
    enc.assert_equals(loaded, "loaded", b, eps=1e-3)


def test_convolution(tte):
    # One pixel per tile, two images side by side in the slots.
    images = np.random.default_rng(5).uniform(-1, 1, (2, 4, 4))
    filt = np.array([[1.0, -2.0], [0.5, 3.0]])
    ci = tte.encode_encrypt(tc.TTShape([1, 1, 16]), images.transpose(1, 2, 0))
    fs = tc.TTShape()
    for size in (2, 2, 1):
        fs.add_dim(size, 1)
    fs.add_dim(1, 16, 16)
    cf = tte.encode_encrypt(fs, filt.reshape(2, 2, 1, 1))
    bs = tc.TTShape()
    for _ in range(3):
        bs.add_dim(1, 1)
    bs.add_dim(1, 16, 16)
    # The biases are added after the product, one chain index lower.
    cb = tte.encode_encrypt(bs, np.full((1, 1, 1, 1), 0.5), chain_index=3)
    expected = np.array([[[(img[i:i + 2, j:j + 2] * filt).sum() for j in range(3)]
                          for i in range(3)] for img in images])
    for biases, offset in ((None, 0.0), (cb, 0.5)):
        out = tte.decrypt_decode_double(ci.get_convolution(cf, biases, 1, 1))
        assert out.shape == (1, 9, 2)
        np.testing.assert_allclose(out[0].T.reshape(2, 3, 3), expected + offset, atol=1e-9)
    strided = tte.decrypt_decode_double(ci.get_convolution(filters=cf, biases=None,
                                                           stride_rows=2, stride_cols=2))
    np.testing.assert_allclose(strided[0].T.reshape(2, 2, 2), expected[:, ::2, ::2], atol=1e-9)


def test_remap(tte, matrix):
    c = tte.encode_encrypt(shape([4, 4]), matrix)
    with pytest.raises(TypeError):
        tc.TTRemapOps()
    t = tc.TTRemapOps.get_reorder_dims_and_modify_tile_layout(c, [1, 0], tc.TTShape([4, 4]))
    np.testing.assert_allclose(tte.decrypt_decode_double(t), matrix.T)
    assert c.get_shape().get_original_sizes().tolist() == [3, 4]
    t = tc.TTRemapOps.get_reorder_dims_and_modify_tile_layout(
        ctt=c, dim_order=(1, -1, 0), new_tile_layout=tc.TTShape([2, 1, 8]), factor=2,
        always_use_permutator=True)
    np.testing.assert_allclose(tte.decrypt_decode_double(t), 2 * matrix.T.reshape(4, 1, 3))
    complete = shape([4, 4], [4, 3])
    for order, layout in (([1], tc.TTShape([4, 4])), ([1, 0], complete),
                          ([1, 0], tc.TTShape([2, 4])), ([1, 1], tc.TTShape([4, 4])),
                          ([-2, 0], tc.TTShape([4, 4]))):
        with pytest.raises(RuntimeError):
            tc.TTRemapOps.get_reorder_dims_and_modify_tile_layout(c, order, layout)
    with pytest.raises(TypeError):
        tc.TTRemapOps.get_reorder_dims_and_modify_tile_layout(c, "10", tc.TTShape([4, 4]))
    with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
        tc.TTRemapOps.get_reorder_dims_and_modify_tile_layout(
            tc.CTileTensor(c.get_tile_at([0, 0]).get_he_context()), [1, 0], tc.TTShape([4, 4]))
