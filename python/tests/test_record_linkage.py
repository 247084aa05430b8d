import os

import pytest

import pytilecrypt as tc

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DATA = os.path.join(ROOT, "tests", "data", "er")


@pytest.fixture(autouse=True)
def resources(monkeypatch):
    # The nickname table is read from the resources directory.
    monkeypatch.setenv("TILECRYPT_RESOURCES_DIR", os.path.join(ROOT, "resources"))


def config():
    c = tc.RecordLinkageConfig()
    c.set_records_fields(["id", "first", "last", "year", "city"], "first")
    c.set_num_bands_and_size_bands(10, 2)
    return c


def expected_counts():
    counts = {}
    with open(os.path.join(DATA, "rl_expected.txt")) as f:
        for line in f:
            words = line.split()
            if words[0] == "counts":
                counts[words[1]] = (int(words[2]), int(words[3]))
    return counts


def sent(package, rule):
    """The package as the peer receives it."""
    received = tc.RecordLinkagePackage(rule)
    received.load_from_buffer(package.save_to_buffer())
    return received


def test_rule_settings():
    c = config()
    rule = tc.RecordLinkageRule(c)
    rule.set_field("first", tc.RL_RULE_SIMILAR, 2, 3)
    rule.set_field("year", tc.RL_RULE_EQUAL, 0, 0)
    assert rule.get_field_shingles_weight("first") == 2
    assert rule.get_field_shingles_size("first") == 3
    assert rule.get_field_shingles_weight("year") == -1
    with pytest.raises(RuntimeError, match="weight must be between 1 and 9"):
        rule.set_field("last", tc.RL_RULE_SIMILAR, 10, 3)


def test_two_parties_link_the_fixture_through_bytes():
    c = config()
    rule = tc.RecordLinkageRule(c)
    rule.set_field("year", tc.RL_RULE_EQUAL, 0, 0)
    rule.set_field("first", tc.RL_RULE_SIMILAR, 2, 3)
    rule.set_field("last", tc.RL_RULE_SIMILAR, 2, 3)
    a, b = tc.RecordLinkageManager(c), tc.RecordLinkageManager(c)
    a.init_records_from_file(os.path.join(DATA, "people_a.csv"))
    b.init_records_from_file(os.path.join(DATA, "people_b.csv"))
    assert a.get_num_of_records() == 18
    a.set_current_rule(rule)
    b.set_current_rule(rule)
    steps = (("encrypt_fields_for_equal_rule", "match_records_by_equal_rule"),
             ("encrypt_fields_for_similar_rule",
              "match_records_by_similar_rule"))
    for encrypt, match in steps:
        pa, pb = getattr(a, encrypt)(), getattr(b, encrypt)()
        pb_at_a, pa_at_b = sent(pb, rule), sent(pa, rule)
        a.apply_secret_key_to_records(pb_at_a)
        b.apply_secret_key_to_records(pa_at_b)
        getattr(a, match)(sent(pa_at_b, rule), pb_at_a)
        getattr(b, match)(sent(pb_at_a, rule), pa_at_b)
    assert a.get_next_expected_function_name() == "setCurrentRule"
    counts = expected_counts()
    assert a.get_num_matched_records(False) == counts["A"]
    assert b.get_num_matched_records(False) == counts["B"]


def run_iteration(a, b, rule, wire):
    """One protocol iteration; wire carries a package from one party to the
    other (bytes in between). Returns the expected-name sequence of a."""
    names = [a.get_next_expected_function_name()]
    a.set_current_rule(rule)
    b.set_current_rule(rule)
    names.append(a.get_next_expected_function_name())
    for encrypt, match in (("encrypt_fields_for_equal_rule", "match_records_by_equal_rule"),
                           ("encrypt_fields_for_similar_rule", "match_records_by_similar_rule")):
        pa, pb = getattr(a, encrypt)(), getattr(b, encrypt)()
        names.append(a.get_next_expected_function_name())
        pb_at_a, pa_at_b = wire(pb), wire(pa)
        a.apply_secret_key_to_records(pb_at_a)
        b.apply_secret_key_to_records(pa_at_b)
        names.append(a.get_next_expected_function_name())
        getattr(a, match)(wire(pa_at_b), pb_at_a)
        getattr(b, match)(wire(pb_at_a), pa_at_b)
        names.append(a.get_next_expected_function_name())
    return names


def over_bytes(package):
    received = tc.RecordLinkagePackage()
    received.load_from_buffer(package.save_to_buffer())
    return received


def test_managers_work_on_their_own_configuration_copy():
    c = config()
    rule = tc.RecordLinkageRule(c)
    rule.set_field("year", tc.RL_RULE_EQUAL)
    rule.set_field("first", tc.RL_RULE_SIMILAR, 2, 3)
    rule.set_field("last", tc.RL_RULE_SIMILAR, 2, 3)
    a, b = tc.RecordLinkageManager(c), tc.RecordLinkageManager(c)
    # Changing or dropping the caller's configuration reaches no manager.
    c.set_num_bands_and_size_bands(1, 1)
    c.set_records_fields(["x"], "x")
    del c
    a.init_records_from_file(os.path.join(DATA, "people_a.csv"))
    b.init_records_from_file(os.path.join(DATA, "people_b.csv"), 100)
    names = run_iteration(a, b, rule, over_bytes)
    assert names == ["setCurrentRule", "encryptFieldsForEqualRule",
                     "applySecretKeyToRecords", "matchRecordsByEqualRule",
                     "encryptFieldsForSimilarRule", "applySecretKeyToRecords",
                     "matchRecordsBySimilarRule", "setCurrentRule"]
    counts = expected_counts()
    assert a.get_num_matched_records() == counts["A"]
    assert b.get_num_matched_records(False) == counts["B"]
    assert a.report_matched_records_along_with_other_side_records(b) == counts["A"]


def test_rule_types_and_half_rules_skip_their_steps():
    c = config()
    rule = tc.RecordLinkageRule(c)
    assert rule.get_field_rule_type("city") == tc.RecordLinkageRuleType.RL_RULE_NONE
    rule.set_field("city", tc.RL_RULE_SIMILAR)
    assert (rule.get_field_shingles_weight("city"), rule.get_field_shingles_size("city")) == (1, 5)
    copy = tc.RecordLinkageRule(rule)
    rule.set_field("city", tc.RL_RULE_EQUAL)
    assert copy.get_field_rule_type("city") == tc.RL_RULE_SIMILAR
    assert rule.get_field_rule_type("city") == tc.RL_RULE_EQUAL
    a, b = tc.RecordLinkageManager(c), tc.RecordLinkageManager(c)
    a.init_records_from_file(os.path.join(DATA, "people_a.csv"), 5)
    b.init_records_from_file(os.path.join(DATA, "people_b.csv"), 5)
    assert a.get_num_of_records() == 5
    names = run_iteration(a, b, rule, tc.RecordLinkagePackage)
    assert names[1:4] == ["encryptFieldsForEqualRule", "applySecretKeyToRecords",
                          "matchRecordsByEqualRule"]
    assert names[4:] == ["setCurrentRule"] * 4


def test_configuration_members_errors_and_texts():
    c = tc.RecordLinkageConfig()
    assert not c.is_fully_initialized()
    assert (c.get_num_bands(), c.get_size_bands()) == (-1, -1)
    assert c.get_verbosity() == tc.Verbosity.VERBOSITY_NONE
    c.set_records_fields(["id", 7, "name"], "name")
    assert c.get_fields_names() == ["id", "7", "name"]
    # A name field outside the names changes nothing.
    with pytest.raises(RuntimeError, match="titleOfNameField doesn't appear in fieldsNames."):
        c.set_records_fields(["a", "b"], "c")
    assert c.get_fields_names() == ["id", "7", "name"]
    assert c.get_name_field_name() == "name"
    with pytest.raises(RuntimeError, match="fieldsNames is empty."):
        c.set_records_fields([], "c")
    with pytest.raises(TypeError):
        c.set_records_fields(("a",), "a")
    with pytest.raises(RuntimeError, match="RecordLinkageConfig is not fully initialized"):
        tc.RecordLinkageManager(c)
    c.set_num_bands_and_size_bands(4, 3)
    c.set_verbosity(tc.Verbosity.VERBOSITY_REGULAR)
    assert c.is_fully_initialized() and c.get_verbosity() == tc.Verbosity.VERBOSITY_REGULAR
    copy = tc.RecordLinkageConfig(c)
    c.set_num_bands_and_size_bands(1, 1)
    assert copy.get_num_bands() == 4
    assert "number of bands: 4\n" in repr(copy) and "hashes per band: 3\n" in repr(copy)
    rule = tc.RecordLinkageRule(copy)
    rule.set_field("id", tc.RL_RULE_EQUAL)
    rule.set_field("name", tc.RL_RULE_SIMILAR, 2, 3)
    text = repr(rule)
    assert text.startswith("RecordLinkageRule:\n")
    assert "Field with equality rule: id\n" in text
    assert "{shingles weight= 2, shingles size= 3, fields= name}, " in text
    with pytest.raises(RuntimeError, match="given field does not appear"):
        rule.get_field_rule_type("nope")
    with pytest.raises(TypeError):
        rule.set_field("id", 0)
    package = tc.RecordLinkagePackage(tc.RecordLinkagePackage())
    assert "Point-to-Records map [size= 0]:" in repr(package)
    assert tc.RL_RULE_NONE == tc.RecordLinkageRuleType(2)
    m = tc.RecordLinkageManager(copy)
    with pytest.raises(RuntimeError, match="function called when not expected by the protocol"):
        m.match_records_by_equal_rule(package, package)
