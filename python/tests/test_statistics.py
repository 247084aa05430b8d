import base64
import gc
import json
import os

import numpy as np
import pytest

import pytilecrypt as tc

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data", "statistic")
with open(os.path.join(DATA, "stats_expected.json")) as f:
    EXPECTED = json.load(f)


@pytest.fixture(scope="module")
def he():
    c = tc.MockupContext()
    c.init(tc.HeConfigRequirement.insecure(64, 40, 40, 20))
    return c


def chunk_csv(tmp_path, name, first, last):
    with open(os.path.join(DATA, "stats.csv")) as f:
        lines = f.read().splitlines()
    path = tmp_path / name
    path.write_text("\n".join([lines[0]] + lines[1 + first:1 + last]) + "\n")
    return str(path)


def encrypted(he, path):
    d = tc.AnalysisData(he)
    d.encode_encrypt(tc.AnalysisDataPlain(path))
    return d


def user_bounds():
    b = EXPECTED["user_bounds"]
    return {"bins": EXPECTED["bins"],
            "lower_bounds": {k: v[0] for k, v in b.items()},
            "upper_bounds": {k: v[1] for k, v in b.items()}}


def check_results(res, histogram_key):
    assert list(res) == sorted(res)
    for name, counts in EXPECTED[histogram_key].items():
        bins = res["histogram"][name]["bins"]
        assert [b["samples"] for b in bins] == pytest.approx(counts, abs=1e-6)
    cells = {f'{c["row"]},{c["col"]}': c["value"] for c in res["heatmap"]["data"]}
    for pair, value in EXPECTED["correlation"].items():
        assert cells[pair] == pytest.approx(value, rel=1e-4, abs=1e-6)
    simple = res["simpleStats"]
    for name, s in EXPECTED["simple"].items():
        for key in ("mean", "variance", "std"):
            assert simple[key][name] == pytest.approx(s[key], rel=1e-4, abs=1e-6)
        assert simple["confidence_interval"][name] == pytest.approx(
            s["confidence_interval"], rel=1e-4)


@pytest.mark.parametrize("value, json_type", [
    (True, "boolean"),                 # a bool stays a bool, not 1
    (b"\x00\xffab", "string"),          # bytes become Base64 text
    ((1, "a"), "array"),
    ({"a": 1}, "object"),
    (np.float64(7.0), None),           # numpy floats are floats
    (2 ** 63, None),                   # beyond int64: unsigned
])
def test_params_conversion_table(he, value, json_type):
    # The histogram takes only numbers as bounds: the library's message
    # names the JSON type that the Python value became.
    params = {"histogram": {"lower_bounds": {"a": value}}}
    if json_type is None:
        tc.StatisticsCalculator(he, params)
    else:
        with pytest.raises(RuntimeError, match="but is " + json_type):
            tc.StatisticsCalculator(he, params)


@pytest.mark.parametrize("value", [
    {1, 2}, object(), 2 ** 64, np.int64(3), np.bool_(True),
])
def test_params_conversion_refuses_with_type_error(he, value):
    with pytest.raises(TypeError):
        tc.StatisticsCalculator(he, {"histogram": {"bins": value}})


def test_params_keys_are_text_and_unknown_names_are_refused(he):
    with pytest.raises(ValueError,
                       match=r"Statistic creation failed: Unkown statistic type mean\."):
        tc.StatisticsCalculator(he, {"mean": None})
    with pytest.raises(ValueError, match="Unkown statistic type 1"):
        tc.StatisticsCalculator(he, {1: None})


def test_one_chunk_results_match_the_expected_values(he):
    path = os.path.join(DATA, "stats.csv")
    plain = tc.AnalysisDataPlain(path)
    assert plain.get_column_names() == ["neg", "const", "ints", "mixed"]
    data = encrypted(he, path)
    calc = tc.StatisticsCalculator(
        he, {"simpleStats": {}, "heatmap": None,
             "histogram": {"bins": EXPECTED["bins"]}})
    calc.set_metadata(data.get_metadata())
    calc.add_data(data.get_data())
    out = calc.compute()
    # The calculator's output class has no Python class of its own.
    assert type(out) is tc.StatisticOutput
    check_results(out.decrypt_decode(), "histogram_metadata")


def test_merged_chunks_give_the_same_results(he, tmp_path):
    rows = EXPECTED["rows"]
    first = encrypted(he, chunk_csv(tmp_path, "a.csv", 0, 75))
    second = encrypted(he, chunk_csv(tmp_path, "b.csv", 75, rows))
    merged = tc.AnalysisMetadata(he)
    merged.add(first.get_metadata())
    merged.add(second.get_metadata())
    assert merged.get_column_names() == ["neg", "const", "ints", "mixed"]
    calc = tc.StatisticsCalculator(
        he, {"histogram": user_bounds(), "heatmap": None, "simpleStats": {}})
    calc.set_metadata(merged)
    for d in (first, second):
        calc.add_data(d.get_data())
    check_results(calc.compute().decrypt_decode(), "histogram_user")

    headerless = tmp_path / "c.csv"
    headerless.write_text("1,2,3,4\n5,6,7,8\n")
    other = tc.AnalysisMetadata(he)
    other.init(tc.AnalysisDataPlain(str(headerless), False))
    assert other.get_column_names() == ["COL_0", "COL_1", "COL_2", "COL_3"]
    with pytest.raises(ValueError, match="different columns"):
        merged.add(other)


@pytest.mark.parametrize("stat, output", [
    ("Heatmap", "HeatmapOutput"),
    ("Histogram", "HistogramOutput"),
    ("SimpleStats", "SimpleStatsOutput"),
])
def test_outputs_come_back_as_their_own_classes(he, tmp_path, stat, output):
    data = encrypted(he, os.path.join(DATA, "stats.csv"))
    s = getattr(tc, stat)(he)
    assert isinstance(s, tc.Statistic) and isinstance(s, tc.StatisticApi)
    s.set_metadata(data.get_metadata())
    s.add_data(data.get_data())
    out = s.compute()
    assert type(out) is getattr(tc, output)
    assert s.compute() is out
    expected = out.decrypt_decode()

    loaded = tc.load_statistic_output(he, out.save_to_buffer())
    assert type(loaded) is getattr(tc, output)
    assert loaded.decrypt_decode() == expected
    path = str(tmp_path / "out.bin")
    out.save_to_file(path)
    assert type(tc.load_statistic_output_from_file(he, path)) is getattr(tc, output)
    empty = getattr(tc, output)(he)
    empty.load_from_buffer(out.save_to_buffer())
    assert empty.decrypt_decode() == expected


def test_loader_refusals(he, tmp_path):
    data = encrypted(he, chunk_csv(tmp_path, "a.csv", 0, 4))
    with pytest.raises(RuntimeError, match="Expected input to contain an object "
                       "of type StatisticOutput. Instead found AnalysisData"):
        tc.load_statistic_output(he, data.save_to_buffer())
    with pytest.raises(RuntimeError):
        tc.load_statistic_output(he, b"")
    with pytest.raises(TypeError):
        tc.load_statistic_output(he, "not bytes")
    with pytest.raises(RuntimeError, match="Failed to open file"):
        tc.AnalysisDataPlain(str(tmp_path / "missing.csv"))
    with pytest.raises(TypeError):
        tc.StatisticApi()
    with pytest.raises(TypeError):
        data.encode_encrypt(tc.AnalysisDataPlain(chunk_csv(tmp_path, "b.csv", 0, 2)),
                            2 ** 40)


def test_objects_keep_their_context_alive(tmp_path):
    he = tc.MockupContext()
    he.init(tc.HeConfigRequirement.insecure(64, 40, 40, 20))
    data = encrypted(he, chunk_csv(tmp_path, "a.csv", 0, 20))
    stat = tc.SimpleStats(he)
    calc = tc.StatisticsCalculator(he, {"simpleStats": {}})
    del he
    gc.collect()
    metadata = data.get_metadata()
    tensor = data.get_data()
    del data
    gc.collect()
    for s in (stat, calc):
        s.set_metadata(metadata)
        s.add_data(tensor)
    out = stat.compute()
    del stat, metadata, tensor
    gc.collect()
    res = out.decrypt_decode()
    assert res["mean"]["const"] == pytest.approx(7.0)
    assert calc.compute().decrypt_decode()["simpleStats"] == res


def test_simple_stats_on_seal(tmp_path):
    he = tc.SealCkksContext()
    he.init(tc.HeConfigRequirement.insecure(512, 24, 40, 10))
    path = chunk_csv(tmp_path, "a.csv", 0, 40)
    values = np.loadtxt(path, delimiter=",", skiprows=1)
    stat = tc.SimpleStats(he)
    data = encrypted(he, path)
    stat.set_metadata(data.get_metadata())
    stat.add_data(data.get_data())
    res = stat.compute().decrypt_decode()
    for j, name in enumerate(["neg", "const", "ints", "mixed"]):
        assert res["mean"][name] == pytest.approx(values[:, j].mean(), abs=1e-4)
