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
