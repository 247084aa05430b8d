"""Saving and loading: byte buffers, files and storages."""
import types

import numpy as np
import pytest

import pytilecrypt as tc
from conftest import values


class DictHandler:
    def __init__(self):
        self.buffers = {}
        self.calls = []

    def get_buffer_for_read(self, name):
        self.calls.append(("read", name))
        return self.buffers[name]

    def on_buffer_write_open(self, name):
        self.calls.append(("open", name))
        return "ignored"

    def on_buffer_write_close(self, name, data):
        self.calls.append(("close", name))
        self.buffers[name] = data
        return 42


def test_saveable_buffers_and_files(enc, mockup, tmp_path):
    c = enc.encode_encrypt(values())
    assert c.get_class_name() == "CTile" and enc.encode(1.0).get_class_name() == "PTile"
    buf = c.save_to_buffer()
    path = str(tmp_path / "c.bin")
    assert c.save_to_file(path) == len(buf)
    with open(path, "rb") as f:
        assert f.read() == buf
    x = tc.CTile(mockup)
    x.load_from_buffer(buf + b"trailing")
    assert x.save_to_buffer() == buf
    y = tc.CTile(mockup)
    assert y.load_from_file(path) == len(buf)
    assert enc.decrypt_decode_double(y) == pytest.approx(values())
    with pytest.raises(RuntimeError):
        tc.CTile(mockup).load_from_buffer(b"")
    with pytest.raises(RuntimeError):
        tc.CTile(mockup).load_from_buffer(buf[:10])
    with pytest.raises(TypeError):
        x.load_from_buffer(memoryview(buf))
    with pytest.raises(RuntimeError, match="^Failed to open file "):
        x.load_from_file(str(tmp_path / "missing"))


def test_python_backed_storage_protocol(enc, mockup):
    handler = DictHandler()
    storage = tc.PythonBackedStorage(handler)
    c = enc.encode_encrypt(values())
    storage.save(c, "tile")
    assert handler.calls == [("open", "tile"), ("close", "tile")]
    assert handler.buffers["tile"] == c.save_to_buffer()
    loaded = storage.load(mockup, "tile")
    assert type(loaded) is tc.CTile and handler.calls[-1] == ("read", "tile")
    assert enc.decrypt_decode_double(loaded) == pytest.approx(values())
    with pytest.raises(TypeError):
        storage.save(c, name="tile")

    # Objects that do not allow storage say so; the handler is not called.
    calls = len(handler.calls)
    with pytest.raises(RuntimeError, match="^This object type doesn't support Storage$"):
        tc.CTile(mockup).attach_output_storage(storage)
    with pytest.raises(RuntimeError, match="^This object is not attached to a Storage object, cannot flush"):
        c.flush_to_storage()
    assert len(handler.calls) == calls


def test_python_backed_storage_handlers():
    ns = types.SimpleNamespace(get_buffer_for_read=lambda name: b"",
                               on_buffer_write_open=lambda name: None,
                               on_buffer_write_close=lambda name, data: None)
    tc.PythonBackedStorage(ns)
    with pytest.raises(AttributeError):
        tc.PythonBackedStorage(object())
    looked_up = []

    class Partial:
        def __getattr__(self, name):
            looked_up.append(name)
            if name == "on_buffer_write_close":
                raise AttributeError(name)
            return lambda *args: None

    with pytest.raises(AttributeError):
        tc.PythonBackedStorage(Partial())
    assert looked_up == ["get_buffer_for_read", "on_buffer_write_open", "on_buffer_write_close"]
    with pytest.raises(ValueError, match="^Handler object doesn't have method on_buffer_write_open$"):
        tc.PythonBackedStorage(types.SimpleNamespace(get_buffer_for_read=len, on_buffer_write_open=3,
                                                     on_buffer_write_close=len))


def test_python_backed_storage_errors(enc, mockup):
    class Bytes(bytes):
        pass

    c = enc.encode_encrypt(1.0)
    good = Bytes(c.save_to_buffer())
    for result, error in [(bytearray(good), "'bytearray'"), (None, "'NoneType'"), ("x", "'str'")]:
        storage = tc.PythonBackedStorage(types.SimpleNamespace(
            get_buffer_for_read=lambda name, r=result: r, on_buffer_write_open=print,
            on_buffer_write_close=print))
        with pytest.raises(TypeError, match=f"^Object of type {error} is not an instance of 'bytes'$"):
            storage.load(mockup, "x")
    storage = tc.PythonBackedStorage(types.SimpleNamespace(
        get_buffer_for_read=lambda name: good, on_buffer_write_open=print, on_buffer_write_close=print))
    assert type(storage.load(mockup, "x")) is tc.CTile

    class Boom(Exception):
        pass

    def fail(*args):
        raise Boom("from the handler")

    for handler in (types.SimpleNamespace(get_buffer_for_read=fail, on_buffer_write_open=fail,
                                          on_buffer_write_close=fail),
                    types.SimpleNamespace(get_buffer_for_read=fail, on_buffer_write_open=lambda n: None,
                                          on_buffer_write_close=fail)):
        storage = tc.PythonBackedStorage(handler)
        with pytest.raises(Boom, match="from the handler"):
            storage.save(c, "t")
        with pytest.raises(Boom):
            storage.load(mockup, "t")


def test_file_storage(enc, mockup, tmp_path):
    folder = tmp_path / "store"
    with pytest.raises(ValueError, match="^Cannot open FileStorage with path .*: path doesn't exist. "
                       "Create it or turn on the 'create' flag.$"):
        tc.FileStorage(str(folder))
    storage = tc.FileStorage(str(folder), True)
    c = enc.encode_encrypt(values())
    storage.save(c, "tile")
    assert (folder / "tile").read_bytes() == c.save_to_buffer()
    assert enc.decrypt_decode_double(tc.FileStorage(str(folder)).load(mockup, "tile")) == pytest.approx(values())
    with pytest.raises(ValueError):
        storage.save(c, "tile")
    tc.FileStorage(str(folder), 2)
    assert not any(folder.iterdir())
    with pytest.raises(TypeError):
        tc.FileStorage(str(folder), 1.5)


def test_save_and_load_in_a_fresh_context(seal, tmp_path):
    """Context, secret key and ciphertext go to bytes and files and come back."""
    enc = tc.Encoder(seal)
    x = values(seal.slot_count(), seed=5)
    c = enc.encode_encrypt(x)
    c.multiply_scalar(2.0)
    ctx_bytes, key_bytes, tile_bytes = seal.save_to_buffer(), seal.save_secret_key(), c.save_to_buffer()
    seal.save_to_file(str(tmp_path / "ctx"))
    seal.save_secret_key_to_file(str(tmp_path / "sk"))
    c.save_to_file(str(tmp_path / "tile"))

    he = tc.load_he_context(ctx_bytes, min_security_level=0)  # an insecure test context
    assert type(he) is tc.SealCkksContext and not he.has_secret_key()
    he.load_secret_key(key_bytes)
    loaded = tc.load_ctile(he, tile_bytes)
    assert tc.Encoder(he).decrypt_decode_double(loaded) == pytest.approx(2 * x, abs=1e-3)

    he2 = tc.SealCkksContext()
    he2.set_min_loaded_security_level(0)
    he2.load_from_file(str(tmp_path / "ctx"))
    he2.load_secret_key_from_file(str(tmp_path / "sk"))
    loaded2 = tc.load_ctile_from_file(he2, str(tmp_path / "tile"))
    del he2
    loaded2.add(loaded2)
    assert tc.Encoder(loaded2.get_he_context()).decrypt_decode_double(loaded2) == pytest.approx(4 * x, abs=1e-3)

    # A context without its secret key computes but cannot decrypt.
    public = tc.load_he_context(ctx_bytes, min_security_level=0)
    t = tc.load_ctile(public, tile_bytes)
    t.square()
    with pytest.raises(RuntimeError):
        tc.Encoder(public).decrypt_decode_double(t)
