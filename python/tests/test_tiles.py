"""Encoder, PTile and CTile."""
import copy
import gc

import numpy as np
import pytest

import pytilecrypt as tc
from conftest import SLOTS, DEPTH, values


def dec(enc, c):
    return enc.decrypt_decode_double(c)


@pytest.mark.parametrize("arg, expected", [
    (True, 1.0), (7, 7.0), (7.0, 7.0), (2 ** 40, 2.0 ** 40),
    (np.float64(2.5), 2.5), (np.int64(3), 3.0),
    # A float never reaches the integer overload, so nothing is truncated.
    (np.float32(2.5), 2.5),
])
def test_encode_scalars(enc, arg, expected):
    assert np.all(enc.decode_double(enc.encode(arg)) == expected)
    assert np.all(dec(enc, enc.encode_encrypt(arg)) == expected)


@pytest.mark.parametrize("arg, expected", [
    ([], [0.0, 0.0]), ([1, 2], [1.0, 2.0]), ([1, 2.5], [1.0, 2.5]),
    (np.array([1.5, 2.25]), [1.5, 2.25]), (np.array([1.5, 2.5], dtype=np.float32), [1.5, 2.5]),
    ((3, 4), [3.0, 4.0]),
])
def test_encode_lists(enc, arg, expected):
    for tile in (enc.encode(arg), enc.encrypt_tile(enc.encode(arg))):
        got = enc.decrypt_decode_tile_double(tile)
        assert got.shape == (SLOTS,) and got[:2].tolist() == expected and not got[2:].any()
    assert dec(enc, enc.encode_encrypt(arg))[:2].tolist() == expected


def test_encode_keywords_and_complex(enc):
    assert enc.decode_double(enc.encode(vals=[1, 2]))[:2].tolist() == [1.0, 2.0]
    assert enc.decode_double(enc.encode(val=[1, 2]))[:2].tolist() == [1.0, 2.0]
    assert dec(enc, enc.encode_encrypt(vals=[1, 2]))[:2].tolist() == [1.0, 2.0]
    with pytest.raises(TypeError):
        enc.encode_encrypt(val=[1, 2])
    z = enc.decrypt_decode_complex(enc.encode_encrypt([1j, 2]))
    assert z.dtype == np.complex128 and z[:2].tolist() == [1j, 2]
    assert enc.decode_complex(enc.encode(1 + 2j))[0] == 1 + 2j
    for bad in ("12", None):
        with pytest.raises(TypeError):
            enc.encode(bad)
    with pytest.raises(TypeError):
        enc.encode([1, 2], chain_index=1.0)
    with pytest.raises(RuntimeError):
        enc.encode([1.0] * (SLOTS + 1))


def test_chain_index_validation(enc, mockup):
    top = mockup.get_top_chain_index()
    assert enc.encode_encrypt(1.0).get_chain_index() == top
    assert enc.encode(1.0, chain_index=top).get_chain_index() == top
    assert enc.encode_encrypt(1.0, 1).get_chain_index() == 1
    for bad in (top + 1, -2):
        with pytest.raises(ValueError, match=f"^Illegal chain index value {bad} where max={top}$"):
            enc.encode_encrypt(1.0, bad)
        with pytest.raises(ValueError):
            enc.get_default_scale(bad)
    with pytest.raises(TypeError):
        enc.get_default_scale()


def test_decode_int_rounds_and_refuses_overflow(enc):
    c = enc.encode_encrypt([2.5, -2.5, 1.4, -7.0])
    ints = enc.decrypt_decode_int(c)
    assert ints.dtype == np.int32 and ints[:4].tolist() == [3, -3, 1, -7]
    assert enc.decode_int(enc.encode([2.5]))[0] == 3
    with pytest.raises(ValueError, match="does not fit in a 32-bit integer"):
        enc.decrypt_decode_int(enc.encode_encrypt([3e9]))
    with pytest.raises(ValueError):
        enc.decode_int(enc.encode(-3e9))
    with pytest.raises(TypeError):
        enc.decrypt_decode_int(None)


def test_encoder_settings(mockup):
    e1, e2 = tc.Encoder(mockup), tc.Encoder(mockup)
    assert e1.get_default_device() == mockup.get_default_device()
    e1.set_default_device(tc.DEVICE_GPU)
    assert e1.get_default_device() == (tc.DEVICE_GPU, 0)
    assert e2.get_default_device() == (tc.DEVICE_CPU, 0)
    e2.set_decrypt_added_noise_enabled(False)
    with pytest.raises(TypeError):
        e2.set_decrypt_added_noise_precision(val=3)


def test_error_stats_and_assert_equals(enc, capfd):
    x = values()
    c = enc.encode_encrypt(x)
    report = enc.print_error_stats(c, x)
    lines = report.split("\n")
    assert lines[0].startswith("Max diff  : expected=") and lines[1].startswith("Max diff% : expected=")
    assert lines[2].startswith("Mean diff :") and lines[3].startswith("STD diff  :")
    assert report.endswith("\n") and len(lines) == 5
    csv = enc.print_error_stats(c, x, as_csv=True)
    assert csv.count(", ") == 2 and "\n" not in csv
    with pytest.raises(ValueError):
        enc.print_error_stats(c, x[:-1])
    assert capfd.readouterr().out == ""

    assert enc.assert_equals(c, "t", np.array([], dtype=np.float64)) == 0.0
    assert enc.assert_equals(c, "t", x) <= 1e-6
    shifted = x.copy()
    shifted[3] += 0.5
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        enc.assert_equals(c, "title", shifted)
    out = capfd.readouterr().out
    assert "Error in checking diff:" in out and "title, at slot 3" in out
    assert enc.assert_equals(c, "t", shifted, 1) == pytest.approx(0.5)
    # Lists keep their fractions (they are not truncated to integers).
    half = enc.encode_encrypt([0.5, 1.5])
    assert enc.assert_equals(half, "t", [0.5, 1.5]) == 0.0
    with pytest.raises(RuntimeError):
        enc.assert_equals(half, "t", [0, 1])
    assert enc.assert_equals(enc.encode_encrypt([1, 2]), "t", np.array([1, 2], dtype=np.int32)) == 0.0
    hundred = enc.encode_encrypt(100.0)
    assert enc.assert_equals(hundred, "t", np.array([100.5]), 0.01, True) == pytest.approx(0.5)
    with pytest.raises(RuntimeError, match="^Size of expected values vector is bigger than size of cipher$"):
        enc.assert_equals(c, "t", np.zeros(SLOTS + 1))


def test_ctile_arithmetic(enc):
    x, y = values(seed=1), values(seed=2)
    a, b, p = enc.encode_encrypt(x), enc.encode_encrypt(y), enc.encode(y)
    cases = [
        ("add", b, x + y), ("add_raw", b, x + y), ("sub", b, x - y), ("sub_raw", b, x - y),
        ("multiply", b, x * y), ("multiply_raw", b, x * y),
        ("add_plain", p, x + y), ("add_plain_raw", p, x + y), ("sub_plain", p, x - y),
        ("sub_plain_raw", p, x - y), ("multiply_plain", p, x * y), ("multiply_plain_raw", p, x * y),
        ("add_tile", b, x + y), ("add_tile", p, x + y), ("sub_tile", b, x - y), ("sub_tile", p, x - y),
        ("sub_tile_raw", p, x - y), ("add_tile_raw", b, x + y),
        ("multiply_tile", b, x * y), ("multiply_tile", p, x * y), ("multiply_tile_raw", p, x * y),
    ]
    for name, other, expected in cases:
        t = tc.CTile(a)
        getattr(t, name)(other)
        assert dec(enc, t) == pytest.approx(expected), name
    assert dec(enc, b) == pytest.approx(y) and dec(enc, a) == pytest.approx(x)
    assert dec(enc, a.get_multiply(b)) == pytest.approx(x * y)
    with pytest.raises(TypeError):
        tc.CTile(a).add(p)
    with pytest.raises(TypeError):
        tc.CTile(a).add_plain(b)
    with pytest.raises(TypeError):
        tc.CTile(a).add_tile(None)


def test_ctile_scalars_and_unary(enc):
    x = values(seed=3)
    a = enc.encode_encrypt(x)
    for op, arg, expected in [
        ("add_scalar", 2, x + 2), ("add_scalar", 2.0, x + 2), ("add_scalar", 2 + 0j, x + 2),
        ("add_scalar", np.float32(0.5), x + 0.5),
        ("multiply_scalar", 3, x * 3), ("multiply_scalar", 3.0, x * 3), ("multiply_scalar", True, x),
        ("multiply_scalar", np.float32(0.5), x * 0.5), ("multiply_scalar", 2 ** 40, x * 2.0 ** 40),
        ("multiply_scalar_raw", 2, x * 2), ("multiply_scalar_raw", 2.5, x * 2.5),
    ]:
        t = tc.CTile(a)
        getattr(t, op)(arg)
        assert dec(enc, t) == pytest.approx(expected), (op, arg)
    for op, expected in [("square", x * x), ("square_raw", x * x), ("negate", -x)]:
        t = copy.copy(a)
        getattr(t, op)()
        assert dec(enc, t) == pytest.approx(expected)
    z = tc.CTile(enc.encode_encrypt([1 + 2j]))
    z.conjugate()
    assert enc.decrypt_decode_complex(z)[0] == pytest.approx(1 - 2j)
    z.multiply_imaginary_unit()
    assert enc.decrypt_decode_complex(z)[0] == pytest.approx(2 + 1j)
    z.nullify_imaginary_part()
    assert enc.decrypt_decode_complex(z)[0] == pytest.approx(2)
    assert enc.decrypt_decode_complex(z.get_conjugate())[0] == pytest.approx(2)


def test_ctile_rotations_and_sums(enc):
    x = np.arange(SLOTS, dtype=np.float64)
    a = enc.encode_encrypt(x)
    for n, expected in [(0, x), (SLOTS, x), (SLOTS + 1, np.roll(x, -1)), (-1, np.roll(x, 1))]:
        t = tc.CTile(a)
        t.rotate(n)
        assert dec(enc, t) == pytest.approx(expected)
    t = tc.CTile(a)
    t.inner_sum()
    assert dec(enc, t) == pytest.approx(np.full(SLOTS, x.sum()))
    t = tc.CTile(a)
    t.inner_sum(1, 4)
    assert dec(enc, t) == pytest.approx(sum(np.roll(x, -k) for k in range(4)))
    t = tc.CTile(a)
    t.inner_sum(1, 4, True)
    assert dec(enc, t) == pytest.approx(sum(np.roll(x, k) for k in range(4)))
    t = tc.CTile(a)
    with pytest.raises(ValueError, match="^Rotation offsets should be positive.$"):
        t.inner_sum(0, 4)
    assert dec(enc, t) == pytest.approx(x)
    for n in (0, 1, 3, 5):
        l2r, r2l = tc.CTile(a), tc.CTile(a)
        l2r.sum_exp_by_squaring_left_to_right(n)
        r2l.sum_exp_by_squaring_right_to_left(n)
        expected = x if n <= 1 else sum(np.roll(x, -k) for k in range(n))
        assert dec(enc, l2r) == pytest.approx(expected) and dec(enc, r2l) == pytest.approx(expected)
    t = tc.CTile(a)
    t.clear_last_n_slots(3)
    assert dec(enc, t) == pytest.approx(np.where(np.arange(SLOTS) < SLOTS - 3, x, 0))
    for bad in (-1, SLOTS + 1):
        with pytest.raises(ValueError, match=rf"^The number of slots to clear must be in the range \[0, {SLOTS}\], "
                           rf"while the given number is {bad}$"):
            t.clear_last_n_slots(bad)
    with pytest.raises(TypeError):
        t.clear_last_n_slots(n=1)
    with pytest.raises(TypeError):
        t.rotate(1.0)


def test_ctile_chain_index_scale_and_device(enc, mockup):
    a = enc.encode_encrypt(1.0)
    b = enc.encode_encrypt(2.0, chain_index=1)
    top = mockup.get_top_chain_index()
    a.add(b)
    assert a.get_chain_index() == 1 and b.get_chain_index() == 1
    c = enc.encode_encrypt(1.0)
    b.add(c)
    assert c.get_chain_index() == top
    c.reduce_chain_index()
    c.set_chain_index(1)
    assert c.get_chain_index() == 1
    assert a.get_current_device() == (tc.DEVICE_CPU, 0)
    a.to_device(tc.DEVICE_CPU)
    assert not a.is_empty() and tc.CTile(mockup).is_empty()
    assert isinstance(a.get_estimated_memory_usage_bytes(), int)
    with pytest.raises(RuntimeError, match="^getSize operation not implemented for this class of ciphertext$"):
        a.get_size()
    with pytest.raises(RuntimeError, match="^This HE context does not support bootstrap$"):
        a.bootstrap()
    with pytest.raises(TypeError):
        a.to_device(None)
    p = enc.encode(1.0)
    assert p.get_current_device() == (tc.DEVICE_CPU, 0)
    p.to_device(tc.DEVICE_CPU)
    assert isinstance(p.get_scale(), float) and p.slot_count() == SLOTS
    with pytest.raises(RuntimeError, match="^not implemented$"):
        p.is_all_zeroes()


def test_assert_correct_scale(seal):
    enc = tc.Encoder(seal)
    c = enc.encode_encrypt(1.0)
    c.assert_correct_scale()
    with pytest.raises(RuntimeError, match="^ERROR: check, wrong scale: actual="):
        c.assert_correct_scale("check", target_scale=0)
    accurate = seal.get_accurate_scale(c.get_chain_index())
    c.set_scale(accurate * (1 + 1e-15))
    c.assert_correct_scale(fix=False)
    assert c.get_scale() != accurate
    c.assert_correct_scale()
    assert c.get_scale() == accurate


def test_copies_are_independent(enc):
    a = enc.encode_encrypt([1.0])
    for copied in (tc.CTile(a), copy.copy(a), copy.deepcopy(a), enc.encrypt_tile(a)):
        assert type(copied) is tc.CTile and copied is not a
        copied.add_scalar(1.0)
        assert dec(enc, a)[0] == 1.0 and dec(enc, copied)[0] == 2.0
    with pytest.raises(TypeError):
        a.__deepcopy__([])
    with pytest.raises(TypeError):
        tc.CTile()
    p = enc.encode(1.0)
    for copied in (tc.PTile(p), copy.copy(p), copy.deepcopy(p)):
        assert type(copied) is tc.PTile
        copied.reduce_chain_index()
        assert copied.get_chain_index() == p.get_chain_index() - 1
    with pytest.raises(TypeError):
        tc.PTile(a)


def test_tiles_keep_their_context_alive():
    he = tc.MockupContext()
    he.init(tc.HeConfigRequirement.insecure(SLOTS, DEPTH))
    enc = tc.Encoder(he)
    c = enc.encode_encrypt([1.0, 2.0])
    p = enc.encode([3.0])
    copied = tc.CTile(c)
    empty = tc.CTile(he)
    assert c.get_he_context() is he
    del he, enc
    gc.collect()
    c.multiply(copied)
    c.add_plain(p)
    assert isinstance(c.get_he_context(), tc.MockupContext)
    assert tc.Encoder(c.get_he_context()).decrypt_decode_double(c)[:2].tolist() == [4.0, 4.0]
    assert empty.get_he_context() is c.get_he_context()
    # An encoder alone keeps its context alive too.
    enc2 = tc.Encoder(tc.load_he_context(c.get_he_context().save_to_buffer()))
    gc.collect()
    assert enc2.encode(1.0).slot_count() == SLOTS



def test_ctile_on_seal(seal):
    enc = tc.Encoder(seal)
    x, y = values(seal.slot_count(), seed=7), values(seal.slot_count(), seed=8)
    a, b = enc.encode_encrypt(x), enc.encode_encrypt(y)
    t = tc.CTile(a)
    t.multiply_raw(b)
    t.relinearize()
    t.rescale()
    assert t.get_chain_index() == a.get_chain_index() - 1
    assert dec(enc, t) == pytest.approx(x * y, abs=1e-4)
    t.add_plain(enc.encode(y))  # the plaintext is brought to the tile's chain index
    assert dec(enc, t) == pytest.approx(x * y + y, abs=1e-4)
    t = tc.CTile(a)
    t.rotate(3)
    assert dec(enc, t) == pytest.approx(np.roll(x, -3), abs=1e-4)
    t = tc.CTile(a)
    t.multiply_by_changing_scale(2.0)
    assert dec(enc, t) == pytest.approx(2 * x, abs=1e-4)
    assert enc.get_default_scale(-1) > 1


def test_bootstrap_on_seal_restores_the_chain_index():
    # Bootstrappable SEAL_CKKS at a small insecure ring and depth 18 (primes
    # of 50 bits after one of 60): a ciphertext at chain index 0 comes back
    # at the target chain index, 2 (the top minus what bootstrapping
    # consumes), its values within the sine approximation's error.
    req = tc.HeConfigRequirement.insecure(256, 18, 50, 10)
    req.bootstrappable = True
    he = tc.SealCkksContext()
    he.init(req)
    enc = tc.Encoder(he)
    v = values(256, seed=5) / 2
    c = enc.encode_encrypt(v, 0)
    c.bootstrap()
    assert c.get_chain_index() == 2
    np.testing.assert_allclose(dec(enc, c), v, atol=1e-2)
