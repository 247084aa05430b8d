import gc
import json
import math

import pytest

import pytilecrypt as tc

A = tc.LRActivation
D = tc.LRDistribution
NAN = float("nan")

# name, default, a value to write (read back as written)
PROPERTIES = [
    ("verbose", False, True),
    ("trainable", False, True),
    ("init_random_weights", False, True),
    ("min_rand_value", -0.5, -2.0),
    ("max_rand_value", 0.5, 2.0),
    ("sparse_rate", 0.0, 0.3),
    ("number_of_features", -1, 30),
    ("model_subclass", "", "mlp"),
    ("logistic_regression_activation", A.SIGMOID_POLY_9, A.SIGN),
    ("number_of_classes", 2, 3),
    ("use_linear_regression_estimator", True, False),
    ("linear_regression_distribution_x", D.LR_UNIFORM_DISTRIBUTION, D.LR_NORMAL_DISTRIBUTION),
    ("linear_regression_min_x", 0.0, -1.0),
    ("linear_regression_max_x", 1.0, 4.0),
    ("linear_regression_mean_x", 0.0, 2.0),
    ("linear_regression_std_x", 1.0, 0.5),
    ("inverse_approximation_precision", 5, 7),
    ("negate_sigmoid_input", False, True),
    ("p", 1, 2),
    ("d", 0, 1),
    ("q", 1, 3),
    ("num_values_used_for_prediction", -1, 12),
    ("num_samples", -1, 100),
    ("mu", NAN, 0.25),
    ("theta1", NAN, 0.5),
    ("varw", NAN, 1.5),
    ("phi", [], [0.5, 0.25]),
    ("num_centers", -1, 4),
    ("features_scale_target", 500.0, 100.0),
    ("features_bin_size", 4, 8),
    ("feature_ranges", [], [(0.0, 1.0), (2.5, 3.0)]),
    ("grep", 3, 5),
    ("frep", 1, 2),
    ("number_of_cached_nodes", 10, 20),
    ("store_thresholds", False, True),
    ("round_before_storing_thresholds", False, True),
    ("model_specified_fixed_batch_size", False, True),
    ("num_accounts", 0, 9),
    ("aml_delta", 0.5, 0.75),
    ("aml_iterations", 1.0, 3.0),
    ("plain_poly_activation_coeffs_in_encrypted_nn", False, True),
    ("plain_batch_norm_in_encrypted_nn", False, True),
]


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b)


@pytest.mark.parametrize("name,default,value", PROPERTIES)
def test_property_default_write_read(name, default, value):
    hp = tc.PlainModelHyperParams()
    assert same(getattr(hp, name), default)
    setattr(hp, name, value)
    assert same(getattr(hp, name), value)
    assert same(getattr(tc.PlainModelHyperParams(), name), default)


def test_fit_hyper_params_defaults_view_and_copy():
    hp = tc.PlainModelHyperParams()
    fit = hp.fit_hyper_params
    assert (fit.fit_batch_size, fit.learning_rate, fit.number_of_iterations,
            fit.number_of_epochs) == (None, 0.1, 1, 1)
    fit.learning_rate = 0.01
    fit.fit_batch_size = 0
    assert hp.fit_hyper_params.learning_rate == 0.01
    assert hp.fit_hyper_params.fit_batch_size == 0
    fit.fit_batch_size = None
    assert hp.fit_hyper_params.fit_batch_size is None

    other = tc.PlainModelHyperParams()
    other.fit_hyper_params = hp.fit_hyper_params
    hp.fit_hyper_params.number_of_epochs = 9
    assert other.fit_hyper_params.learning_rate == 0.01
    assert other.fit_hyper_params.number_of_epochs == 1

    act = hp.logistic_regression_activation
    hp.logistic_regression_activation = A.NONE
    assert act == A.NONE  # a view shows the field as it is now

    del hp, other
    gc.collect()
    fit.number_of_iterations = 4  # the view keeps its owner alive
    assert fit.number_of_iterations == 4 and fit.number_of_epochs == 9
    with pytest.raises(TypeError):
        tc.FitHyperParams()


def test_lists_are_copies():
    hp = tc.PlainModelHyperParams()
    hp.phi = [0.5, 0.25]
    got = hp.phi
    got.append(1.0)
    assert hp.phi == [0.5, 0.25]
    hp.feature_ranges = [(0, 1), [2.5, 3]]
    assert hp.feature_ranges == [(0.0, 1.0), (2.5, 3.0)]
    with pytest.raises(TypeError):
        hp.feature_ranges = [(0, 1, 2)]
    assert hp.feature_ranges == [(0.0, 1.0), (2.5, 3.0)]


@pytest.mark.parametrize("name,value", [
    ("number_of_classes", 2**31),
    ("number_of_classes", 2.0),
    ("number_of_classes", None),
    ("mu", None),
    ("model_subclass", None),
    ("fit_hyper_params", None),
    ("logistic_regression_activation", 2),
    ("linear_regression_distribution_x", A.SIGN),
    ("phi", "ab"),
])
def test_refused_values_leave_field(name, value):
    hp = tc.PlainModelHyperParams()
    key = ((lambda f: f.learning_rate) if name == "fit_hyper_params"
           else (lambda v: v))
    before = key(getattr(hp, name))
    with pytest.raises(TypeError):
        setattr(hp, name, value)
    assert same(key(getattr(hp, name)), before)


def test_lenient_conversions():
    hp = tc.PlainModelHyperParams()
    hp.aml_delta = 1
    assert same(hp.aml_delta, 1.0)
    hp.verbose = True
    hp.verbose = None
    assert hp.verbose is False
    hp.model_subclass = b"cnn"
    assert hp.model_subclass == "cnn"


def test_load(tmp_path):
    hp = tc.PlainModelHyperParams()
    hp.load_from_buffer(json.dumps({"numberOfClasses": 3}).encode())
    assert hp.number_of_classes == 3 and hp.number_of_features == -1
    hp.load_from_buffer(b'{"noSuchKey": 1}')
    assert hp.number_of_classes == 3

    path = tmp_path / "hp.json"
    path.write_text(json.dumps({"learningRate": 0.5, "numberOfFeatures": 7,
                                "logisticRegressionActivation": "none"}))
    hp.load(str(path))
    assert hp.fit_hyper_params.learning_rate == 0.5
    assert hp.number_of_features == 7
    assert hp.logistic_regression_activation == A.NONE

    with pytest.raises(RuntimeError, match="Failed to open file"):
        hp.load(str(tmp_path / "missing.json"))
    with pytest.raises(RuntimeError):
        hp.load_from_buffer(b'{"numberOfClasses": 5, ')  # malformed
    with pytest.raises(ValueError, match="logisticRegressionActivation"):
        hp.load_from_buffer(b'{"numberOfClasses": 5, '
                            b'"logisticRegressionActivation": "cosine"}')
    for bad in ("{}", bytearray(b"{}")):
        with pytest.raises(TypeError):
            hp.load_from_buffer(bad)
    assert hp.number_of_classes == 3 and hp.number_of_features == 7


@pytest.mark.parametrize("enum,names", [
    (A, [("SIGMOID_POLY_3", 0), ("SIGMOID_POLY_7", 1), ("SIGMOID_POLY_9", 2),
         ("SIGN", 3), ("NONE", 4), ("DEFAULT", 2)]),
    (D, [("LR_NORMAL_DISTRIBUTION", 2), ("LR_UNIFORM_DISTRIBUTION", 1),
         ("LR_UNKNOWN_DISTRIBUTION", 0)]),
])
def test_enums(enum, names):
    assert [(n, int(v)) for n, v in enum.__members__.items()] == names
    assert not hasattr(tc, names[0][0])
    assert enum(2).name == names[[int(v) for _, v in names].index(2)][0]
