"""Logistic regression training on encrypted data and the linear-regression
estimator, on the mockup context."""

import gc

import numpy as np
import pytest

import pytilecrypt as tc


def mockup(slots=64, depth=60):
    he = tc.MockupContext()
    he.init(tc.HeConfigRequirement.insecure(slots, depth, 40, 20))
    return he


def test_estimator_against_least_squares():
    est = tc.LinearRegressionEstimator(mockup())
    gc.collect()  # the estimator keeps its context alive
    est.set_inverse_approximation_precision(8)
    assert est.decrypt_decode_phi() == []
    rng = np.random.default_rng(3)
    x = rng.uniform(-2, 2, (16, 1))
    y = 1.5 * x - 0.75 + rng.normal(0, 0.05, (16, 1))
    tensors = est.encode_encrypt([x, y])
    assert len(tensors) == 2 and all(isinstance(t, tc.CTileTensor) for t in tensors)
    est.fit_multiple_linear_regression(tensors)
    phi = est.decrypt_decode_phi()
    slope, intercept = np.polyfit(x.ravel(), y.ravel(), 1)
    np.testing.assert_allclose(phi, [intercept, slope], atol=1e-2)
    phi.append(0.0)
    assert len(est.decrypt_decode_phi()) == 2
    with pytest.raises(ValueError):
        est.encode_encrypt([x])
    assert isinstance(est.save_to_buffer(), bytes)


def trainable_plain():
    hp = tc.PlainModelHyperParams()
    hp.trainable = True
    hp.init_random_weights = True
    hp.number_of_features = 5
    hp.logistic_regression_activation = tc.LRActivation.SIGMOID_POLY_3
    fit = hp.fit_hyper_params
    fit.fit_batch_size = 4
    fit.number_of_iterations = 2
    fit.learning_rate = 0.5
    return tc.PlainModel.create(hp)


def test_encrypted_fit_matches_plain_fit(make_profile):
    plain = trainable_plain()
    assert isinstance(plain, tc.LogisticRegressionPlain) and plain.is_fit_mode()
    profile = make_profile("Mockup_Mockup", 64, 40, [4, 1, 16], "FITMODE", 0, fit=True)
    he = tc.HeModel.create_context(profile)
    model = tc.LogisticRegression(he)
    assert model.get_activation() == tc.LRActivation.NONE
    model.encode_encrypt(plain, profile)
    assert model.get_num_features() == 5 and not model.get_negate_sigmoid()
    assert model.get_fit_hyperparams().fit_batch_size == 4

    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, (8, 5))
    y = np.array([[1, 0, 0, 1, 1, 1, 0, 0]], dtype=np.int32).T
    io = model.create_model_io_encoder()
    data = tc.EncryptedData(he)
    io.encode_encrypt(data, [x, y])
    del he, profile
    gc.collect()
    model.fit(data)
    plain.fit([x, y])
    trained = model.decrypt_decode()
    assert isinstance(trained, tc.LogisticRegressionPlain)
    np.testing.assert_allclose(trained.get_weights().ravel(),
                               plain.get_weights().ravel(), atol=1e-3)
    np.testing.assert_allclose(trained.get_bias().ravel(),
                               plain.get_bias().ravel(), atol=1e-3)
    w = trained.get_weights()
    w[:] = 0
    assert np.any(trained.get_weights() != 0)
    assert not model.get_can_switch_between_predict_fit_modes()
    with pytest.raises(RuntimeError, match="unable to switch"):
        model.switch_to_predict_mode()


def bootstraps(he):
    """The bootstrap count in the mockup's statistics since the last call."""
    stats = he.get_stats_and_clear()
    lines = [ln for ln in stats.splitlines() if ln.startswith("bootstrap ")]
    return int(lines[0].split(":")[1]) if lines else 0


def test_training_and_prediction_bootstrap_on_a_bootstrappable_mockup(make_profile):
    # Depth 12, bootstrapping from chain index 1 back to 10, automatically:
    # training and, after the switch, prediction both bootstrap.
    plain = trainable_plain()
    profile = make_profile("Mockup_Mockup", 64, 12, [4, 1, 16], "FITMODE", 0, fit=True,
                           bootstrap=(1, 10))
    he = tc.HeModel.create_context(profile)
    assert he.get_automatic_bootstrapping()
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 1, (8, 5))
    y = np.array([[1, 0, 0, 1, 1, 1, 0, 0]], dtype=float).T
    data = tc.EncryptedData(he)
    model.create_model_io_encoder().encode_encrypt(data, [x, y])
    he.start_operation_count_track()
    model.fit(data)
    assert bootstraps(he) > 0
    plain.fit([x, y])
    trained = model.decrypt_decode()
    np.testing.assert_allclose(trained.get_weights().ravel(),
                               plain.get_weights().ravel(), atol=1e-3)

    assert model.get_can_switch_between_predict_fit_modes()
    model.switch_to_predict_mode()
    io = model.create_model_io_encoder()
    inputs, out = tc.EncryptedData(he), tc.EncryptedData(he)
    io.encode_encrypt(inputs, [x])
    he.start_operation_count_track()
    model.predict(out, inputs)
    assert bootstraps(he) > 0
    np.testing.assert_allclose(io.decrypt_decode_output(out).ravel(),
                               trained.predict([x])[0].ravel(), atol=1e-3)
