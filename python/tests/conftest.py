import os

# Idle OpenMP threads sleep instead of spinning: the tests run many tiny
# parallel loops, often beside other work on the machine. Read once, when the
# library is loaded.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")
# The profile optimizer's cost models, read when a model is compiled.
os.environ.setdefault(
    "TILECRYPT_RESOURCES_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources"))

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


@pytest.fixture(scope="session")
def make_profile():
    """An HE profile of the given context kind, ring, layout and mode, as the
    profile optimizer would write it."""
    import json

    def make(context_name, slots, depth, layout, mode, batch_dim, fit=False,
             encrypted=True, circuit=False, bootstrap=None):
        """bootstrap: (minimal chain index for bootstrapping, target chain
        index) of a requirement with automatic bootstrapping."""
        p = json.loads(tc.HeProfile().to_string())
        req = p["he_conf_req"]
        req.update(security_level="0", integer_part_precision="10",
                   fractional_part_precision="40", num_slots=str(slots),
                   multiplication_depth=str(depth))
        if bootstrap is not None:
            req.update(bootstrappable="true", automatic_bootstrapping="true",
                       bootstrap_config={"exists": "true"})
            p["bootstrap_config"] = {
                "min_chain_index_for_bootstrapping": str(bootstrap[0]),
                "target_chain_index": str(bootstrap[1])}
        p["tile_layout"] = {"num_dims": str(len(layout)),
                            **{f"t{k + 1}": str(t) for k, t in enumerate(layout)}}
        p.update(context_name=context_name, mode_name=mode, fit_mode=str(fit).lower(),
                 optimal_batch_size=str(layout[batch_dim]),
                 model_encrypted=str(encrypted).lower(),
                 circuit_optimization=str(circuit).lower(),
                 base_chain_index=str(depth if bootstrap is None else bootstrap[1]))
        profile = tc.HeProfile()
        profile.from_string(json.dumps(p))
        return profile

    return make
