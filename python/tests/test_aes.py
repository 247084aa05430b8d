"""AES inputs: the client's key encrypted under FHE, its plain blocks, and the
server's transciphering of AES-CTR blocks into a model's encrypted inputs
(committed blocks, made by tools/make_aes_python_fixture.py)."""

import json
import os

import numpy as np
import pytest

import pytilecrypt as tc

DATA = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "lr_kmeans")
with open(os.path.join(DATA, "kmeans_aes_ctr.json")) as f:
    AES = json.load(f)
KEY = bytes.fromhex(AES["key"])
IV = bytes.fromhex(AES["iv"])
NUMBERS = np.array(AES["numbers"])
CIPHER = [bytes.fromhex(b) for b in AES["cipher_blocks"]]
FLOAT32 = tc.NumberConfig.floating_point(tc.NumberSize.SIZE_32_BIT)


def bootstrappable_mockup(slots):
    req = tc.HeConfigRequirement.insecure(slots, 6, 40, 10)
    req.bootstrappable = True
    req.automatic_bootstrapping = True
    he = tc.MockupContext()
    he.init(req)
    return he


@pytest.fixture(scope="module")
def wide():
    """Room for a compressed key of every size (15 round keys of 128 bits)."""
    return bootstrappable_mockup(2048)


def test_key_sizes_and_refusals(wide):
    for size in (16, 24, 32):
        tc.AesKey(wide).he_encrypt(bytes(range(size)))
    key = tc.AesKey(wide)
    with pytest.raises(RuntimeError, match="^Unsupported AES key size: 160-bit$"):
        key.he_encrypt(bytes(20))
    for bad in (bytearray(16), "k" * 16, None):
        with pytest.raises(TypeError):
            key.he_encrypt(bad)
    with pytest.raises(TypeError):
        tc.AesKey(None)

    # A compressed key is small; loaded, it holds the same round keys as a
    # key encrypted uncompressed.
    key.he_encrypt(KEY)
    compressed = key.save_to_buffer()
    uncompressed = tc.AesKey(wide)
    uncompressed.he_encrypt(KEY, False)
    assert len(compressed) * 100 < len(uncompressed.save_to_buffer())
    loaded = tc.AesKey(wide)
    loaded.load_from_buffer(compressed)
    assert loaded.save_to_buffer() == uncompressed.save_to_buffer()

    with pytest.raises(RuntimeError, match="Expected input to contain an object of type "
                       "EncryptedData. Instead found AesKey"):
        tc.load_encrypted_data(wide, compressed)


def test_plain_blocks_follow_the_default_layout():
    blocks = tc.prepare_default_plain_blocks_for_aes_encryption([NUMBERS], FLOAT32)
    assert [bytes(b) for b in blocks] == [bytes.fromhex(b) for b in AES["plain_blocks"]]
    two = tc.prepare_default_plain_blocks_for_aes_encryption([[1.5, -2.0]], FLOAT32)
    assert len(two) == 1 and len(two[0]) == 16 and all(0 <= v <= 255 for v in two[0])
    with pytest.raises(TypeError):
        tc.prepare_default_plain_blocks_for_aes_encryption([["x"]], FLOAT32)


@pytest.fixture(scope="module")
def server(make_profile):
    """A k-means model on a bootstrappable mockup, its encoder and the AES
    key the client sent."""
    plain = tc.KMeansPlain()
    plain.set_centroids(np.loadtxt(os.path.join(DATA, "kmeans.csv"), delimiter=","))
    # The profile of a model that takes AES inputs: its context bootstraps.
    p = json.loads(make_profile("Mockup_Mockup", 64, 6, [4, 2, 8], "DEFAULT", 2).to_string())
    p["he_conf_req"].update(bootstrappable="true", automatic_bootstrapping="true",
                            bootstrap_config={"exists": "true"})
    p["bootstrap_config"] = {"min_chain_index_for_bootstrapping": "0",
                             "target_chain_index": "4"}
    p["use_aes_inputs"] = "true"
    profile = tc.HeProfile()
    profile.from_string(json.dumps(p))
    he = tc.HeModel.create_context(profile)
    model = tc.KMeans(he)
    model.encode_encrypt(plain, profile)
    key = tc.AesKey(he)
    key.he_encrypt(KEY, False)
    return he, model, model.create_model_io_encoder(), key


def test_refusals_leave_res_unchanged(server):
    he, _, io, key = server
    packing = io.get_data_packing(len(NUMBERS))
    res = tc.EncryptedData(he)
    cases = [
        (CIPHER, IV[:12], ValueError,
         "The given IV is not of valid size. Given IV size= 12. Expected IV size= 16"),
        (CIPHER, IV[:12] + bytes(4), ValueError, "The 4 last bytes, which represent the "
         "counter, must equal 0x00000001"),
        ([], IV, ValueError, "No AES blocks were given"),
        (CIPHER[:1] + [CIPHER[1][:15]], IV, ValueError, "AES block of size 15 bytes"),
        ([bytearray(CIPHER[0])], IV, TypeError, ""),
        (CIPHER, bytearray(IV), TypeError, ""),
    ]
    for blocks, iv, error, message in cases:
        with pytest.raises(error, match=message):
            tc.decrypt_default_aes_encrypted_blocks_under_fhe(
                res, blocks, key, iv, FLOAT32, packing)
        assert res.get_num_batches() == 0


def test_transciphered_blocks_are_the_numbers(server):
    he, model, io, key = server
    res = tc.EncryptedData(he)
    tc.decrypt_default_aes_encrypted_blocks_under_fhe(
        res, CIPHER, key, IV, FLOAT32, io.get_data_packing(len(NUMBERS)))
    direct = tc.EncryptedData(he)
    io.encode_encrypt(direct, [NUMBERS])
    assert res.get_num_batches() == direct.get_num_batches() == 2  # 8 + 2 samples
    enc = tc.TTEncoder(he)
    for b in range(2):
        np.testing.assert_allclose(
            enc.decrypt_decode_double(res.get_batch(b).get_item(0)),
            enc.decrypt_decode_double(direct.get_batch(b).get_item(0)), atol=1e-6)

    # The model predicts on them as on inputs encrypted directly.
    with open(os.path.join(DATA, "kmeans_expected.json")) as f:
        labels = json.load(f)["predict"]
    out = tc.EncryptedData(he)
    model.predict(out, res)
    np.testing.assert_array_equal(io.decrypt_decode_output(out).ravel(), labels)

    # Saved and loaded by the module's loader.
    loaded = tc.load_encrypted_data(he, res.save_to_buffer())
    assert loaded.get_num_batches() == 2
