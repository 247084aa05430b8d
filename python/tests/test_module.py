import pickle

import pytest

import pytilecrypt as tc
from pytilecrypt import _pytilecrypt_cppwrappers as native


def test_version_and_name_constants():
    assert tc.VERSION == "1.5.4.1"
    names = {
        "SEAL_LIBRARY_NAME": "SEAL", "HEAAN_LIBRARY_NAME": "HEaaN",
        "OPENFHE_LIBRARY_NAME": "OpenFHE", "PALISADE_LIBRARY_NAME": "PALISADE",
        "LATTIGO_LIBRARY_NAME": "Lattigo", "MOCKUP_LIBRARY_NAME": "Mockup",
        "EMPTY_LIBRARY_NAME": "Empty", "CKKS_SCHEME_NAME": "CKKS",
        "TFHE_SCHEME_NAME": "TFHE", "BGV_SCHEME_NAME": "BGV",
        "MOCKUP_SCHEME_NAME": "Mockup", "EMPTY_SCHEME_NAME": "Empty",
    }
    for attr, value in names.items():
        assert getattr(native, attr) == value
    assert not hasattr(native, "HELIB_LIBRARY_NAME")
    assert tc.SEAL_LIBRARY_NAME + "_" + tc.CKKS_SCHEME_NAME == "SEAL_CKKS"


def test_set_parameter():
    assert tc.set_parameter("allowPolyNormalization", "true") is None
    tc.set_parameter(b"transformerComplexPackedMode", b"TRANSFORMER_COMPLEX_PACKED_OTHER_DIM")
    tc.set_parameter("transformerComplexPackedMode", "TRANSFORMER_COMPLEX_PACKED_COMMON_DIM")
    with pytest.raises(ValueError, match="^Received illegal value 'True' for boolean parameter "
                       "allowPolyNormalization. Expecting 'true' or 'false'$"):
        tc.set_parameter("allowPolyNormalization", "True")
    with pytest.raises(ValueError, match="^Unknown parameter 'noSuchFlag'$"):
        tc.set_parameter("noSuchFlag", "true")
    with pytest.raises(ValueError, match="^Illegal value 'x' supplied to parameter "
                       "transformerComplexPackedMode$"):
        tc.set_parameter("transformerComplexPackedMode", "x")
    with pytest.raises(TypeError):
        tc.set_parameter("allowPolyNormalization", True)


def test_enum_behaviour():
    gpu = tc.DeviceType.DEVICE_GPU
    assert gpu.value == 1 and int(tc.DeviceType.DEVICE_CPU) == 0
    assert tc.DeviceType(1) == gpu and tc.DEVICE_CPU == 0
    assert tc.DEVICE_CPU != None  # noqa: E711
    assert str(gpu) == "DeviceType.DEVICE_GPU"
    assert repr(gpu) == "<DeviceType.DEVICE_GPU: 1>"
    assert tc.DeviceType(7).name == "???"
    assert native.DEVICE_GPU is tc.DeviceType.DEVICE_GPU
    assert pickle.loads(pickle.dumps(gpu)) == gpu
    for bad in (-1, 2 ** 32, 1.0):
        with pytest.raises(TypeError):
            tc.DeviceType(bad)
    # Exported values live in the module too; the others only in their class.
    assert native.VERBOSITY_DETAILED == 3
    assert native.MP_PLAINTEXT_AGGREGATOR is tc.MultiPartyRole.MP_PLAINTEXT_AGGREGATOR
    assert int(tc.MultiPartyRole.MP_PLAINTEXT_AGGREGATOR) == 4
    for name in ("NO_ROTATIONS", "TRUE", "LOW_SPACE"):
        assert not hasattr(native, name)
    assert int(tc.RotationSetType.CUSTOM_ROTATIONS) == 2
    assert tc.ConjugationSupport.TRUE.value == 2
    assert tc.GenericPackingOption(1) == tc.GenericPackingOption.SEPARATE_ELEMENTS == 1


@pytest.mark.parametrize("cls", ["HeContext", "Tile", "HeTraits", "Storage", "Printable",
                                 "SaveableBasic", "Saveable", "PrintOptions", "TrackingContext",
                                 "DataPacking"])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        getattr(tc, cls)()


def test_class_tree():
    assert issubclass(tc.CTile, tc.Tile) and issubclass(tc.PTile, tc.Tile)
    assert issubclass(tc.Tile, tc.Saveable) and issubclass(tc.Saveable, tc.SaveableBasic)
    assert issubclass(tc.SaveableBasic, tc.Printable)
    assert issubclass(tc.MockupContext, tc.TrackingContext)
    assert issubclass(tc.TrackingContext, tc.HeContext)
    for cls in (tc.DebugContext, tc.SealCkksContext):
        assert issubclass(cls, tc.HeContext)
    assert issubclass(tc.HeContext, tc.Printable)
    assert issubclass(tc.FileStorage, tc.Storage) and issubclass(tc.PythonBackedStorage, tc.Storage)
    # An opaque class: nothing of its own beyond what every bound class has.
    assert tc.DataPacking.__bases__ == tc.PrintOptions.__bases__
    assert not [n for n in vars(tc.DataPacking) if not n.startswith("__")]


def test_print_options_are_one_shared_object():
    po = tc.get_print_options()
    assert (po.num_printed_elements, po.num_printed_last_elements, po.precision,
            po.table_cell_width, po.factor) == (4, 1, 3, 5, 1.0)
    assert po.print_complex_numbers and po.use_scientific_notation
    assert not po.print_encrypted_content and not po.tt_demo_tiles
    try:
        po.precision = 7
        assert tc.get_print_options().precision == 7
    finally:
        po.precision = 3
    with pytest.raises(TypeError):
        po.precision = "3"


def test_printable(mockup):
    pf = tc.PublicFunctions()
    assert repr(mockup) == mockup.to_string() == mockup.to_string(tc.VERBOSITY_REGULAR)
    assert str(pf) == repr(pf)
    with pytest.raises(TypeError):
        mockup.to_string(2)
    assert mockup.to_string(tc.Verbosity(2)) == repr(mockup)
