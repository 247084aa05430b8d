"""FunctionEvaluator, TTFunctionEvaluator, NativeFunctionEvaluator and
CTileVector, NumberConfig and Padding2d."""
import copy
import gc

import numpy as np
import pytest

import pytilecrypt as tc
from pytilecrypt import _pytilecrypt_cppwrappers as native
from conftest import SLOTS


@pytest.fixture
def deep():
    """A mockup context deep enough for the sign approximations."""
    he = tc.MockupContext()
    he.init(tc.HeConfigRequirement.insecure(SLOTS, 24))
    return he


def first(enc, tile, n=4):
    return enc.decrypt_decode_double(tile)[:n]


def test_enums():
    assert tc.EvalType(2) == tc.EvalType.MIN_DEPTH == 2
    assert int(tc.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL) == 2
    assert tc.EvalType.PATERSONSTOCKMAYER.value == 0
    assert not hasattr(native, "MIN_DEPTH") and not hasattr(native, "SIGMOID_DEGREE_3_POLYNOMIAL")
    assert tc.EvalType.MIN_DEPTH != None  # noqa: E711


def test_function_evaluator(deep):
    enc = tc.Encoder(deep)
    fe = tc.FunctionEvaluator(deep)
    c = enc.encode_encrypt([0.5, -0.25, 0.0, 0.75])
    np.testing.assert_allclose(first(enc, fe.sign(c, 2, 2)), [1, -1, 0, 1], atol=1e-2)
    np.testing.assert_allclose(first(enc, fe.sign(c, 2, 2, 1.0, True)), [1, 0, 0.5, 1], atol=1e-2)
    np.testing.assert_allclose(first(enc, fe.sign(c, 2, 2, max_abs_val=2)),
                               first(enc, fe.sign(c, 2, 2, 2.0, False)))
    b = enc.encode([0.0, 0.0, 0.0, 1.0])
    cmp = fe.compare(c, b, 2, 2, 2)
    np.testing.assert_allclose(first(enc, cmp), [1, 0, 0.5, 0], atol=1e-2)
    np.testing.assert_allclose(first(enc, c), [0.5, -0.25, 0.0, 0.75])
    assert fe.compareInPlace(c, enc.encode_encrypt([0.0] * 4), 2, 2, 2) is None
    np.testing.assert_allclose(first(enc, c), [1, 0, 0.5, 1], atol=1e-2)
    for g, f in [(-1, 1), (0, 0)]:
        with pytest.raises(ValueError, match="^FunctionEvaluator::signInPlace - given gRep and "
                           "fRep are invalid.$"):
            fe.sign(c, g, f)
    for bound in (0, -1):
        with pytest.raises(ValueError, match="must be a positive number"):
            fe.compare(c, b, 1, 1, bound)

    x = enc.encode_encrypt([0.5, 1.0, 2.0, 3.0])
    np.testing.assert_allclose(first(enc, fe.inverse_positive(x, 0.25, 4)),
                               [2, 1, 0.5, 1 / 3], rtol=1e-2)
    for lo, hi in [(4, 1), (-1, 4), (0, 0)]:
        with pytest.raises(ValueError, match="^FunctionEvaluator::inversePositive\\(\\) failed: "):
            fe.inverse_positive(x, lo, hi)
    np.testing.assert_allclose(first(enc, x), [0.5, 1, 2, 3])

    hot = fe.one_hot(enc.encode_encrypt([1.0, 2.0, 3.0, 1.0]), [1.0, 2.0, 3.0])
    assert isinstance(hot, tc.CTileVector) and len(hot) == 3
    np.testing.assert_allclose(first(enc, hot[0]), [1, 0, 0, 1], atol=1e-6)
    np.testing.assert_allclose(first(enc, hot[2]), [0, 0, 1, 0], atol=1e-6)


def test_tt_function_evaluator(deep):
    tte = tc.TTEncoder(deep)
    fe = tc.TTFunctionEvaluator(deep)
    vals = np.array([[0.5, -0.5, 0.25], [0.0, 0.75, -0.25]])
    s = tc.TTShape([4, 4])

    def enc():
        return tte.encode_encrypt(s, vals)

    def dec(t):
        return tte.decrypt_decode_double(t)

    for coefs in (np.array([2.0, 3.0]), [2.0, 3.0]):
        t = enc()
        assert fe.poly_eval_in_place(t, coefs) is None
        np.testing.assert_allclose(dec(t), 2 + 3 * vals)
    t = enc()
    fe.poly_eval_in_place(t, [1.0, 0.0, 1.0], tc.EvalType.PATERSONSTOCKMAYER)
    np.testing.assert_allclose(dec(t), 1 + vals ** 2)
    with pytest.raises(IndexError):
        fe.poly_eval_in_place(enc(), [])
    coef_tiles = tc.CTileVector([tc.Encoder(deep).encode_encrypt(float(v)) for v in (1, 2)])
    t = enc()
    fe.poly_eval_in_place(t, coef_tiles)
    np.testing.assert_allclose(dec(t), 1 + 2 * vals)
    t = enc()
    fe.poly_eval_in_place(t, coef_tiles, normalized=True)
    np.testing.assert_allclose(dec(t), 1 + 2 * vals + vals ** 2)
    with pytest.raises(ValueError):
        fe.poly_eval_in_place(enc(), tc.CTileVector())

    t = enc()
    fe.pow_in_place(t, 1)
    np.testing.assert_allclose(dec(t), vals)
    fe.pow_in_place(t, 3)
    np.testing.assert_allclose(dec(t), vals ** 3)
    with pytest.raises(RuntimeError, match="^degree must be >= 0$"):
        fe.pow_in_place(t, -1)
    t = enc()
    fe.sigmoid_in_place(t, tc.SigmoidType.SIGMOID_DEGREE_9_POLYNOMIAL)
    np.testing.assert_allclose(dec(t), 1 / (1 + np.exp(-vals)), atol=2e-2)
    with pytest.raises(TypeError):
        fe.sigmoid_in_place(enc())

    t = enc()
    fe.sign_in_place(t, 2, 2)
    np.testing.assert_allclose(dec(t), np.sign(vals), atol=1e-2)
    t = tte.encode_encrypt(s, vals * 4)
    fe.sign_in_place(t, gRep=2, fRep=2, max_abs_val=4, binary_res=True)
    np.testing.assert_allclose(dec(t), (np.sign(vals) + 1) / 2, atol=1e-2)
    same = fe.compare(enc(), enc(), 2, 2, 1)
    np.testing.assert_allclose(dec(same), np.full(vals.shape, 0.5), atol=1e-6)
    np.testing.assert_allclose(dec(fe.compare(enc(), tte.encode(s, np.zeros(vals.shape)), 2, 2, 1)),
                               (np.sign(vals) + 1) / 2, atol=1e-2)
    # A bound of zero is refused before any tile changes.
    t = enc()
    for call in (lambda: fe.sign_in_place(t, 1, 1, 0), lambda: fe.compare(t, t, 1, 1, 0)):
        with pytest.raises(ValueError, match="must be a positive number"):
            call()
    np.testing.assert_allclose(dec(t), vals)
    assert not t.get_shape().contains_unknown_unused_slots()

    x = tte.encode_encrypt(s, np.array([[0.5, 1.0], [2.0, 3.0]]))
    inv = fe.inverse_positive(x, 0.25, 4)
    np.testing.assert_allclose(dec(inv), 1 / np.array([[0.5, 1.0], [2.0, 3.0]]), rtol=1e-2)
    with pytest.raises(ValueError, match="^FunctionEvaluator::inversePositive\\(\\) failed: "):
        fe.inverse_positive(x, 10, 1)
    np.testing.assert_allclose(dec(x), [[0.5, 1.0], [2.0, 3.0]])
    with pytest.raises(RuntimeError, match="^This tile tensor has not been packed$"):
        fe.pow_in_place(tc.CTileTensor(deep), 2)


def test_ctile_vector(mockup, enc):
    v = tc.CTileVector()
    assert len(v) == 0 and not v and repr(v) == "CTileVector[]"
    a, b = enc.encode_encrypt([1.0]), enc.encode_encrypt([2.0])
    v.append(a)
    assert v and repr(v).startswith("CTileVector[CTile") and repr(v).endswith("]")
    item = v[0]
    item.add_scalar(10)
    assert first(enc, v[0], 1)[0] == 11 and first(enc, a, 1)[0] == 1
    v.extend([b, b])
    v.extend(tc.CTileVector([a]))
    v.insert(-1, b)
    v[1] = a
    assert [first(enc, t, 1)[0] for t in v] == [11, 1, 2, 2, 1]
    sliced = v[1:3]
    sliced[0].add_scalar(5)
    assert first(enc, v[1], 1)[0] == 1 and len(sliced) == 2
    v[0:2] = tc.CTileVector([b, b])
    with pytest.raises(RuntimeError, match="^Left and right hand size of slice assignment"):
        v[0:2] = tc.CTileVector([b])
    assert first(enc, v.pop(), 1)[0] == 1 and first(enc, v.pop(0), 1)[0] == 2
    del v[0]
    del v[0:1]
    assert len(v) == 1
    for bad in (lambda: v[5], lambda: v.pop(3), lambda: v.insert(5, a),
                lambda: v.__delitem__(-3)):
        with pytest.raises(IndexError):
            bad()
    with pytest.raises(TypeError):
        v.append([1.0])


def test_ctile_vector_items_are_views(mockup, enc):
    v = tc.CTileVector([enc.encode_encrypt([float(i)]) for i in range(3)])
    last = v[-1]
    items = list(iter(v))
    for _ in range(50):  # grows and moves the storage
        v.append(v[0])
    last.add_scalar(100)
    assert first(enc, v[2], 1)[0] == 102 and first(enc, items[2], 1)[0] == 102
    del v[0]
    assert first(enc, last, 1)[0] == 0  # the item now at index 2
    v.clear()
    with pytest.raises(IndexError, match="no longer exists"):
        last.get_chain_index()
    v.append(enc.encode_encrypt([7.0]))
    item = v[0]
    del v
    gc.collect()
    assert first(enc, item, 1)[0] == 7


def test_native_function_evaluator(mockup, enc):
    fe = tc.NativeFunctionEvaluator(mockup)
    with pytest.raises(ValueError, match="^Empty multiplicands vector$"):
        fe.total_product(tc.CTileVector(), mockup)
    v = tc.CTileVector([enc.encode_encrypt([2.0])])
    with pytest.raises(RuntimeError, match="^not implemented$"):
        fe.total_product(v, mockup)
    with pytest.raises(RuntimeError, match="^not implemented$"):
        fe.power_in_place(v[0], 2)
    with pytest.raises(TypeError):
        fe.total_product([enc.encode_encrypt([2.0])], mockup)


def test_number_config():
    assert not hasattr(native, "SIZE_8_BIT") and not hasattr(native, "UNSIGNED")
    tc.NumberConfig.bit()
    tc.NumberConfig.integer(tc.NumberSize.SIZE_8_BIT, tc.NumberSigned.UNSIGNED)
    with pytest.raises(RuntimeError, match="^A single bit cannot represent an integer$"):
        tc.NumberConfig.integer(tc.NumberSize.SIZE_1_BIT, tc.NumberSigned.SIGNED)
    fixed = tc.NumberConfig.fixed_point(tc.NumberSize.SIZE_8_BIT, tc.NumberSigned.SIGNED, 7)
    with pytest.raises(RuntimeError, match="^A fixed point fraction with 7 magnitude bits "
                       "cannot contain 8 fractional part bits$"):
        tc.NumberConfig.fixed_point(tc.NumberSize.SIZE_8_BIT, tc.NumberSigned.SIGNED, 8)
    tc.NumberConfig.fixed_point(size=tc.NumberSize.SIZE_8_BIT, sign=tc.NumberSigned.UNSIGNED,
                                fractional_part_bits=8)
    with pytest.raises(TypeError):
        tc.NumberConfig.fixed_point(tc.NumberSize.SIZE_8_BIT, tc.NumberSigned.SIGNED, -1)
    with pytest.raises(TypeError):
        tc.NumberConfig.integer(1, tc.NumberSigned.SIGNED)
    with pytest.raises(RuntimeError, match="^Floating point is supported for 16 or 32 bits only$"):
        tc.NumberConfig.floating_point(tc.NumberSize.SIZE_8_BIT)
    tc.NumberConfig.floating_point(tc.NumberSize.SIZE_16_BIT)
    loaded = tc.NumberConfig()
    loaded.load_from_buffer(fixed.save_to_buffer())
    assert loaded.save_to_buffer() == fixed.save_to_buffer()
    assert isinstance(fixed, tc.SaveableBasic)


def test_padding():
    p = tc.Padding2d()
    assert (p.left, p.right, p.up, p.down) == (0, 0, 0, 0) and p.all_zero()
    p.set(1, 0, 0, 0)
    assert not p.all_zero()
    p = tc.Padding2d(left=1, down=0, up=2, right=3)
    assert (p.get_max_left_right(), p.get_max_up_down()) == (3, 2)
    p = tc.Padding2d(-1, 0, 0, 0)
    assert p.left == -1 and not p.all_zero() and p.get_max_left_right() == 0
    assert repr(tc.Padding2d(1, 2, 3, 4)) == "Padding-2d(left=1, right=2, up=3, down=4)"
    assert tc.Padding2d(1, 2, 3, 4).to_string(tc.VERBOSITY_NONE) == ""
    assert not hasattr(p, "save_to_buffer") and isinstance(p, tc.Printable)
    with pytest.raises(TypeError):
        p.left = 1.5
    with pytest.raises(TypeError):
        tc.Padding2d(2 ** 31, 0, 0, 0)
