"""Multi-party protocols and their messages, run on mockup parties."""
import gc

import numpy as np
import pytest

import pytilecrypt as tc
from pytilecrypt import _pytilecrypt_cppwrappers as native

KEY_OWNERS = [1, 2, 3]


def party(pid, key_owners=KEY_OWNERS, initiator=1, aggregator=2):
    cfg = tc.MultiPartyConfig()
    cfg.participant_id = pid
    cfg.key_owners_ids = key_owners
    cfg.initiator_id = initiator
    cfg.aggregator_id = aggregator
    req = tc.HeConfigRequirement.insecure(16, 3, 40, 10)
    req.set_multi_party_config(cfg)
    he = tc.MockupContext()
    he.init(req)
    return he


def transfer(message, he):
    """The message as another party receives it: through bytes."""
    received = tc.ProtocolMessage(he)
    received.load_from_buffer(message.save_to_buffer())
    return received


def run(protocols, contexts):
    """Runs every round at every party, carrying the messages between them."""
    inbox = {pid: tc.ProtocolMessageVector() for pid in protocols}
    while next(iter(protocols.values())).needs_another_round():
        outputs = {}
        for pid, p in protocols.items():
            outputs[pid] = tc.ProtocolMessageVector()
            assert p.execute_next_round(outputs[pid], inbox[pid])
        inbox = {pid: tc.ProtocolMessageVector() for pid in protocols}
        for source, messages in outputs.items():
            for m in messages:
                for pid, p in protocols.items():
                    if pid != source and p.is_role(m.get_destination_role()):
                        inbox[pid].append(transfer(m, contexts[pid]))


@pytest.fixture
def parties():
    contexts = {pid: party(pid) for pid in KEY_OWNERS}
    run({pid: tc.InitProtocol(he) for pid, he in contexts.items()}, contexts)
    return contexts


def test_classes():
    with pytest.raises(TypeError):
        tc.Protocol()
    assert issubclass(tc.InitProtocol, tc.Protocol) and issubclass(tc.Protocol, tc.Printable)
    assert native.PROTOCOL_DECRYPT is tc.ProtocolType.PROTOCOL_DECRYPT
    assert int(tc.PROTOCOL_INIT) == 0


def test_init_agrees_on_one_context(parties):
    ids = {he.get_context_id() for he in parties.values()}
    assert len(ids) == 1


def test_decrypt_tile_tensor_data_and_tile(parties):
    holder, receiver = 1, 3
    tte = tc.TTEncoder(parties[holder])
    vals = np.arange(12.0).reshape(3, 4) / 8
    tensor = tte.encode_encrypt(tc.TTShape([4, 4]), vals)
    batch = tc.EncryptedBatch(parties[holder])
    batch.add_item(tensor)
    batch.add_item(tensor.get_multiply_scalar(2.0))
    data = tc.EncryptedData(parties[holder])
    data.add_batch(batch)
    tile = tc.Encoder(parties[holder]).encode_encrypt([0.5, 1.5])

    for given in (tensor, data, tile):
        protocols = {pid: tc.DecryptProtocol(he) for pid, he in parties.items()}
        for p in protocols.values():
            p.set_plaintext_aggregator_id(receiver)
        protocols[holder].set_input(given)
        run(protocols, parties)
        out = protocols[receiver]
        if given is tensor:
            np.testing.assert_allclose(out.get_output_double_tensor(), vals)
            with pytest.raises(RuntimeError, match="was not initialized with CTile$"):
                out.get_output_vector_double()
        elif given is data:
            got = out.get_output_vector_double_tensor()
            assert isinstance(got, list) and len(got) == 2
            np.testing.assert_allclose(got[1], 2 * vals)
        else:
            np.testing.assert_allclose(out.get_output_vector_double()[:2], [0.5, 1.5])
        assert out.is_role(tc.MP_PLAINTEXT_AGGREGATOR)
        assert not protocols[holder].is_role(tc.MP_PLAINTEXT_AGGREGATOR)


def test_protocol_rounds(parties):
    he = parties[1]
    p = tc.DecryptProtocol(he)
    assert (p.get_current_round(), p.needs_another_round(), p.get_plaintext_aggregator_id(),
            p.get_total_number_of_rounds()) == (1, True, -1, 3)
    assert p.get_protocol_type() == tc.PROTOCOL_DECRYPT
    assert tc.MP_KEY_OWNER in p.get_roles() and isinstance(p.get_roles(), set)
    tile = tc.Encoder(he).encode_encrypt([1.0])
    p.set_plaintext_aggregator_id(2)
    p.set_input(tile)
    with pytest.raises(RuntimeError, match="input is already set"):
        p.set_input(tile)
    with pytest.raises(ValueError, match="input is empty"):
        tc.DecryptProtocol(he).set_input(tc.CTileTensor(he))
    with pytest.raises(TypeError):
        p.execute_next_round([], tc.ProtocolMessageVector())
    p.set_verbosity(tc.VERBOSITY_NONE)
    for _ in range(3):
        p.execute_next_round(tc.ProtocolMessageVector(), tc.ProtocolMessageVector())
    assert not p.needs_another_round()
    with pytest.raises(RuntimeError, match="^The current round number is out of range."):
        p.execute_next_round(tc.ProtocolMessageVector(), tc.ProtocolMessageVector())
    assert p.get_current_round() == 4
    p.reset_protocol()
    assert p.get_current_round() == 1
    p.set_input(tile)


def test_messages(parties):
    init = {pid: tc.InitProtocol(he) for pid, he in parties.items()}
    out = tc.ProtocolMessageVector()
    assert not out and repr(out) == "ProtocolMessageVector[]"
    init[1].execute_next_round(out, tc.ProtocolMessageVector())
    assert out and len(out) >= 1
    m = out[0]
    assert m.get_protocol_type() == tc.PROTOCOL_INIT and m.get_source_participant_id() == 1
    assert m.get_to_be_received_on_round() == 2
    assert m.get_metadata_as_string(True).startswith("source_id_")
    assert m.get_metadata_as_string(single_line=True).endswith("_")
    assert m.get_metadata_as_string(False).startswith("\nMessage metadata:")
    with pytest.raises(TypeError):
        m.get_metadata_as_string()
    # Its own message is no valid input of its creator.
    assert not init[1].is_input_message_valid_for_current_round(m)
    with pytest.raises(ValueError, match="^The given message is invalid."):
        init[1].execute_next_round(tc.ProtocolMessageVector(), out)
    assert init[1].get_current_round() == 2
    received = transfer(m, parties[2])
    assert (received.get_destination_role(), received.get_to_be_received_on_round(),
            received.get_source_participant_id()) == (m.get_destination_role(), 2, 1)
    assert init[2].is_input_message_valid_for_current_round(received) is False  # round 1
    # Items are copies; loading into one leaves the other unchanged.
    v = tc.ProtocolMessageVector()
    v.append(m)
    v.append(m)
    dec = tc.DecryptProtocol(parties[1])
    dec.set_plaintext_aggregator_id(2)
    dec.set_input(tc.Encoder(parties[1]).encode_encrypt([1.0]))
    dec_out = tc.ProtocolMessageVector()
    dec.execute_next_round(dec_out, tc.ProtocolMessageVector())
    v[0].load_from_buffer(dec_out[0].save_to_buffer())
    assert v[0].get_protocol_type() == tc.PROTOCOL_DECRYPT
    assert v[-1].get_protocol_type() == tc.PROTOCOL_INIT
    assert v[1].get_metadata_as_string(True) == m.get_metadata_as_string(True)


def test_party_context_kept_alive():
    he = party(1)
    p = tc.DecryptProtocol(he)
    m = tc.ProtocolMessage(he)
    del he
    gc.collect()
    assert p.get_current_round() == 1 and m.get_class_name() == "ProtocolMessage"


def test_non_multi_party_context(mockup):
    with pytest.raises(RuntimeError, match="^This HE context is not multi-party$"):
        tc.InitProtocol(mockup)


def test_palisade_key_owners_decrypt_jointly():
    """Three key owners on PALISADE: joint keys, then joint decryption."""
    contexts = {}
    for pid in KEY_OWNERS:
        cfg = tc.MultiPartyConfig()
        cfg.participant_id, cfg.key_owners_ids = pid, KEY_OWNERS
        cfg.initiator_id, cfg.aggregator_id = 1, 2
        req = tc.HeConfigRequirement.insecure(512, 2, 40, 10)
        req.set_multi_party_config(cfg)
        contexts[pid] = tc.PalisadeCkksContext()
        contexts[pid].init(req)
    run({pid: tc.InitProtocol(he) for pid, he in contexts.items()}, contexts)
    assert len({he.get_context_id() for he in contexts.values()}) == 1

    vals = np.sin(np.arange(20) * 0.3)
    tile = tc.Encoder(contexts[3]).encode_encrypt(vals)
    tile.multiply(tile)
    protocols = {pid: tc.DecryptProtocol(he) for pid, he in contexts.items()}
    for p in protocols.values():
        p.set_plaintext_aggregator_id(1)
    protocols[3].set_input(tile)
    run(protocols, contexts)
    np.testing.assert_allclose(protocols[1].get_output_vector_double()[:20], vals ** 2, atol=1e-3)
