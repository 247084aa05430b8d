import gc

import pytest

import pytilecrypt as tc

T = tc.OptimizationTarget


def requirements(*calls):
    r = tc.HeRunRequirements()
    for name, args in calls:
        getattr(r, name)(*args)
    return r


# setup calls, the failing call, error class, the library's message
FAILURES = [
    ([("set_no_fixed_batch_size", ())], ("optimize_for_batch_size", (8,)),
     ValueError, "Cannot optimize for a "),
    ([("optimize_for_batch_size", (8,))], ("set_no_fixed_batch_size", ()),
     ValueError, 'Cannot set "no fixed batch size" mode'),
    ([], ("set_security_level", (100,)), ValueError,
     "Setting security level to below 128 is not allowed"),
    ([], ("set_fixed_num_slots", (100,)), ValueError,
     "Number of fixed slots must be a power of 2, 100 given"),
    ([], ("set_system_spec", (0.0, 1.0, 1, 1)), ValueError,
     "Parallelization speedup must be positive"),
    ([], ("set_system_spec", (1.0, 1.0, 1, 0)), ValueError,
     "Upload speed must be positive"),
    ([], ("set_he_context_options", ([],)), ValueError,
     "No HE context options were given"),
    ([], ("set_lazy_mode", (tc.LazyMode.LAZY_LOADING,)), RuntimeError,
     "Lazy loading of the model weights requires "),
    ([], ("set_he_context_options", (["NO_SUCH"],)), RuntimeError,
     "No registered HE context under the name NO_SUCH"),
    ([], ("set_optimization_target", (0,)), TypeError, ""),
    ([], ("set_aes_key_size", (-1,)), TypeError, ""),
    ([], ("set_max_model_memory", (1.5,)), TypeError, ""),
    ([], ("set_fixed_tile_layout", (None,)), TypeError, ""),
]


@pytest.mark.parametrize("setup,call,error,message", FAILURES)
def test_library_and_binding_failures(setup, call, error, message):
    r = requirements(*setup)
    with pytest.raises(error, match=message):
        getattr(r, call[0])(*call[1])


def test_setters_reach_the_library():
    r = requirements(
        ("set_optimization_target", (T(2),)),
        ("set_system_spec", (4.0, 16.0, 1000000, 2000000)),
        ("optimize_for_batch_size", (16,)),
        ("set_fractional_part_precision", (40,)),
        ("set_circuit_optimization", (True, "", -1, 2**40)),
        ("set_lazy_mode", (tc.LazyMode.LAZY_ENCODING,)),
        ("set_max_inference_cpu_time", (2**40,)),
        ("set_simple_generic_packing", ()),
        ("set_optimized_device", (tc.DeviceType.DEVICE_CPU,)),
    )
    text = repr(r)
    assert text.startswith("*** Effective HE run requirements: ***")
    assert int(T.END_TO_END_LATENCY_PER_SAMPLE) == 2
    assert r.get_optimized_device() == tc.DeviceType.DEVICE_CPU
    assert text != repr(tc.HeRunRequirements())


def test_context_options_forms(mockup):
    r = tc.HeRunRequirements()
    r.set_he_context_options([mockup])
    r.set_he_context_options(["SEAL_CKKS"])
    with pytest.raises(TypeError):
        r.set_he_context_options([mockup, "SEAL_CKKS"])
    with pytest.raises(TypeError):
        r.set_he_context_options(he_context_options=["SEAL_CKKS"])
    r.set_he_context_options(he_context_options=[tc.SealCkksContext()])


def test_profile_round_trip_and_copies():
    p = tc.HeProfile()
    assert isinstance(p, tc.Printable)
    req = p.get_he_config_requirement()
    req.num_slots = 1024
    req.multiplication_depth = 3
    p.set_not_secure_mockup()
    assert req.security_level == 0
    assert p.get_he_config_requirement().num_slots == 1024

    q = tc.HeProfile()
    q.from_string(p.to_string())
    for get in ("get_optimal_batch_size", "get_context_name",
                "get_is_model_encrypted"):
        assert getattr(q, get)() == getattr(p, get)()
    assert q.get_context_name() == p.get_context_name() != ""
    qr = q.get_he_config_requirement()
    assert (qr.num_slots, qr.multiplication_depth, qr.security_level) == (1024, 3, 0)

    layout = p.get_tile_layout()
    layout.add_dim(tc.TTDim(4, 4))
    assert p.get_tile_layout().get_num_dims() == 0
    with pytest.raises(TypeError):
        p.to_string(tc.VERBOSITY_REGULAR)
    with pytest.raises(RuntimeError):
        q.from_string("not a profile")


def test_requirement_view_outlives_profile():
    p = tc.HeProfile()
    req = p.get_he_config_requirement()
    req.security_level = 128
    p.set_not_secure()
    assert req.security_level == 0
    del p
    gc.collect()
    req.num_slots = 64
    assert req.num_slots == 64 and req.security_level == 0
