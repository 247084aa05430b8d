import gc
import secrets
import weakref

import numpy as np
import pytest

import pytilecrypt as tc

SITES = {1: [1, 2, 3, 5, 8, 2 ** 63 + 7], 2: [2, 3, 5, 7, 2 ** 63 + 7], 3: [3, 5, 8, 2, 11, 2 ** 63 + 7]}


def contexts():
    psi = tc.MockupContext()
    psi.init(tc.HeConfigRequirement.insecure(16, 30, 40, 20))
    fl = tc.MockupContext()
    fl.init(tc.HeConfigRequirement.insecure(16, 40, 40, 20))
    return psi, fl


def rows(uids):
    return np.array([[float(i + 1), 10.0 * (i + 1)] for i in range(len(uids))])


def secret():
    # A fresh secret per run, from the operating system's secure source.
    return [secrets.randbits(64), secrets.randbits(64)]


def test_three_sites_find_the_set_intersection():
    psi, fl = contexts()
    s = secret()
    sites = {k: tc.RtsPsiManager(psi, fl, k, np.array(v, dtype=np.uint64), rows(v), s)
             for k, v in SITES.items()}
    aggregator = tc.AggregatorPsiManager(psi, fl)
    psi_ref, fl_ref = weakref.ref(psi), weakref.ref(fl)
    del psi, fl
    gc.collect()  # the managers keep their contexts alive
    first = sites[1]
    assert len(first.get_uids_mapping()) == len(SITES[1])
    assert first.get_uninserted_uids().size == 0
    table = first.insert_to_hash()
    vectors = tc.CTileTensorVector()
    for k in (2, 3):
        iv = sites[k].generate_indicator_vector(1, table)
        vectors.append(aggregator.rearrange_indicator_vector(iv, first.get_uids_mapping()))
    with pytest.raises(TypeError):
        first.multiply_indicator_vectors([2, 3], list(vectors))
    final = first.multiply_indicator_vectors(np.array([2, 3], dtype=np.uint8), vectors)
    compact = first.compaction(final)
    del sites, first, aggregator, table, vectors, iv, final
    gc.collect()
    # The compacted result alone keeps the FL context alive.
    assert psi_ref() is None and fl_ref() is not None
    got = tc.TTEncoder(fl_ref()).decrypt_decode_double(compact)
    common = set(SITES[1]) & set(SITES[2]) & set(SITES[3])
    wanted = sorted(float(SITES[1].index(u) + 1) for u in common)
    assert sorted(got[:len(common), 0]) == pytest.approx(wanted)
    assert np.all(got[len(common):] == 0)


@pytest.mark.parametrize("kwargs, error", [
    ({"uids": np.array([1.0, 2.0])}, TypeError),             # floats are not ids
    ({"uids": [1, 2.5]}, TypeError),
    ({"uids": [1, True]}, TypeError),
    ({"uids": [1, -2]}, ValueError),                         # out of range, not wrapped
    ({"uids": [1, 2 ** 64]}, ValueError),
    ({"uids": np.array([1, -2], dtype=np.int64)}, ValueError),
    ({"clients_secret": [1]}, ValueError),                   # the library's check
    ({"clients_secret": np.array([1.0, 2.0])}, TypeError),
    ({"rts_id": 256}, TypeError),
    ({"uid_bits": 65}, ValueError),
    ({"data": rows([1, 2, 3])}, RuntimeError),
])
def test_argument_refusals(kwargs, error):
    psi, fl = contexts()
    args = {"psi_he": psi, "fl_he": fl, "rts_id": 1, "uids": [1, 2],
            "data": rows([1, 2]), "clients_secret": [3, 4]}
    args.update(kwargs)
    with pytest.raises(error):
        tc.RtsPsiManager(**args)


def test_accepted_forms_and_verbosity():
    psi, fl = contexts()
    # Any integer array type, any shape (row-major), tuples and numpy ints.
    m = tc.RtsPsiManager(psi, fl, 1, np.array([[1, 2], [3, 4]], dtype=np.int32),
                         rows([1, 2, 3, 4]).tolist(),
                         (np.uint64(2 ** 64 - 1), 5))
    assert len(m.get_uids_mapping()) == 4
    assert m.get_uids_mapping().dtype == np.uint64
    assert m.get_verbosity() == tc.Verbosity.VERBOSITY_NONE
    m.set_verbosity(tc.Verbosity.VERBOSITY_REGULAR)
    assert m.get_verbosity() == tc.Verbosity.VERBOSITY_REGULAR
    a = tc.AggregatorPsiManager(psi, fl)
    with pytest.raises(TypeError):
        a.rearrange_indicator_vector(m.insert_to_hash(), [0.5])


def test_ctiletensor_vector_is_a_list_of_views():
    psi, fl = contexts()
    enc = tc.TTEncoder(fl)
    shape = tc.TTShape([2, 8])
    a = enc.encode_encrypt(shape, np.ones((2, 2)))
    b = enc.encode_encrypt(shape, 2 * np.ones((2, 2)))
    v = tc.CTileTensorVector([a, b])
    fl_ref = weakref.ref(fl)
    del fl, enc
    gc.collect()
    first = v[0]
    for _ in range(16):
        v.append(v[-1])
    assert len(v) == 18 and v
    # The view follows its vector when it grows.
    first.multiply(first)
    dec = tc.TTEncoder(fl_ref())
    assert dec.decrypt_decode_double(v[0])[0, 0] == pytest.approx(1.0)
    assert dec.decrypt_decode_double(v[17])[0, 0] == pytest.approx(2.0)
    assert len(v[1:3]) == 2 and "CTileTensorVector[" in repr(v[:1])
    v.pop()
    del v[1:]
    assert len(v) == 1
    v.clear()
    with pytest.raises(IndexError):
        first.multiply(first)
    with pytest.raises(IndexError):
        v[0]
