"""ActionType, TTDim and TTShape."""
import copy
import gc

import numpy as np
import pytest

import pytilecrypt as tc
from pytilecrypt import _pytilecrypt_cppwrappers as native


def test_action_type():
    assert int(tc.ActionType.MULTIPLICATIVE_ACTION_TYPE) == 1
    assert native.MULTIPLICATIVE_ACTION_TYPE is tc.ActionType.MULTIPLICATIVE_ACTION_TYPE
    assert native.OTHER_ACTION_TYPE == 2


def test_dim_construction_and_queries():
    d = tc.TTDim(5, 4)
    assert (d.get_original_size(), d.get_tile_size(), d.get_num_duplicated(),
            d.get_external_size()) == (5, 4, 1, 2)
    assert not (d.is_interleaved() or d.get_is_complex_packed() or d.get_are_unused_slots_unknown())
    assert (d.get_num_used_slots(), d.get_num_unused_slots()) == (5, 3)
    d = tc.TTDim(original_size=1, tile_size=8, num_duplicated=8, are_unused_slots_unkown=False)
    assert d.is_fully_duplicated() and d.get_num_duplicated_slots() == 8
    assert tc.TTDim(-1, 4).is_incomplete() and tc.TTDim(3, 1).is_degenerate_tile()
    with pytest.raises(ValueError, match="^Tile size must be a power of 2$"):
        tc.TTDim(5, 3)
    with pytest.raises(TypeError):
        tc.TTDim(5.0, 4)
    assert tc.TTDim(4, 8) == tc.TTDim(4, 8) and not tc.TTDim(4, 8) == tc.TTDim(3, 8)
    with pytest.raises(TypeError):
        hash(tc.TTDim(4, 8))


def test_dim_setters_chain_and_refuse_without_change():
    d = tc.TTDim(5, 4)
    assert d.set_tile_size(8) is d
    assert d.set_tile_size(4).set_num_duplicated(1) is d and d.get_tile_size() == 4
    for bad in (lambda: d.set_tile_size(3), lambda: d.set_num_duplicated(2),
                lambda: d.set_original_size(0)):
        with pytest.raises(ValueError):
            bad()
        assert d == tc.TTDim(5, 4)
    full = tc.TTDim(4, 4)
    with pytest.raises(ValueError):
        full.set_are_unused_slots_unknown(True)
    assert not full.get_are_unused_slots_unknown()
    assert full.set_unused_slots_unknown() is full and not full.get_are_unused_slots_unknown()


def test_dim_interleaving_and_reduction():
    d = tc.TTDim(5, 4).set_interleaved(True)
    assert d.get_external_size() == 2
    assert d.reduce_original_size(3).get_external_size() == 2
    assert d.reduce_original_size(3, 4).get_external_size() == 4
    with pytest.raises(RuntimeError):
        d.reduce_original_size(6)
    assert d.get_original_size() == 3
    assert tc.TTDim(5, 4).set_interleaved(True, 3).get_external_size() == 3
    with pytest.raises(ValueError):
        tc.TTDim(5, 4).set_interleaved(True).set_interleaved_external_size(1)


def test_dim_duplicate_and_compatibility():
    d = tc.TTDim(1, 8)
    assert d.duplicate() is None and d.get_num_duplicated() == 8 and d.is_fully_duplicated()
    with pytest.raises(ValueError):
        d.duplicate()
    for bad in (tc.TTDim(2, 8), tc.TTDim(1, 8)):
        with pytest.raises(ValueError):
            bad.duplicate(0 if bad.get_original_size() == 1 else -1)
    a, b = tc.TTDim(4, 4), tc.TTDim(1, 4, 4)
    assert a.is_compatible(b) and a.is_compatible(b, action_type=tc.ADDITIVE_ACTION_TYPE)
    assert not a.is_compatible(tc.TTDim(4, 8))
    with pytest.raises(TypeError):
        b.apply_compatibility_adjustments(a)
    b.apply_compatibility_adjustments(a, actionType=tc.ADDITIVE_ACTION_TYPE)
    assert b.get_original_size() == 4 and b.get_num_duplicated() == 1
    assert a.is_equal_on_original_slots(tc.TTDim(4, 4), enforceInterleavedExternalSize=False)


def test_shape_construction():
    empty = tc.TTShape()
    assert (empty.get_num_dims(), empty.get_num_slots_in_tile(), empty.get_num_used_tiles()) == (0, 1, 1)
    assert empty.get_tile_sizes().dtype == np.int32 and empty.get_tile_sizes().size == 0
    assert not empty.is_incomplete() and empty.are_all_dims_incomplete()
    assert empty.tile_layout_to_string() == "(  )"
    s = tc.TTShape(np.array([4, 8], dtype=np.int32))
    assert s.to_string() == tc.TTShape([4, 8]).to_string() == tc.TTShape((4, 8.0)).to_string()
    assert s.get_original_sizes().tolist() == [-1, -1] and s.tile_layout_to_string() == "( 4 x 8 )"
    assert (s.get_rotate_offset_of_dim(0), s.get_rotate_offset_of_dim(1),
            s.get_rotate_offset_of_dim(-1), s.get_rotate_offset_of_dim(5)) == (8, 1, 32, 1)
    assert tc.TTShape(np.array([[1, 2], [4, 8]], dtype=np.int32)).get_num_dims() == 4
    with pytest.raises(ValueError, match="power of 2"):
        tc.TTShape([3])
    c = tc.TTShape(src=s)
    for other in (c, copy.copy(s), copy.deepcopy(s)):
        other.add_dim(1, 1)
        assert other.get_num_dims() == 3 and s.get_num_dims() == 2


def test_shape_dims_and_sizes():
    s = tc.TTShape()
    s.add_dim(16, 4)
    s.add_dim(original_size=1, tile_size=4, num_duplicated=4)
    s.add_dim(tc.TTDim(3, 1), 0)
    s.add_dim(tc.TTDim(2, 1), 7)
    assert s.get_original_sizes().tolist() == [3, 16, 1, 2]
    assert s.get_original_sizes(True).tolist() == [3, 16, 4, 2]
    assert s.get_tile_sizes().tolist() == [1, 4, 4, 1]
    assert s.get_external_sizes().tolist() == [3, 4, 1, 2]
    assert s.get_num_used_tiles() == 24 and s.get_num_slots_in_tile() == 16
    s.get_tile_sizes()[0] = 99
    assert s.get_tile_sizes()[0] == 1
    assert s.is_first_non_degenerate_tile_dim(1) and not s.is_first_non_degenerate_tile_dim(2)
    sub = s.get_sub_shape(1, 3)
    assert sub.get_original_sizes().tolist() == [16, 1]
    dup = tc.TTShape([4, 4])
    dup.set_original_sizes([1, 4])
    assert dup.get_with_duplicated_dims([0]).get_dim(0).get_num_duplicated() == 4
    assert dup.get_with_duplicated_dim(0).get_original_sizes(True).tolist() == [4, 4]
    with pytest.raises(ValueError, match="Dimension already duplicated"):
        s.get_with_duplicated_dims([2])
    with pytest.raises(IndexError):
        s.get_with_duplicated_dim(4)
    inc = s.get_incomplete_tile_sizes_and_interleaved()
    assert inc.are_all_dims_incomplete() and inc.get_tile_sizes().tolist() == [1, 4, 4, 1]
    inc.set_original_sizes([1, 2, 3, 1])
    assert inc.get_original_sizes().tolist() == [1, 2, 3, 1]
    with pytest.raises(RuntimeError, match="orgSizes.size\\(\\) == dims.size\\(\\)"):
        inc.set_original_sizes([1, 2])
    with pytest.raises(ValueError):
        inc.set_original_sizes([1, 2, 3, 0])
    assert inc.get_original_sizes().tolist() == [1, 2, 3, 1]


@pytest.mark.parametrize("call, message", [
    (lambda s: s.get_dim(2), "^Dimension 2 does not exist for this shape$"),
    (lambda s: s.get_dim(-1), "^Dimension -1 does not exist for this shape$"),
    (lambda s: s.is_first_non_degenerate_tile_dim(5), "does not exist"),
    (lambda s: s.get_sub_shape(1, 1), "^Can't return an empty sub shape$"),
    (lambda s: s.get_sub_shape(-1, 1), "exceeds"),
    (lambda s: s.get_sub_shape(0, 3), "exceeds"),
    (lambda s: s.insert_dim_at(tc.TTDim(1, 1), 3), "position 3"),
    (lambda s: s.insert_dim_at(tc.TTDim(1, 1), -1), "position -1"),
    (lambda s: s.get_rotate_offset_of_dim(-2), "^Dimension -2 does not exist"),
    (lambda s: s.add_dim(tc.TTDim(3, 3)), "power of 2"),
])
def test_shape_index_errors(call, message):
    s = tc.TTShape([4, 4])
    before = s.to_string()
    with pytest.raises(ValueError, match=message):
        call(s)
    assert s.to_string() == before


def test_shape_insert_and_compatibility(capfd):
    s = tc.TTShape([4, 4])
    s.insert_dim_at(tc.TTDim(3, 1), 2)
    s.insert_dim_at(tc.TTDim(2, 1), 0)
    assert s.get_tile_sizes().tolist() == [1, 4, 4, 1]
    a, b = tc.TTShape([4, 4]), tc.TTShape([4, 4])
    a.set_original_sizes([4, 4])
    b.set_original_sizes([4, 1])
    assert not a.is_compatible(b) and not a.is_compatible(b, actionType=tc.ADDITIVE_ACTION_TYPE)
    with pytest.raises(TypeError):
        a.is_compatible(b, action_type=tc.ADDITIVE_ACTION_TYPE)
    a.assert_compatible(a)
    with pytest.raises(ValueError, match="^Dimension 1 mismatches: "):
        a.assert_compatible(b, text="my title")
    assert "my title" in capfd.readouterr().err
    with pytest.raises(ValueError, match="^Mismatching order: 2 vs 1$"):
        a.assert_compatible(tc.TTShape([16]), action_type=tc.OTHER_ACTION_TYPE)
    b.get_dim(1).duplicate()
    b.apply_compatibility_adjustments(a, tc.MULTIPLICATIVE_ACTION_TYPE)
    assert b.get_original_sizes().tolist() == [4, 4]
    one = tc.TTShape()
    one.add_dim(4, 4)
    with pytest.raises(IndexError):
        a.apply_compatibility_adjustments(one, tc.OTHER_ACTION_TYPE)
    assert a.get_original_sizes().tolist() == [4, 4]


def test_diagonalized_shape():
    with pytest.raises(ValueError, match="^To turn on diagonlization at least two dimensions"):
        tc.TTShape([4]).set_diagonalized(True)
    s = tc.TTShape([4, 2])
    s.set_original_sizes([8, 3])
    s.set_diagonalized(True)
    assert s.is_diagonalized() and "(d)" in s.to_string()
    with pytest.raises(ValueError, match="^Can't add dimensions in the first or second positions"):
        s.add_dim(tc.TTDim(1, 1), 1)
    with pytest.raises(ValueError, match="^Cannot return a subshape of a diagonalized shape"):
        s.get_sub_shape(0, 1)
    s.set_diagonalized(False)
    assert not s.is_diagonalized()


def test_unknowns_and_save():
    s = tc.TTShape([4, 4])
    s.set_original_sizes([3, 4])
    s.set_all_unused_slots_unknown()
    assert s.contains_unknown_unused_slots() and s.get_dim(0).get_are_unused_slots_unknown()
    assert not s.get_dim(1).get_are_unused_slots_unknown()
    loaded = tc.TTShape()
    loaded.load_from_buffer(s.save_to_buffer())
    assert loaded.to_string() == s.to_string()
    s.clear_unknowns()
    assert not s.contains_unknown_unused_slots()


def test_dim_view_follows_its_shape():
    s = tc.TTShape([4, 4])
    d = s.get_dim(0)
    d.set_original_size(3)
    assert s.get_original_sizes().tolist() == [3, -1]
    # Adding dimensions reallocates the shape's list; the view follows it.
    for _ in range(40):
        s.add_dim(1, 1)
    d.set_original_size(2)
    assert s.get_original_sizes()[0] == 2 and d.get_original_size() == 2
    # The view keeps its shape alive.
    del s
    gc.collect()
    assert d.get_original_size() == 2
    # A view whose dimension no longer exists refuses to be used.
    s = tc.TTShape([4, 4])
    last = s.get_dim(1)
    s.load_from_buffer(tc.TTShape([16]).save_to_buffer())
    with pytest.raises(ValueError, match="^Dimension 1 does not exist for this shape$"):
        last.get_tile_size()
    # A view passed back to its own shape is copied in.
    s.add_dim(s.get_dim(0), 0)
    assert s.get_tile_sizes().tolist() == [16, 16]
