"""Contexts: creation, queries, devices, saving and loading, loaders."""
import os
import stat

import numpy as np
import pytest

import pytilecrypt as tc
from conftest import SLOTS, DEPTH


def test_mockup_init(mockup):
    assert mockup.has_secret_key() and mockup.get_security_level() == 0
    assert mockup.slot_count() == SLOTS and mockup.get_top_chain_index() == DEPTH
    assert isinstance(mockup, tc.HeContext)
    with pytest.raises(RuntimeError, match="^HE context has already been initialized$"):
        mockup.init(tc.HeConfigRequirement.insecure(SLOTS, DEPTH))
    fresh = tc.MockupContext()
    with pytest.raises(RuntimeError, match="^Given configuration requirement is not feasible$"):
        fresh.init(tc.HeConfigRequirement(SLOTS, DEPTH, 40, 10))
    with pytest.raises(TypeError):
        fresh.init(None)
    with pytest.raises(RuntimeError):
        fresh.init_for_generic_packing()
    with pytest.raises(RuntimeError, match="^HE context has not been initialized yet$"):
        fresh.save_to_buffer()
    bad = tc.HeConfigRequirement.insecure(SLOTS, DEPTH)
    bad.public_functions.set_rotation_steps([1])
    with pytest.raises(ValueError, match="Invalid PublicFunctions"):
        fresh.init(bad)


def test_create_and_registry(mockup):
    assert tc.HeContext.is_registered_context("Mockup_Mockup")
    assert tc.HeContext.is_registered_context("SEAL_CKKS")
    assert not tc.HeContext.is_registered_context("")
    he = tc.HeContext.create(["NoSuch_Thing", "Mockup_Mockup"])
    assert type(he) is tc.MockupContext and he.print_signature().endswith("(not initialized)\n")
    he.init(tc.HeConfigRequirement.insecure(8, 1))
    assert he.slot_count() == 8
    with pytest.raises(ValueError, match="^No suitable HE context found$"):
        tc.HeContext.create([])
    with pytest.raises(RuntimeError, match="^No registered HE context under the name Foo_Bar$"):
        tc.HeContext.create("Foo_Bar", tc.HeConfigRequirement.insecure(8, 1))
    seal = tc.HeContext.create("SEAL_CKKS", tc.HeConfigRequirement(4096, 2, 40, 20))
    assert type(seal) is tc.SealCkksContext and seal.slot_count() == 4096
    assert (seal.get_library_name(), seal.get_scheme_name()) == ("SEAL", "CKKS")
    assert type(mockup.clone()) is tc.MockupContext


def test_queries_return_copies(mockup):
    traits = mockup.get_traits()
    assert traits.supports_bootstrap_utils and traits.supports_explicit_chain_indices
    traits.supports_gpu = not traits.supports_gpu
    assert mockup.get_traits().supports_gpu != traits.supports_gpu
    traits.arithmetic_modulus = 2 ** 64 - 1
    assert traits.arithmetic_modulus == 2 ** 64 - 1
    with pytest.raises(TypeError):
        traits.arithmetic_modulus = -1
    req = mockup.get_he_config_requirement()
    req.num_slots = 4
    pf = mockup.get_public_functions()
    pf.encrypt = False
    assert mockup.get_he_config_requirement().num_slots == SLOTS
    assert mockup.get_public_functions().encrypt
    assert "context. Context id=" in mockup.print_signature()


def test_devices_and_scale(mockup, seal):
    assert mockup.get_default_device() == (tc.DEVICE_CPU, 0)
    assert seal.get_num_devices_of_type(tc.DEVICE_CPU) == 1
    assert seal.get_num_devices_of_type(tc.DEVICE_GPU) == 0
    assert mockup.get_num_devices_of_type(tc.DEVICE_GPU) == 1
    # A refused setting leaves the context as it was.
    with pytest.raises(RuntimeError, match="Hybrid utilization"):
        mockup.set_default_device(tc.DeviceType.DEVICE_GPU, 0, True)
    assert mockup.get_default_device() == (tc.DEVICE_CPU, 0)
    assert not mockup.get_hybrid_device_utilization()
    mockup.set_default_device(tc.DEVICE_CPU, 0, True)
    assert mockup.get_hybrid_device_utilization()
    with pytest.raises(TypeError):
        mockup.set_default_device(None)
    mockup.set_default_scale(2)
    assert mockup.get_default_scale() == 2.0
    with pytest.raises(RuntimeError, match="^This HeContext does not support bootstrapping.$"):
        mockup.set_automatic_bootstrapping(True)
    mockup.set_automatic_bootstrapping(False)
    assert not mockup.get_automatic_bootstrapping()


def test_modulus_chain(seal):
    chain = seal.get_modulus_chain()
    assert chain.dtype == np.uint64 and chain.size == seal.get_top_chain_index() + 2
    assert seal.get_use_accurate_scaling()
    assert seal.get_accurate_scale(0) > 0


def test_seal_context_settings():
    he = tc.SealCkksContext()
    with pytest.raises(RuntimeError, match="^This context has not been initialized$"):
        he.get_accurate_scale(0)
    he.set_use_accurate_scaling(False)
    assert not he.get_use_accurate_scaling()
    he.init(tc.HeConfigRequirement.insecure(512, 1, 30, 10))
    with pytest.raises(RuntimeError, match="^Accurate scaling is not enabled$"):
        he.get_accurate_scale(0)
    with pytest.raises(RuntimeError, match="^This context is already initialized$"):
        he.set_use_accurate_scaling(True)
    assert not he.get_use_accurate_scaling()
    with pytest.raises(RuntimeError, match="^Given configuration requirement is not feasible$"):
        tc.SealCkksContext().init(tc.HeConfigRequirement(1024, 2, 30, 10))
    with pytest.raises(RuntimeError, match="^Security level above 256 not supported$"):
        tc.SealCkksContext().init(tc.HeConfigRequirement(4096, 2, 40, 20, 300))


def test_save_and_load_context(mockup, seal, tmp_path):
    buf = mockup.save_to_buffer()
    path = str(tmp_path / "ctx.bin")
    assert mockup.save_to_file(path) == len(buf)
    with open(path, "rb") as f:
        assert f.read() == buf
    clone = mockup.clone()
    assert clone.load_from_file(path) == len(buf)
    assert clone.get_context_id() == mockup.get_context_id() and clone.slot_count() == SLOTS
    loaded = tc.load_he_context(buf)
    assert type(loaded) is tc.MockupContext and loaded.get_context_id() == mockup.get_context_id()
    assert type(tc.load_he_context_from_file(path)) is tc.MockupContext
    # Failed loads leave the target as it was.
    other = tc.MockupContext()
    other.init(tc.HeConfigRequirement.insecure(8, 1))
    before = other.get_context_id()
    with pytest.raises(RuntimeError, match="^HE context has already been initialized$"):
        other.load_from_buffer(buf)
    assert other.get_context_id() == before and other.slot_count() == 8
    with pytest.raises(RuntimeError, match="^Context for Mockup_Mockup trying to read a context for SEAL_CKKS$"):
        mockup.clone().load_from_buffer(seal.save_to_buffer())
    target = seal.clone()
    target.set_min_loaded_security_level(0)  # the test context is insecure
    whole = seal.save_to_buffer()
    (tmp_path / "cut.bin").write_bytes(whole[: len(whole) // 2])
    with pytest.raises(RuntimeError):
        target.load_from_buffer(whole[: len(whole) // 2])
    with pytest.raises(RuntimeError):
        target.load_from_file(str(tmp_path / "cut.bin"))
    with pytest.raises(RuntimeError, match="^HE context has not been initialized yet$"):
        target.save_to_buffer()
    target.load_from_buffer(whole)
    assert target.save_to_buffer() == whole
    with pytest.raises(TypeError):
        mockup.clone().load_from_buffer(bytearray(buf))
    with pytest.raises(TypeError):
        mockup.clone().load_from_buffer(buf.decode("latin-1"))


def test_save_validates_before_touching_the_file(mockup, seal, tmp_path):
    path = tmp_path / "keep.bin"
    path.write_bytes(b"precious")
    with pytest.raises(RuntimeError, match="^HE context has not been initialized yet$"):
        mockup.clone().save_to_file(str(path))
    pf = seal.get_public_functions()
    pf.rotate = tc.RotationSetType.CUSTOM_ROTATIONS
    pf.set_rotation_steps([3])
    with pytest.raises(ValueError):
        seal.save_to_buffer(pf)
    with pytest.raises(ValueError):
        seal.save_to_file(str(path), pf)
    assert path.read_bytes() == b"precious"
    small = tc.PublicFunctions()
    small.clear()
    small.encrypt = True
    assert len(seal.save_to_buffer(small)) < len(seal.save_to_buffer())
    assert seal.save_to_file(str(path), small) == len(seal.save_to_buffer(small))


def test_loader_errors(mockup, enc, tmp_path):
    with pytest.raises(RuntimeError):
        tc.load_he_context(bytes(16))
    tile_bytes = enc.encode_encrypt(1.0).save_to_buffer()
    with pytest.raises(RuntimeError):
        tc.load_he_context(tile_bytes)
    with pytest.raises(RuntimeError, match="^Expected input to contain an object of type CTile. Instead found PTile$"):
        tc.load_ctile(mockup, enc.encode(1.0).save_to_buffer())
    with pytest.raises(RuntimeError, match="^Failed to open file "):
        tc.load_ctile_from_file(mockup, str(tmp_path / "missing.bin"))
    other = tc.MockupContext()
    other.init(tc.HeConfigRequirement.insecure(SLOTS, DEPTH))
    with pytest.raises(RuntimeError, match="mismatching contexts"):
        tc.load_ctile(other, tile_bytes)
    with pytest.raises(TypeError):
        tc.load_ctile(mockup, bytearray(tile_bytes))


def test_secret_keys(seal, tmp_path):
    assert seal.get_traits().supports_sec_key_seed
    seed = seal.save_secret_key(True)
    full = seal.save_secret_key()
    with pytest.raises(RuntimeError, match="below the minimum 128"):
        tc.load_he_context(seal.save_to_buffer())
    fresh = tc.load_he_context(seal.save_to_buffer(), min_security_level=0)
    assert not fresh.has_secret_key()
    with pytest.raises(RuntimeError, match="^expecting seedOnly=false, but the given stream has seedOnly=true$"):
        fresh.load_secret_key(seed, False)
    fresh.load_secret_key(full)
    assert fresh.has_secret_key()
    with pytest.raises(RuntimeError):
        fresh.load_secret_key(full)
    path = str(tmp_path / "sk.bin")
    seal.save_secret_key_to_file(path, True)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    again = tc.load_he_context(seal.save_to_buffer(), min_security_level=0)
    again.load_secret_key_from_file(path, True)
    assert again.has_secret_key()


def test_tracking_stats(mockup, enc):
    assert mockup.get_stats_and_clear() == (
        "Performance tracking is disabled.\n"
        "Call startOperationCountTrack() (Python: start_operation_count_track()) to enable tracking.\n")
    with pytest.raises(RuntimeError, match="^HE context has not been initialized yet$"):
        tc.MockupContext().start_operation_count_track()
    mockup.start_operation_count_track()
    assert "Run stats" in mockup.get_stats_and_clear()
    c = enc.encode_encrypt(1.0)
    c.multiply(c)
    report = mockup.get_stats_and_clear()
    assert "multiply" in report
    assert "multiply" not in mockup.get_stats_and_clear()
    c.multiply(c)
    assert "multiply" in mockup.get_stats_and_clear()


def test_debug_context():
    a, b = tc.MockupContext(), tc.MockupContext()
    dbg = tc.DebugContext(a, b)
    assert dbg.diff_threshold == 1e-5
    del a, b  # the debug context keeps both alive
    dbg.init(tc.HeConfigRequirement.insecure(SLOTS, DEPTH))
    assert dbg.has_secret_key() and dbg.slot_count() == SLOTS
    enc = tc.Encoder(dbg)
    c = enc.encode_encrypt([1.0, 2.0])
    c.multiply(c)
    assert enc.decrypt_decode_double(c)[:2] == pytest.approx([1.0, 4.0])
    assert tc.DebugContext(tc.MockupContext(), tc.MockupContext(), 1).diff_threshold == 1.0
    dbg.diff_threshold = -1
    assert dbg.diff_threshold == -1.0
    ready = tc.MockupContext()
    ready.init(tc.HeConfigRequirement.insecure(SLOTS, DEPTH))
    with pytest.raises(RuntimeError, match=r"h1.isInitialized\(\) == h2.isInitialized\(\)"):
        tc.DebugContext(ready, tc.MockupContext())
    with pytest.raises(TypeError):
        tc.DebugContext(ready)
