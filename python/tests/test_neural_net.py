"""Neural networks from Python: the configuration a plain network holds,
plain networks read from ONNX files and buffers against torch's float64
outputs, and the verbosity of the networks' messages."""

import gc
import json
import os

import numpy as np
import pytest

import pytilecrypt as tc

ONNX = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "onnx")
with open(os.path.join(ONNX, "predictions.json")) as f:
    PREDICTIONS = {c["file"]: c for c in json.load(f)}
NETWORKS = ["mlp_opset13_f64.onnx", "cnn_opset13_f64.onnx"]


def tensor(j):
    return np.array(j["values"]).reshape(j["shape"])


def assert_close(got, want):
    """Within 1e-9 relative (absolute below magnitude 1)."""
    assert got.shape == want.shape
    assert np.all(np.abs(got - want) <= 1e-9 * np.maximum(1, np.abs(want)))


def test_config_defaults_setters_and_lifetime():
    net = tc.NeuralNetPlain()
    cfg = net.get_neural_net_config()
    assert cfg.get_channels_last() is True
    assert cfg.get_clear_for_physical_padding() is True
    assert cfg.get_overflow_margin() == 0.5
    assert cfg.get_normalize_poly_activation() is None
    assert cfg.get_poly_activation_eval_type() is None
    assert cfg.get_extra_low_memory() is False

    cfg.set_clear_for_physical_padding(False)
    cfg.set_extra_low_memory(True)
    cfg.set_normalize_poly_activation(False)
    cfg.set_poly_activation_eval_type(tc.EvalType.MIN_DEPTH)
    for margin in (0, 1.5, 0.25):  # stored as given, ints as floats
        cfg.set_overflow_margin(margin)
        assert cfg.get_overflow_margin() == margin
    again = net.get_neural_net_config()  # the same configuration
    assert again.get_clear_for_physical_padding() is False
    assert again.get_extra_low_memory() is True
    assert again.get_normalize_poly_activation() is False
    assert again.get_poly_activation_eval_type() == tc.EvalType.MIN_DEPTH
    again.set_extra_low_memory(False)
    assert cfg.get_extra_low_memory() is False

    for call, arg in ((cfg.set_overflow_margin, "0.5"),
                      (cfg.set_poly_activation_eval_type, 1),
                      (cfg.set_normalize_poly_activation, "yes"),
                      (cfg.set_extra_low_memory, [True])):
        with pytest.raises(TypeError):
            call(arg)
    with pytest.raises(TypeError):
        tc.NeuralNetConfig()

    # The configuration keeps its network alive.
    del net, again
    gc.collect()
    assert cfg.get_overflow_margin() == 0.25
    assert cfg.get_poly_activation_eval_type() == tc.EvalType.MIN_DEPTH


@pytest.mark.parametrize("name", NETWORKS)
def test_plain_network_from_file_and_buffers(name):
    case = PREDICTIONS[name]
    x, want = tensor(case["input"]), tensor(case["output"])
    path = os.path.join(ONNX, name)
    hp = tc.PlainModelHyperParams()
    from_file = tc.PlainModel.create(hp, [path])
    with open(path, "rb") as f:
        from_bytes = tc.PlainModel.create(hp, [f.read()], [name])
    for net in (from_file, from_bytes):
        assert isinstance(net, tc.NeuralNetPlain)
        assert_close(net.predict([x])[0], want)
        assert net.get_neural_net_config().get_channels_last() is False
    assert from_file.compare_weights(from_bytes, False, 1e-6) is None
    (meta,) = from_file.get_inputs_plain_tensor_metadata()
    assert meta.get_shape()[1:] == list(x.shape[1:])
    assert not from_file.is_fit_mode()


def test_plain_network_from_json_and_hdf5():
    # A Keras layer list and its weights, as files or as buffers given to
    # init; init checks that every buffer has its file name.
    nn_json = os.path.join(os.path.dirname(ONNX), "nn_json")
    with open(os.path.join(nn_json, "predictions.json")) as f:
        case = json.load(f)[0]
    x, want = tensor(case["input"]), tensor(case["output"])
    files = [os.path.join(nn_json, case["file"]), os.path.join(nn_json, case["weights"])]
    hp = tc.PlainModelHyperParams()
    from_files = tc.PlainModel.create(hp, files)
    assert isinstance(from_files, tc.NeuralNetPlain)
    assert_close(from_files.predict([x])[0], want)
    assert from_files.get_neural_net_config().get_channels_last() is True

    buffers = []
    for name in files:
        with open(name, "rb") as f:
            buffers.append(f.read())
    net = tc.NeuralNetPlain()
    with pytest.raises(RuntimeError, match="the same number of streams and files"):
        net.init(hp, buffers, files[:1])
    net.init(hp, buffers, [os.path.basename(n) for n in files])
    assert_close(net.predict([x])[0], want)
    from_files.compare_weights(net, False, 0.0)


def test_network_classes():
    assert issubclass(tc.NeuralNet, tc.HeModel) and issubclass(tc.NeuralNet, tc.Saveable)
    assert issubclass(tc.NeuralNetPlain, tc.PlainModel)
    he = tc.MockupContext()
    he.init(tc.HeConfigRequirement.insecure(16, 2))
    net = tc.NeuralNet(he)
    with pytest.raises(TypeError):
        tc.NeuralNet(None)
    del he
    gc.collect()
    assert isinstance(net.get_he_context(), tc.MockupContext)  # kept alive


def compiled(name, mockup):
    """The plain network, its compiled profile (insecure rings, batches of
    2) and the profile's context (SEAL_CKKS, or the mockup)."""
    plain = tc.PlainModel.create(tc.PlainModelHyperParams(), [os.path.join(ONNX, name)])
    req = tc.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(2)
    profile = tc.HeModel.compile(plain, req)
    if mockup:
        profile.set_not_secure_mockup()
    return plain, profile, tc.HeModel.create_context(profile)


def run(model, he, x):
    io = model.create_model_io_encoder()
    data, out = tc.EncryptedData(he), tc.EncryptedData(he)
    io.encode_encrypt(data, [x])
    model.predict(out, data)
    return io.decrypt_decode_output(out)


@pytest.mark.parametrize("mockup", [False, True], ids=["SEAL_CKKS", "mockup"])
def test_encrypted_network(mockup):
    name = NETWORKS[0]
    case = PREDICTIONS[name]
    x, want = tensor(case["input"]), tensor(case["output"])
    plain, profile, he = compiled(name, mockup)
    model = plain.get_empty_he_model(he)
    assert isinstance(model, tc.NeuralNet)
    model.encode_encrypt(plain, profile)
    got = run(model, he, x)
    if mockup:
        assert_close(got, want)
    else:
        assert np.max(np.abs(got - want)) <= 1e-3 * max(1, np.max(np.abs(want)))
        assert np.array_equal(np.argmax(got, axis=1), np.argmax(want, axis=1))

    loaded = tc.load_he_model(he, model.save_to_buffer())
    assert isinstance(loaded, tc.NeuralNet)
    np.testing.assert_allclose(run(loaded, he, x), got, atol=1e-6)
    decrypted = model.decrypt_decode()
    assert isinstance(decrypted, tc.NeuralNetPlain)
    decrypted.compare_weights(plain, False, 1e-6)
    with pytest.raises(RuntimeError):
        decrypted.compare_weights(tc.PlainModel.create(
            tc.PlainModelHyperParams(), [os.path.join(ONNX, NETWORKS[1])]), False, 1e-6)


def test_network_without_context_creates_its_own():
    name = NETWORKS[0]
    case = PREDICTIONS[name]
    x, want = tensor(case["input"]), tensor(case["output"])
    req = tc.HeRunRequirements()
    req.set_he_context_options(["SEAL_CKKS"])
    req.set_not_secure()
    req.optimize_for_batch_size(2)
    net = tc.NeuralNet()
    assert net.get_he_context() is None
    net.encode_encrypt([os.path.join(ONNX, name)], req)
    he = net.get_created_he_context()
    assert isinstance(he, tc.SealCkksContext) and net.get_he_context() is he
    got = run(net, he, x)
    assert np.max(np.abs(got - want)) <= 1e-3 * max(1, np.max(np.abs(want)))


def test_verbosity_level(capfd):
    # Messages of the network's layers appear above level 0, and of its
    # plain circuit's validation at level 3.
    plain, profile, he = compiled(NETWORKS[0], True)
    model = plain.get_empty_he_model(he)
    model.encode_encrypt(plain, profile)
    x = tensor(PREDICTIONS[NETWORKS[0]]["input"])
    path = os.path.join(ONNX, NETWORKS[0])
    capfd.readouterr()
    try:
        tc.set_neural_net_verbosity_level(tc.Verbosity.VERBOSITY_LOW)
        run(model, he, x)
        assert "layer" in capfd.readouterr().out
        tc.set_neural_net_verbosity_level(tc.Verbosity.VERBOSITY_DETAILED)
        tc.PlainModel.create(tc.PlainModelHyperParams(), [path])
        assert "Validated tensor circuit" in capfd.readouterr().out
    finally:
        tc.set_neural_net_verbosity_level(tc.Verbosity.VERBOSITY_NONE)
    run(model, he, x)
    tc.PlainModel.create(tc.PlainModelHyperParams(), [path])
    assert capfd.readouterr().out == ""
    with pytest.raises(TypeError):
        tc.set_neural_net_verbosity_level(3)
