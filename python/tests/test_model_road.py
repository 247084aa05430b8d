"""The encrypted-model road: a plain logistic regression compiled into an HE
profile, encoded and encrypted, run on encrypted inputs, saved and loaded."""

import gc
import json
import os

import numpy as np
import pytest

import pytilecrypt as tc

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "lr_kmeans")
LR_JSON = os.path.join(DATA, "lr.json")
with open(os.path.join(DATA, "lr_expected.json")) as f:
    EXPECTED = json.load(f)
X = np.array(EXPECTED["samples"])


def hyper_params(activation=tc.LRActivation.SIGMOID_POLY_3):
    hp = tc.PlainModelHyperParams()
    hp.logistic_regression_activation = activation
    return hp


def road(model, he, x):
    """Encrypts x with the model's encoder, predicts, decrypts."""
    io = model.create_model_io_encoder()
    data, out = tc.EncryptedData(he), tc.EncryptedData(he)
    io.encode_encrypt(data, [x])
    model.predict(out, data)
    return io.decrypt_decode_output(out)


@pytest.fixture(scope="module")
def plain():
    return tc.PlainModel.create(hyper_params(), [LR_JSON])


@pytest.fixture(scope="module", params=["SEAL_CKKS", "Mockup_Mockup"])
def compiled(request, plain, make_profile):
    profile = make_profile(request.param, 512, 5, [8, 1, 64], "DEFAULT", 2)
    he = tc.HeModel.create_context(profile)
    assert isinstance(he, tc.SealCkksContext if request.param == "SEAL_CKKS"
                      else tc.MockupContext)
    return profile, he


def test_plain_model(plain):
    assert isinstance(plain, tc.LogisticRegressionPlain)
    assert plain.get_activation() == tc.LRActivation.SIGMOID_POLY_3
    (got,) = plain.predict([X])
    np.testing.assert_allclose(got.ravel(), EXPECTED["sigmoid3"], atol=1e-6)
    meta = plain.get_inputs_plain_tensor_metadata()
    assert len(meta) == 1 and meta[0].get_shape()[-1] == 5
    assert plain.get_hyper_params().logistic_regression_activation == tc.LRActivation.SIGMOID_POLY_3
    assert not plain.is_fit_mode()
    with open(LR_JSON, "rb") as f:
        again = tc.PlainModel.create(hyper_params(), [f.read()], [LR_JSON])
    np.testing.assert_array_equal(again.get_weights(), plain.get_weights())


def test_encrypted_road(plain, compiled):
    profile, he = compiled
    model = plain.get_empty_he_model(he)
    assert isinstance(model, tc.LogisticRegression)
    model.encode_encrypt(plain, profile)
    assert model.get_he_context() is he
    assert model.get_created_he_context() is None
    assert model.get_profile() is not model.get_profile()
    expected = plain.predict([X])[0].ravel()
    np.testing.assert_allclose(road(model, he, X).ravel(), expected, atol=1e-3)

    # The same road after a save and a load, and the batch overloads.
    loaded = tc.load_he_model(he, model.save_to_buffer())
    assert isinstance(loaded, tc.LogisticRegression)
    io = tc.load_io_encoder(he, model.create_model_io_encoder().save_to_buffer())
    data = tc.EncryptedData(he)
    io.encode_encrypt(data, [X])
    data = loaded.load_encrypted_data(data.save_to_buffer())
    res = tc.EncryptedBatch(he)
    loaded.predict(res, data.get_batch(0))
    np.testing.assert_allclose(io.decrypt_decode_outputs(res)[0].ravel(), expected, atol=1e-3)
    with pytest.raises(TypeError):
        loaded.predict(tc.EncryptedData(he), data.get_batch(0))
    with pytest.raises(RuntimeError, match="Expected input to contain an object of type "
                       "ModelIoEncoder. Instead found LogisticRegression"):
        tc.load_io_encoder(he, model.save_to_buffer())


def test_files_and_buffers(tmp_path, plain, compiled):
    # The file and buffer forms of encode reach the library, which checks the
    # requirements before it reads anything.
    profile, he = compiled
    with open(LR_JSON, "rb") as f:
        content = f.read()
    for args in (([LR_JSON],), ([content], [LR_JSON])):
        model = tc.LogisticRegression(he)
        with pytest.raises(RuntimeError, match="HeModel - encode was called, but "
                           "given HeRunRequirements has modelEncrypted=true"):
            model.encode(*args, tc.HeRunRequirements())

    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile, [])
    path = str(tmp_path / "model.bin")
    model.save_to_file(path)
    loaded = tc.load_he_model_from_file(he, path)
    assert isinstance(loaded, tc.LogisticRegression)
    np.testing.assert_allclose(road(loaded, he, X).ravel(),
                               plain.predict([X])[0].ravel(), atol=1e-3)


def test_circuit_mode(plain, make_profile):
    profile = make_profile("Mockup_Mockup", 512, 5, [8, 1, 64], "DEFAULT", 2, circuit=True)
    he = tc.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    np.testing.assert_allclose(road(model, he, X).ravel(),
                               plain.predict([X])[0].ravel(), atol=1e-3)


def test_everything_outlives_its_other_references(plain, make_profile):
    profile = make_profile("Mockup_Mockup", 512, 5, [8, 1, 64], "DEFAULT", 2)
    he = tc.HeModel.create_context(profile)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    io = model.create_model_io_encoder()
    empty_io = tc.ModelIoEncoder(he)
    data = tc.EncryptedData(he)
    io.encode_encrypt(data, [X])
    req_view = profile.get_he_config_requirement()
    del he, profile
    gc.collect()
    out = tc.EncryptedData(model.get_he_context())
    model.predict(out, data)
    np.testing.assert_allclose(io.decrypt_decode_output(out).ravel(),
                               plain.predict([X])[0].ravel(), atol=1e-3)
    del model
    gc.collect()
    np.testing.assert_allclose(io.decrypt_decode_outputs(out)[0].ravel(),
                               plain.predict([X])[0].ravel(), atol=1e-3)
    empty_io.load_from_buffer(io.save_to_buffer())
    assert req_view.security_level == 0


def requirements(batch=16):
    req = tc.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(batch)
    return req


def test_compile_creates_the_profiles_context(plain):
    # Insecure rings include some the cost model was not measured at; the
    # optimizer passes over them.
    profile = tc.HeModel.compile(plain, requirements())
    assert isinstance(profile, tc.HeProfile)
    assert profile.get_context_name() == "SEAL_CKKS"
    assert profile.get_he_config_requirement().security_level == 0
    he = tc.HeModel.create_context(profile)
    assert isinstance(he, tc.SealCkksContext)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    np.testing.assert_allclose(road(model, he, X).ravel(),
                               plain.predict([X])[0].ravel(), atol=1e-3)

    impossible = requirements()
    impossible.set_max_predict_cpu_time(1)
    assert tc.HeModel.compile(plain, impossible) is None


def test_model_without_context_creates_its_own():
    hp = hyper_params()
    with open(LR_JSON, "rb") as f:
        content = f.read()
    expected = tc.PlainModel.create(hp, [LR_JSON]).predict([X])[0].ravel()
    for args in (([LR_JSON],), ([content], [LR_JSON])):
        model = tc.LogisticRegression()
        assert model.get_activation() == tc.LRActivation.NONE
        assert model.get_he_context() is None
        with pytest.raises(RuntimeError, match="has no HE context"):
            model.create_model_io_encoder()
        model.encode_encrypt(*args, requirements(), hp)
        he = model.get_created_he_context()
        assert isinstance(he, tc.SealCkksContext)
        assert model.get_created_he_context().get_signature() == he.get_signature()
        assert model.get_he_context() is he
        del he
        gc.collect()
        got = road(model, model.get_he_context(), X).ravel()
        np.testing.assert_allclose(got, expected, atol=1e-3)
