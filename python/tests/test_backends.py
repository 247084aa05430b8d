"""The HEaaN, PALISADE and HElib contexts from Python."""
import os

import numpy as np
import pytest

import pytilecrypt as tc

ALL_ONES = 2 ** 64 - 1


def small_req():
    return tc.HeConfigRequirement.insecure(1024, 2, 40, 10)


@pytest.fixture(scope="module")
def heaan():
    he = tc.HeaanContext()
    he.init(small_req())
    return he


@pytest.fixture(scope="module")
def palisade():
    he = tc.PalisadeCkksContext()
    he.init(small_req())
    return he


@pytest.fixture(scope="module")
def lattigo():
    he = tc.LattigoContext()
    he.init(small_req())
    return he


@pytest.fixture(scope="module")
def helib_bgv():
    return tc.HelibContext.create(tc.HelibPreset.HELIB_NOT_SECURE_BGV_24)


def tile_program(he):
    """Adds, multiplies and rotates two encrypted vectors; returns the result
    with numpy's."""
    enc = tc.Encoder(he)
    n = he.slot_count()
    rng = np.random.default_rng(5)
    a, b = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    ca, cb = enc.encode_encrypt(a), enc.encode_encrypt(b)
    ca.add(cb)
    ca.multiply(cb)
    ca.rotate(3)
    return enc.decrypt_decode_double(ca), np.roll((a + b) * b, -3)


@pytest.mark.parametrize("name, code", [("heaan", "HEaaN_CKKS"), ("palisade", "PALISADE_CKKS"),
                                        ("lattigo", "Lattigo_CKKS")])
def test_requirement_contexts(request, name, code):
    he = request.getfixturevalue(name)
    cls = type(he)
    fresh = cls()
    assert isinstance(fresh, tc.HeContext) and not fresh.has_secret_key()
    with pytest.raises(RuntimeError, match="not been initialized"):
        fresh.save_to_buffer()
    with pytest.raises((RuntimeError, ValueError)):
        cls().init(tc.HeConfigRequirement(1024, 40, 50, 40))
    assert type(tc.HeContext.create(code, small_req())) is cls
    loaded = tc.load_he_context(he.save_to_buffer())
    assert type(loaded) is cls and not loaded.has_secret_key()
    got, want = tile_program(he)
    np.testing.assert_allclose(got, want, atol=1e-3)


def test_infeasible_messages():
    with pytest.raises(RuntimeError, match="^Given configuration requirement is not feasible"):
        tc.HeaanContext().init(tc.HeConfigRequirement(1024, 40, 50, 40))
    with pytest.raises(RuntimeError, match="^Lattigo does not support the requested requirements."):
        tc.LattigoContext().init(tc.HeConfigRequirement(1024, 40, 50, 40))


def test_heaan_key_directories(heaan, tmp_path):
    assert heaan.get_parameter_preset_str() == "CUSTOM"
    d = str(tmp_path / "keys")
    heaan.save_secret_key_to_dir(d)
    path = os.path.join(d, "secretkey.bin")
    first = open(path, "rb").read()
    assert os.stat(path).st_mode & 0o777 == 0o600
    heaan.save_secret_key_to_dir(d + "/")  # the same file, written again
    assert open(path, "rb").read() == first and os.stat(path).st_mode & 0o777 == 0o600
    heaan.save_public_keys_to_dir(d.encode())
    assert len(os.listdir(d)) > 1
    with pytest.raises(TypeError):
        heaan.save_public_keys_to_dir(dir=d)
    with pytest.raises(RuntimeError):
        heaan.save_secret_key_to_dir(str(tmp_path / "missing" / "keys"))
    public_only = tc.load_he_context(heaan.save_to_buffer())
    for save in (public_only.save_public_keys_to_dir, public_only.save_secret_key_to_dir):
        with pytest.raises(RuntimeError, match="This context has no secret key"):
            save(str(tmp_path / "other"))


def test_helib_config():
    c = tc.HelibConfig()
    assert (c.m, c.r, c.L, c.p, c.c, c.enable_conjugate) == (0, 0, 0, ALL_ONES, 2, False)
    assert c.save_to_buffer() == bytes(24) + (2).to_bytes(8, "little")
    presets = {
        tc.HelibPreset.HELIB_NOT_SECURE_CKKS_512_FAST: (2048, 52, 1024, ALL_ONES, 2),
        tc.HelibPreset.HELIB_CKKS_8192: (32768, 40, 200, ALL_ONES, 2),
        tc.HelibPreset.HELIB_CKKS_16384: (65536, 50, 700, ALL_ONES, 2),
        tc.HelibPreset.HELIB_CKKS_32768: (131072, 50, 700, ALL_ONES, 2),
        tc.HelibPreset.HELIB_NOT_SECURE_BGV_24: (32109, 1, 500, 4999, 2),
    }
    for preset, fields in presets.items():
        c.enable_conjugate = True
        c.init_preset(preset)
        assert (c.m, c.r, c.L, c.p, c.c) == fields and c.enable_conjugate
    buf = c.save_to_buffer()
    assert [int.from_bytes(buf[i:i + 8], "little") for i in range(0, 32, 8)] == [32109, 1, 500, 2]

    other = tc.HelibConfig()
    other.p, other.enable_conjugate = 17, True
    other.load_from_buffer(buf + b"ignored")
    assert (other.m, other.r, other.L, other.c, other.p, other.enable_conjugate) == \
        (32109, 1, 500, 2, 17, True)
    for short in (b"", buf[:12], buf[:31]):
        with pytest.raises(ValueError, match="32 bytes"):
            other.load_from_buffer(short)
        assert (other.m, other.r) == (32109, 1)
    with pytest.raises(TypeError):
        other.load_from_buffer(bytearray(buf))
    with pytest.raises(TypeError):
        other.m = -1

    c.r = 7
    with pytest.raises(ValueError, match="Unknown preset"):
        c.init_preset(tc.HelibPreset(9))
    assert (c.m, c.r, c.L, c.p, c.c) == (0, 7, 0, ALL_ONES, 2)


def test_helib_contexts(helib_bgv):
    assert type(helib_bgv) is tc.HelibBgvContext
    assert isinstance(helib_bgv, tc.HelibContext) and isinstance(helib_bgv, tc.HeContext)
    with pytest.raises(TypeError, match="No constructor defined"):
        tc.HelibContext()
    assert type(tc.load_he_context(helib_bgv.save_to_buffer())) is tc.HelibBgvContext

    # Small insecure rings keep the two init forms fast.
    conf = tc.HelibConfig()
    conf.m, conf.r, conf.L, conf.p = 255, 1, 200, 4999
    by_conf, by_params = tc.HelibBgvContext(), tc.HelibBgvContext()
    by_conf.init(conf)
    by_params.init(4999, 1023, 1, 200)
    assert (by_conf.slot_count(), by_params.slot_count()) == (64, 120)
    for he in (by_conf, by_params):
        enc = tc.Encoder(he)
        a = enc.encode_encrypt([4000, 3, 7])
        a.multiply(enc.encode_encrypt([2, 4998, 714]))
        assert enc.decrypt_decode_int(a)[:3].tolist() == [3001, 4996, 4998]


def test_helib_ckks():
    he = tc.HelibContext.create(tc.HelibPreset.HELIB_NOT_SECURE_CKKS_512_FAST)
    assert type(he) is tc.HelibCkksContext and isinstance(he, tc.HelibContext)
    assert type(tc.load_he_context(he.save_to_buffer())) is tc.HelibCkksContext
    got, want = tile_program(he)
    np.testing.assert_allclose(got, want, atol=1e-3)

    fresh = tc.HelibCkksContext()
    assert not fresh.get_enable_conjugate()
    bgv = tc.HelibConfig()
    bgv.init_preset(tc.HelibPreset.HELIB_NOT_SECURE_BGV_24)
    with pytest.raises(RuntimeError, match="p must be set to -1 in CKKS"):
        fresh.init(bgv)
    fresh.init(2048, 52, 1024)  # c = 2 and conjugation keys by default
    assert fresh.get_enable_conjugate()
    by_conf = tc.HelibCkksContext()
    conf = tc.HelibConfig()
    conf.init_preset(tc.HelibPreset.HELIB_NOT_SECURE_CKKS_512_FAST)
    by_conf.init(conf)
    assert not by_conf.get_enable_conjugate() and by_conf.slot_count() == 512


@pytest.mark.parametrize("n, ok", [(1, True), (4, True), (0, False), (-1, False)])
def test_ntl_threads(n, ok):
    if ok:
        tc.HelibContext.set_ntl_num_threads(n)
    else:
        with pytest.raises(ValueError):
            tc.HelibContext.set_ntl_num_threads(n)
    with pytest.raises(TypeError):
        tc.HelibContext.set_ntl_num_threads(n=2)
    tc.HelibContext.set_ntl_num_threads(1)
