"""Value classes: tensors, requirements, public functions and configurations."""
import numpy as np
import pytest

import pytilecrypt as tc


def test_double_tensor_numpy_round_trip():
    a = np.arange(12, dtype=np.float64).reshape(3, 4)
    t = tc.DoubleTensor(a)
    b = t.to_numpy()
    assert b.shape == (3, 4) and b.dtype == np.float64 and np.array_equal(a, b)
    b[0, 0] = 100
    a[0, 1] = 100
    assert t.to_numpy()[0, 0] == 0 and t.to_numpy()[0, 1] == 1
    # Fortran order, lists and integer arrays are converted.
    assert np.array_equal(tc.DoubleTensor(a.T).to_numpy(), a.T)
    assert np.array_equal(tc.DoubleTensor([[1, 2], [3, 4]]).to_numpy(), [[1.0, 2.0], [3.0, 4.0]])
    assert np.array_equal(tc.DoubleTensor(np.arange(3, dtype=np.int32)).to_numpy(), [0.0, 1.0, 2.0])
    with pytest.raises(TypeError):
        tc.DoubleTensor([[1, 2], [3]])
    with pytest.raises(TypeError):
        tc.DoubleTensor()


def test_double_tensor_arithmetic_and_checks(capfd):
    t = tc.DoubleTensor(np.ones((2, 2)))
    t.add_scalar(2)
    assert np.array_equal(t.to_numpy(), np.full((2, 2), 3.0))
    assert t.assert_equals(t, "self") == 0.0
    other = tc.DoubleTensor(np.array([[3.0, 3.0], [3.5, 3.0]]))
    with pytest.raises(RuntimeError, match="^Assert Equals Failed$"):
        t.assert_equals(other, "tensors")
    out = capfd.readouterr().out
    assert "Error in checking diff:" in out and "tensors, at index 1" in out
    assert t.assert_equals(other, "tensors", eps=1) == pytest.approx(0.25 / 4)
    with pytest.raises(TypeError):
        t.assert_equals(other)
    with pytest.raises(ValueError):
        t.assert_equals(tc.DoubleTensor(np.ones(4)), "shapes")


def test_requirement():
    req = tc.HeConfigRequirement(16384, 10, 40, 10)
    assert req.security_level == 128
    assert not req.bootstrappable and not req.automatic_bootstrapping
    with pytest.raises(RuntimeError, match="securityLevel >= 128"):
        tc.HeConfigRequirement(16384, 10, 40, 10, 100)
    with pytest.raises(TypeError):
        tc.HeConfigRequirement()
    ins = tc.HeConfigRequirement.insecure(4096, 2)
    assert (ins.security_level, ins.fractional_part_precision, ins.integer_part_precision) == (0, -1, -1)
    req.security_level = 0
    assert req.security_level == 0
    with pytest.raises(TypeError):
        req.num_slots = 2 ** 31


def test_requirement_public_functions_is_a_view():
    req = tc.HeConfigRequirement(4096, 2, 40, 20)
    view = req.public_functions
    del req  # the view keeps the requirement alive
    view.encrypt = False
    req = tc.HeConfigRequirement(4096, 2, 40, 20)
    req.public_functions.encrypt = False
    assert req.public_functions.encrypt is False
    pf = tc.PublicFunctions()
    req.public_functions = pf
    pf.relinearize = False
    assert req.public_functions.encrypt and req.public_functions.relinearize


def test_requirement_multi_party_config():
    req = tc.HeConfigRequirement(4096, 2, 40, 20)
    with pytest.raises(RuntimeError, match="^This HeConfigRequirement does not have multi-party configuration.$"):
        req.get_multi_party_config()
    c = tc.MultiPartyConfig()
    c.participant_id = 2
    c.key_owners_ids = [1, 2]
    req.set_multi_party_config(c)
    got = req.get_multi_party_config()
    assert got is not c and got.participant_id == 2 and got.key_owners_ids == [1, 2]
    got.participant_id = 5
    assert req.get_multi_party_config().participant_id == 2
    c.participant_id = 3
    req.set_multi_party_config(c)
    assert req.get_multi_party_config().participant_id == 3


def test_multi_party_config():
    c = tc.MultiPartyConfig()
    assert c.num_key_owners() == 0
    assert not (c.is_key_owner() or c.is_initiator() or c.is_aggregator() or c.is_id_key_owner(0))
    c.participant_id = 0
    assert c.is_initiator() and c.is_aggregator()
    c.key_owners_ids.append(9)
    assert c.key_owners_ids == []
    c.key_owners_ids = [1, 2, 2]
    assert c.num_key_owners() == 3 and c.is_id_key_owner(2)
    c.key_owners_ids = (4, 5)
    assert c.key_owners_ids == [4, 5]
    with pytest.raises(TypeError):
        c.key_owners_ids = ["a"]
    assert not hasattr(c, "save_to_buffer")


def test_public_functions():
    pf = tc.PublicFunctions()
    assert pf.encrypt and pf.relinearize
    assert pf.rotate == tc.RotationSetType.DEFAULT_ROTATIONS
    assert pf.conjugate == tc.ConjugationSupport.DEFAULT
    steps = pf.get_rotation_steps()
    assert steps.dtype == np.int32 and steps.size == 0
    pf.set_rotation_steps([1, 2, 4, -1])
    assert pf.get_rotation_steps().tolist() == [1, 2, 4, -1]
    pf.set_rotation_steps(np.array([[1, 2], [3, 4]]))
    assert pf.get_rotation_steps().tolist() == [1, 2, 3, 4]
    pf.set_rotation_steps(np.array([1.7, -2.2]))
    assert pf.get_rotation_steps().tolist() == [1, -2]
    pf.rotate = tc.RotationSetType.CUSTOM_ROTATIONS
    pf.conjugate = tc.ConjugationSupport.TRUE
    loaded = tc.PublicFunctions()
    loaded.load_from_buffer(pf.save_to_buffer())
    assert loaded.rotate == tc.RotationSetType.CUSTOM_ROTATIONS
    assert loaded.conjugate == tc.ConjugationSupport.TRUE
    assert loaded.get_rotation_steps().tolist() == [1, -2]
    with pytest.raises(TypeError):
        pf.rotate = 1
    pf.clear()
    assert not pf.encrypt and not pf.relinearize
    assert pf.rotate == tc.RotationSetType.NO_ROTATIONS and pf.conjugate == tc.ConjugationSupport.FALSE
    assert pf.get_rotation_steps().size == 0
    with pytest.raises(TypeError):
        pf.load_from_buffer(bytearray(pf.save_to_buffer()))


def test_bootstrap_and_generic_packing_configs():
    bc = tc.BootstrapConfig()
    assert (bc.support_complex_data, bc.duplicate_real_input, bc.target_chain_index,
            bc.verbose, bc.store_enc_matrices, bc.load_enc_matrices) == \
        (False, False, -1, tc.VERBOSITY_NONE, True, True)
    bc.target_chain_index = 7
    bc.verbose = tc.VERBOSITY_DETAILED
    assert bc.target_chain_index == 7 and bc.verbose == tc.VERBOSITY_DETAILED
    with pytest.raises(TypeError):
        bc.target_chain_index = 2 ** 31
    with pytest.raises(TypeError):
        tc.BootstrapConfig(1)

    gp = tc.GenericPackingConfig()
    assert gp.option == tc.GenericPackingOption.LOW_SPACE and gp.batch_dim is None
    gp.batch_dim = 0
    assert gp.batch_dim == 0
    gp.batch_dim = None
    assert gp.batch_dim is None
    gp.option = tc.GenericPackingOption.BATCH_PACKING
    assert gp.option == tc.GenericPackingOption.BATCH_PACKING
    for bad in (1.5, "0"):
        with pytest.raises(TypeError):
            gp.batch_dim = bad
    with pytest.raises(TypeError):
        gp.option = 1
