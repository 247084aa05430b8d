"""The classic models from Python: XGBoost, k-means, the anti-money-laundering
model, ARIMA and the completely random forest, against the committed
fixtures of the library's own tests."""

import gc
import json
import os
import struct

import numpy as np
import pytest

import pytilecrypt as tc

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data")


def fixture(*parts):
    return os.path.join(DATA, *parts)


def load_json(*parts):
    with open(fixture(*parts)) as f:
        return json.load(f)


def road(model, x):
    """Encrypts x with the model's encoder, predicts, decrypts."""
    he = model.get_he_context()
    io = model.create_model_io_encoder()
    data, out = tc.EncryptedData(he), tc.EncryptedData(he)
    io.encode_encrypt(data, [x])
    model.predict(out, data)
    return io.decrypt_decode_output(out)


@pytest.mark.parametrize("cls, bases", [
    (tc.XGBoost, (tc.HeModel, tc.Saveable)),
    (tc.XGBoostPlain, (tc.PlainModel, tc.Printable)),
    (tc.KMeans, (tc.HeModel,)),
    (tc.KMeansPlain, (tc.PlainModel,)),
    (tc.Aml, (tc.HeModel,)),
    (tc.AmlPlain, (tc.PlainModel,)),
    (tc.Arima, (tc.HeModel,)),
    (tc.ArimaPlain, (tc.PlainModel,)),
    (tc.Crf, (tc.Saveable,)),
    (tc.CrfPlain, (tc.Saveable,)),
])
def test_classes(cls, bases, mockup):
    for base in bases:
        assert issubclass(cls, base)
    if issubclass(cls, tc.HeModel):
        for model in (cls(), cls(mockup)):
            with pytest.raises(RuntimeError):
                model.get_profile()
        assert cls().get_he_context() is None
        assert cls(mockup).get_he_context() is mockup
        with pytest.raises(TypeError):
            cls(None)
    elif issubclass(cls, tc.PlainModel):
        assert cls.__init__.__doc__.startswith("__init__(self")
        assert "\n" not in cls.__init__.__doc__.strip()
    assert not issubclass(tc.Crf, tc.HeModel) and not issubclass(tc.CrfPlain, tc.PlainModel)
    assert tc.CRF_NUM_CATEGORIES == 2


def test_xgboost(make_profile):
    hp = tc.PlainModelHyperParams()
    hp.store_thresholds = True
    hp.grep, hp.frep, hp.number_of_cached_nodes = 4, 2, 1000
    plain = tc.PlainModel.create(hp, [fixture("trees", "xgb_multi.json")])
    assert isinstance(plain, tc.XGBoostPlain)
    expected = load_json("trees", "xgb_multi_expected.json")
    x = np.array(expected["inputs"])
    profile = make_profile("Mockup_Mockup", 16, 60, [16, 1], "DEFAULT", 0)
    he = tc.HeModel.create_context(profile)
    model = tc.XGBoost(he)
    model.encode_encrypt(plain, profile)
    np.testing.assert_allclose(road(model, x), expected["expected"], atol=1e-3)
    loaded = tc.load_he_model(he, model.save_to_buffer())
    assert isinstance(loaded, tc.XGBoost)
    assert isinstance(plain.get_empty_he_model(he), tc.XGBoost)


def test_kmeans(make_profile):
    centroids = np.loadtxt(fixture("lr_kmeans", "kmeans.csv"), delimiter=",")
    expected = load_json("lr_kmeans", "kmeans_expected.json")
    x = np.array(expected["samples"])

    plain = tc.KMeansPlain()
    for bad in (centroids.ravel(), centroids[None]):
        with pytest.raises(RuntimeError, match="c.order\\(\\) == 2"):
            plain.set_centroids(bad)
        with pytest.raises(RuntimeError):
            plain.validate_init()
    plain.set_centroids(np.rint(centroids * 100).astype(np.int64))
    plain.set_centroids(centroids)
    with pytest.raises(RuntimeError):
        plain.set_centroids(centroids[:, :, None])
    (labels,) = plain.predict([x])
    np.testing.assert_array_equal(labels.ravel(), expected["predict"])

    profile = make_profile("Mockup_Mockup", 64, 40, [4, 2, 8], "DEFAULT", 2)
    he = tc.HeModel.create_context(profile)
    model = tc.KMeans(he)
    model.encode_encrypt(plain, profile)
    np.testing.assert_array_equal(road(model, x).ravel(), expected["predict"])


def test_aml_fits_on_mockup(make_profile):
    aml = load_json("classic", "aml.json")
    n = aml["numAccounts"]
    risks = np.array(aml["initialRisks"]).reshape(1, n, 2)
    hp = tc.PlainModelHyperParams()
    hp.trainable = True
    hp.aml_delta, hp.aml_iterations, hp.num_accounts = 0.3, 2, n
    plain = tc.PlainModel.create(hp, [fixture("classic", "aml_transactions.csv")])
    assert isinstance(plain, tc.AmlPlain)
    plain.fit([risks])
    with pytest.raises(RuntimeError, match="predict is not supported"):
        plain.predict([risks])

    profile = make_profile("Mockup_Mockup", 8192, 3, [128, 64, 1], "Default", 2)
    he = tc.HeModel.create_context(profile)
    model = tc.Aml(he)
    model.encode_encrypt(plain, profile)
    io = model.create_model_io_encoder()
    data = tc.EncryptedData(he)
    io.encode_encrypt(data, [risks])
    model.fit(data)
    decrypted = model.decrypt_decode()
    assert isinstance(decrypted, tc.AmlPlain)
    decrypted.compare_weights(plain, False, 1e-5)
    hp.aml_delta = 1.0
    other = tc.PlainModel.create(hp, [fixture("classic", "aml_transactions.csv")])
    other.fit([risks])
    with pytest.raises(RuntimeError):
        decrypted.compare_weights(other, False, 1e-5)
    with pytest.raises(RuntimeError, match="cannot perform predict"):
        model.predict(tc.EncryptedData(he), data)


def test_arima_forecasts_and_fits_on_mockup(make_profile):
    arima = load_json("classic", "arima.json")
    case = arima["predict"][3]
    series = np.array(case["series"]).reshape(-1, 1)
    hp = tc.PlainModelHyperParams()
    hp.p, hp.d, hp.mu, hp.theta1 = case["p"], case["d"], case["mu"], case["theta1"]
    hp.phi = case["phi"]
    hp.num_values_used_for_prediction = len(series)
    plain = tc.PlainModel.create(hp)
    assert isinstance(plain, tc.ArimaPlain)
    profile = make_profile("Mockup_Mockup", 64, 120, [64, 1], "Default", 0)
    he = tc.HeModel.create_context(profile)
    model = tc.Arima(he)
    model.encode_encrypt(plain, profile)
    assert road(model, series)[0, 0] == pytest.approx(case["forecast"], abs=1e-9)

    fit = arima["fit"][3]
    hp = tc.PlainModelHyperParams()
    hp.trainable = True
    hp.p, hp.d, hp.num_samples = fit["p"], fit["d"], len(fit["series"])
    hp.num_values_used_for_prediction = 0
    profile = make_profile("Mockup_Mockup", 256, 120, [256, 1], "Default", 0)
    he = tc.HeModel.create_context(profile)
    model = tc.Arima(he)
    model.encode_encrypt(tc.PlainModel.create(hp), profile)
    io = model.create_model_io_encoder()
    data = tc.EncryptedData(he)
    io.encode_encrypt(data, [np.array(fit["series"]).reshape(-1, 1)])
    model.fit(data)
    got = model.decrypt_decode().get_hyper_params()
    np.testing.assert_allclose(got.phi, fit["phi"], atol=1e-6)
    assert got.mu == pytest.approx(fit["mu"], abs=1e-6)
    assert got.theta1 == pytest.approx(fit["theta1"], abs=1e-6)
    assert got.varw == pytest.approx(fit["varw"], abs=1e-5)


# The random forest: a categorical predictor on columns 0-1 and an ordinal one
# on 2-3. Trees of depth 1 split one of the two predictors, so a sample's
# leaf is the column it holds in that predictor.
PREDICTORS = ([{0, 1}], [{2, 3}])


def one_hot_samples(n, seed):
    rng = np.random.default_rng(seed)
    x = np.zeros((n, 4))
    x[np.arange(n), rng.integers(0, 2, n)] = 1
    x[np.arange(n), 2 + rng.integers(0, 2, n)] = 1
    return x, rng.integers(0, 2, n).astype(float)


def recount(x, y, cols):
    """Per sample, the training samples of each class that share its column
    among cols."""
    res = np.zeros((len(x), 2))
    for s in range(len(x)):
        same = x[:, cols] @ x[s, cols] == 1
        res[s] = [np.sum(same & (y == 0)), np.sum(same & (y == 1))]
    return res


@pytest.fixture(scope="module")
def forest():
    he = tc.MockupContext()
    he.init(tc.HeConfigRequirement.insecure(64, 8, 40, 20))
    crf = tc.Crf(he)
    assert not crf.are_hyper_params_set()
    crf.set_hyper_params(5, 1, *PREDICTORS, seed=11)
    assert crf.are_hyper_params_set()
    del he
    gc.collect()  # the forest keeps its context
    x, y = one_hot_samples(40, 1)
    enc = crf.encode_encrypt_input(x, y[:, None])
    assert isinstance(enc, tuple) and len(enc) == 2
    assert all(isinstance(t, tc.CTileTensor) for t in enc)
    crf.fit(*enc)
    return crf, x, y


def test_crf_counts_match_a_recount(forest):
    crf, x, y = forest
    plain = crf.decrypt_decode()
    assert isinstance(plain, tc.CrfPlain)
    assert plain.get_num_input_cols() == 4
    counts = plain.predict_count_all_trees(x)
    assert counts.shape == (5, len(x), 2)
    by_predictor = [recount(x, y, [0, 1]), recount(x, y, [2, 3])]
    for t in range(5):
        assert any(np.array_equal(counts[t], r) for r in by_predictor), t

    proba = plain.predict_proba(x)
    total = counts.sum(axis=0)
    np.testing.assert_allclose(proba, total / total.sum(axis=1, keepdims=True))
    labels = plain.predict(x)
    assert labels.shape == (len(x), 1)
    clear = proba[:, 0] != proba[:, 1]
    np.testing.assert_array_equal(labels[clear, 0], np.argmax(proba[clear], axis=1))
    with pytest.raises(ValueError):
        plain.predict(x[:, :3])


def test_crf_seeds_and_refusals(forest, mockup):
    crf, x, y = forest
    # The same seed draws the same trees; -1 keeps the constructor's seed,
    # -2 is a seed of its own.
    def counts_of(seed):
        other = tc.Crf(mockup)
        other.set_hyper_params(5, 1, *PREDICTORS, seed=seed)
        other.fit(*other.encode_encrypt_input(x, y[:, None]))
        return other.decrypt_decode().predict_count_all_trees(x)

    np.testing.assert_array_equal(counts_of(11), crf.decrypt_decode().predict_count_all_trees(x))

    # The saved forest ends with the seed and the predictors: the categorical
    # ones first, then the ordinal ones, each in list order.
    def saved_tail(seed):
        other = tc.Crf(mockup)
        other.set_hyper_params(2, 1, [{4, 5}], [{0, 1}, {2, 3}], seed=seed)
        return other.save_to_buffer()[-(8 + 8 + 3 * 20 + 1):]

    predictors = b"".join(struct.pack("<iQii", kind, 2, *cols)
                          for kind, cols in ((0, (4, 5)), (1, (0, 1)), (1, (2, 3))))
    assert saved_tail(-2) == struct.pack("<qQ", -2, 3) + predictors + b"\x00"
    assert saved_tail(7) == struct.pack("<qQ", 7, 3) + predictors + b"\x00"
    # -1 keeps the seed drawn at construction.
    kept = tc.Crf(mockup)
    kept.set_hyper_params(2, 1, [{4, 5}], [{0, 1}, {2, 3}])
    first = kept.save_to_buffer()
    kept.set_hyper_params(2, 1, [{4, 5}], [{0, 1}, {2, 3}], seed=-1)
    assert kept.save_to_buffer() == first
    assert first[-(8 + 8 + 3 * 20 + 1):][:8] != struct.pack("<q", -1)
    assert first[-(8 + 8 + 3 * 20 + 1):][8:] == struct.pack("<Q", 3) + predictors + b"\x00"
    with pytest.raises(TypeError):
        crf.set_hyper_params(5, 1, [{0, 1}], [], seed=2**31)
    with pytest.raises(TypeError):
        tc.Crf(None)
    with pytest.raises(RuntimeError, match="not fit"):
        tc.Crf(mockup).decrypt_decode()


def test_crf_plain_settings(forest):
    crf, x, y = forest
    plain = crf.decrypt_decode()
    empty = np.zeros((1, 4))  # no predictor set: reaches no leaf
    ratio = np.array([np.sum(y == 0), np.sum(y == 1)]) / len(y)
    np.testing.assert_allclose(plain.predict_proba(empty)[0], ratio)

    plain.set_nan_handling_method("value", (0.3, 0.7))
    np.testing.assert_allclose(plain.predict_proba(empty)[0], [0.3, 0.7])
    for bad in ("mean", "Value"):
        with pytest.raises(ValueError, match="Unsupported nan handling method"):
            plain.set_nan_handling_method(bad)
    np.testing.assert_allclose(plain.predict_proba(empty)[0], [0.3, 0.7])
    plain.set_category_weights((2.0, 1.0))  # not refreshed outside "data_ratio"
    np.testing.assert_allclose(plain.predict_proba(empty)[0], [0.3, 0.7])
    plain.set_nan_handling_method("value")
    np.testing.assert_allclose(plain.predict_proba(empty)[0], [0, 0])
    plain.set_nan_handling_method("nan")
    assert np.isnan(plain.predict_proba(empty)).all()
    plain.set_nan_handling_method("data_ratio")
    weighted = ratio * [2, 1]
    np.testing.assert_allclose(plain.predict_proba(empty)[0], weighted / weighted.sum())

    before = plain.predict_proba(x)
    with pytest.raises(ValueError, match="Unsupported prediction method"):
        plain.set_prediction_method("VOTING")
    np.testing.assert_array_equal(plain.predict_proba(x), before)
    plain.set_prediction_method("voting")
    plain.set_prediction_method()
    np.testing.assert_array_equal(plain.predict_proba(x), before)

    # A forest without trees has no training data ratio to give.
    new = tc.CrfPlain()
    for call in (lambda: new.set_category_weights((2.0, 1.0)),
                 lambda: new.set_nan_handling_method("data_ratio")):
        with pytest.raises(RuntimeError, match="holds none"):
            call()
    new.set_nan_handling_method("value", (0.5, 0.5))
    new.load_from_buffer(plain.save_to_buffer())
    np.testing.assert_allclose(new.predict_proba(x), before)
