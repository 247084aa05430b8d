import os

# Idle OpenMP threads sleep instead of spinning: the tests run many tiny
# parallel loops, often beside other work on the machine. Read once, when the
# library is loaded.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

import numpy as np  # noqa: E402
import pytest  # noqa: E402

import pytilecrypt as tc  # noqa: E402

SLOTS = 16
DEPTH = 4


@pytest.fixture
def mockup():
    he = tc.MockupContext()
    he.init(tc.HeConfigRequirement.insecure(SLOTS, DEPTH))
    return he


@pytest.fixture
def enc(mockup):
    return tc.Encoder(mockup)


@pytest.fixture(scope="module")
def seal():
    """A small but real CKKS context (insecure parameters keep it fast)."""
    he = tc.SealCkksContext()
    he.init(tc.HeConfigRequirement.insecure(512, 2, 30, 10))
    return he


def values(n=SLOTS, seed=0):
    return np.random.default_rng(seed).uniform(-2, 2, n)
