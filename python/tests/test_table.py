import gc
import json
import os

import pytest

import pytilecrypt as tc

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CSV = os.path.join(ROOT, "tests", "data", "db", "table.csv")
with open(os.path.join(ROOT, "tests", "data", "db", "table_expected.json")) as f:
    EXPECTED = json.load(f)
Cmp = tc.ComparisonType


def mockup():
    he = tc.MockupContext()
    he.init(tc.HeConfigRequirement.insecure(64, 30, 40, 20))
    return he


@pytest.fixture(scope="module")
def table():
    return tc.Table(mockup(), CSV)


def test_queries_over_whole_columns(table):
    e = EXPECTED["all"]
    assert table.get_num_of_rows() == EXPECTED["rows"]
    assert table.post_process_sum_query(table.sum_query("salary")) == pytest.approx(e["sum"])
    assert table.post_process_sum_squares_query(
        table.sum_squares_query("salary")) == pytest.approx(e["sumSquares"])
    avg = table.average_query("salary")
    assert isinstance(avg, tuple) and avg[1] == EXPECTED["rows"]
    std = table.standard_deviation_query("salary")
    assert isinstance(std[0], tc.FieldVector)
    # Tuples and lists of the same two items are both pairs.
    for pair in (avg, list(avg)):
        assert table.post_process_average_query(pair) == pytest.approx(e["average"])
    for pair in (std, list(std)):
        assert table.post_process_std_dev_query(pair) == pytest.approx(e["std"])
    with pytest.raises(TypeError):
        table.post_process_average_query((avg[0], avg[1], 1))


@pytest.mark.parametrize("case", EXPECTED["filtered"][:5] + EXPECTED["filtered"][5::5],
                         ids=lambda c: f'{c["comparison"]}{c["value"]}')
def test_filtered_queries(table, case):
    ct = getattr(Cmp, case["comparison"])
    v = table.create_compare_value(case["value"], "age", True)
    count = table.post_process_count_query(table.count_query("age", v, ct))
    assert isinstance(count, int) and count == case["count"]
    assert table.post_process_sum_query(
        table.sum_query("salary", "age", v, ct)) == pytest.approx(case["sum"])
    assert table.post_process_sum_squares_query(
        table.sum_squares_query("salary", "age", v, ct)) == pytest.approx(case["sumSquares"])
    assert table.post_process_average_query(
        table.average_query("salary", "age", v, ct)) == pytest.approx(case["average"])
    assert table.post_process_std_dev_query(
        table.standard_deviation_query("salary", "age", v, ct)) == pytest.approx(case["std"])


def test_compare_values_indicators_and_errors(table):
    by_name = table.create_compare_value(30, "age", True)
    by_bits = table.create_compare_value(30, 8, True)
    assert by_name.save_to_buffer() != b"" and by_bits.save_to_buffer() != b""
    assert table.post_process_count_query(table.count_query("age", by_bits, Cmp.IS_EQUAL)) == 3
    indicators = table.create_indicators_for_col("age", by_name, Cmp.IS_EQUAL)
    assert isinstance(indicators, list) and all(isinstance(f, tc.Field) for f in indicators)
    products = table.mult_indicators("salary", indicators)
    assert len(products) == len(indicators)
    # Items of a FieldVector are taken too.
    again = table.mult_indicators("salary", list(tc.FieldVector(indicators)))
    assert [f.save_to_buffer() for f in again] == [f.save_to_buffer() for f in products]
    with pytest.raises(TypeError):
        table.mult_indicators("salary", [1])
    with pytest.raises(RuntimeError, match="no column with name nope"):
        table.get_cell_content("nope", 0)
    with pytest.raises(IndexError):
        table.get_cell_content("salary", 10 ** 6)
    with pytest.raises(TypeError):
        table.count_query("age", by_name, 0)
    with pytest.raises(TypeError):
        table.post_process_average_query([by_name])
    assert Cmp.IS_EQUAL == 0 and int(Cmp.IS_SMALLER_EQUAL) == 4
    assert tc.FieldType(1) == tc.FieldType.NUM
    assert not hasattr(tc, "IS_EQUAL") and not hasattr(tc, "NUM")


def test_csv_constructor_and_flags(tmp_path):
    he = mockup()
    with pytest.raises(RuntimeError, match="Failed to open file " + str(tmp_path / "no.csv")):
        tc.Table(he, str(tmp_path / "no.csv"))
    assert tc.Table(he).get_num_of_rows() == 0
    assert tc.Table(he, False, True).get_num_of_rows() == 0
    small = tmp_path / "t.csv"
    small.write_text("k:HYBRID_BITWISE;4,x:NUM\n1,2.5\n3,4\n1,1\n")
    t = tc.Table(he, str(small), inverse_optimisation_on=False)
    one = t.create_compare_value(1, "k")
    assert t.post_process_sum_query(t.sum_query("x", "k", one, Cmp.IS_EQUAL)) == pytest.approx(3.5)
    with pytest.raises(RuntimeError, match="comparison is supported only with optimization"):
        t.count_query("k", one, Cmp.IS_GREATER)
    # Compare values follow the flag in force when they are made.
    t.set_inverse_optimization(True)
    one = t.create_compare_value(1, "k")
    assert t.post_process_count_query(t.count_query("k", one, Cmp.IS_GREATER)) == 1
    cells = t.get_cell_content("x", 0)
    assert isinstance(cells, tc.CTileVector) and len(cells) == 1
    # Saved and loaded through the Saveable members.
    loaded = tc.Table(he)
    loaded.load_from_buffer(t.save_to_buffer())
    assert loaded.get_num_of_rows() == 3


def test_field_bytes_files_and_loading_into_a_non_empty_field(table, tmp_path):
    he = mockup()
    t = tc.Table(he, CSV)
    v = t.create_compare_value(30, "age", True)
    saved = v.save_to_buffer()
    f = tc.Field(he)
    f.load_from_buffer(saved)
    assert f.save_to_buffer() == saved
    path = str(tmp_path / "f.bin")
    size = v.save_to_file(path)
    assert size == len(saved)
    # A load replaces the content: loading twice gives the same field.
    assert f.load_from_file(path) == size
    assert f.save_to_buffer() == saved
    small = t.sum_query("salary")
    f.load_from_buffer(small.save_to_buffer())
    assert f.save_to_buffer() == small.save_to_buffer()
    # A refused load changes nothing.
    with pytest.raises(RuntimeError):
        f.load_from_buffer(saved[:-3])
    assert f.save_to_buffer() == small.save_to_buffer()
    with pytest.raises(TypeError):
        f.load_from_buffer(bytearray(saved))
    with pytest.raises(RuntimeError, match="Failed to open file"):
        f.load_from_file(str(tmp_path / "missing.bin"))
    assert t.post_process_sum_query(f) == pytest.approx(EXPECTED["all"]["sum"])


def test_field_vector_items_are_views_and_contexts_stay_alive():
    he = mockup()
    t = tc.Table(he, CSV)
    v = t.create_compare_value(30, "age", True)
    fv = t.average_query("salary", "age", v, Cmp.IS_EQUAL)
    del he, v
    gc.collect()
    assert len(fv) == 2 and fv
    last = fv[-1]
    with pytest.raises(IndexError):
        fv[2]
    before = t.post_process_average_query(fv)
    # Items follow their vector when it grows.
    for _ in range(20):
        fv.append(fv[0])
    assert last.save_to_buffer() == fv[1].save_to_buffer()
    del fv[2:]
    assert t.post_process_average_query(fv) == pytest.approx(before)
    assert not tc.FieldVector()
    copy = tc.FieldVector(list(fv))
    assert len(copy) == 2
    fv.clear()
    with pytest.raises(IndexError):
        last.save_to_buffer()
    del t
    gc.collect()
    assert len(copy[0].save_to_buffer()) > 0


def test_filtered_count_and_average_on_seal(tmp_path):
    he = tc.SealCkksContext()
    he.init(tc.HeConfigRequirement.insecure(512, 9, 40, 10))
    small = tmp_path / "t.csv"
    small.write_text("k:HYBRID_BITWISE;4,x:NUM\n1,2.5\n3,4\n1,1\n-2,8\n")
    t = tc.Table(he, str(small))
    v = t.create_compare_value(1, "k", True)
    assert t.post_process_count_query(t.count_query("k", v, Cmp.IS_GREATER_EQUAL)) == 3
    assert t.post_process_average_query(
        t.average_query("x", "k", v, Cmp.IS_EQUAL)) == pytest.approx(1.75, abs=1e-4)
