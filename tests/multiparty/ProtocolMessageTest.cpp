/*
 * Tests ProtocolMessage, the message type exchanged between parties of a multi-party mockup
 * context. The fixture holds a sending context `he`, whose messages report source id 3, and a
 * receiving context `other`. Messages pass from one to the other through transfer, and the decrypt
 * helper reads a tile through the tile's own context, so it works on either side. The tests check
 * the metadata texts and the exact binary body behind the saveable header. They also check which
 * payloads survive save and load or copying, the moved-from state, refusal of malformed or foreign
 * input without changing the target, and contexts that cannot hold multi-party messages.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MultiPartyTestUtils.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/impl/AbstractProtocol.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupProtocolMessage.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/SaveableHeader.h"
#include "math/CTileTensor.h"
#include "math/TTShape.h"

using namespace tilecrypt;
using namespace tilecrypt::mptest;

namespace {

class ProtocolMessageTest : public ::testing::Test
{
protected:
  // Sending side: every message built on it in these tests reports source participant id 3.
  std::unique_ptr<MockupContext> he = makePartyContext(3, {1, 3}, 1, 1);
  // Receiving side: transfer loads messages into it, and the malformed-input test uses its context
  // id to measure the header that comes ahead of the body.
  std::unique_ptr<MockupContext> other = makePartyContext(1, {1, 3}, 1, 1);

  CTile encrypt(const std::vector<double>& vals) const
  {
    CTile c(*he);
    Encoder(*he).encodeEncrypt(c, vals);
    return c;
  }

  std::vector<double> decrypt(const CTile& c) const
  {
    // Decodes through the tile's own context rather than `he`, so tiles loaded into `other`
    // decrypt too.
    return Encoder(c.getHeContext()).decryptDecodeDouble(c);
  }

  // Writes only the implementation's body, without the SaveableHeader that ProtocolMessage::save
  // puts in front; the whole-message check below relies on that split.
  static std::string bodyBytes(const ProtocolMessage& m)
  {
    std::ostringstream out;
    m.getImpl().save(out);
    return out.str();
  }
};

TEST_F(ProtocolMessageTest, OutgoingMessageMetadataAndTexts)
{
  ProtocolMessage m(*he, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  EXPECT_EQ(m.getSourceParticipantId(), 3);
  EXPECT_EQ(m.getProtocolType(), PROTOCOL_INIT);
  EXPECT_EQ(m.getDestinationRole(), MP_KEY_OWNER);
  EXPECT_EQ(m.getToBeReceivedOnRound(), 2);
  // The context id stored in the message body is a field of its own, 0 until set, apart from the
  // HE context's id that getContextId reports.
  EXPECT_EQ(m.getImpl().getContextId(), 0);
  EXPECT_EQ(m.getContextId(), he->getContextId());
  // The compact form joins every field with underscores, while the long form below puts each field
  // on its own line after a heading.
  EXPECT_EQ(m.getMetadataAsString(true),
            "source_id_3_dest_role_KEY-OWNER_protocol_type_INIT_for_round_2_");
  EXPECT_EQ(m.getMetadataAsString(false),
            "\nMessage metadata:\nSource ID: 3\nDestination role: KEY-OWNER"
            "\nProtocol type: INIT\nTo be received on round #: 2");

  // The setters accept out-of-range values such as 7; only the text rendering marks an unknown
  // protocol type or role as invalid.
  m.getImpl().setSourceParticipantId(-4);
  m.getImpl().setDestinationRole(MP_PLAINTEXT_AGGREGATOR);
  m.getImpl().setProtocolType(static_cast<ProtocolType>(7));
  EXPECT_EQ(m.getMetadataAsString(true),
            "source_id_-4_dest_role_PLAINTEXT-AGGREGATOR_protocol_type_"
            "INVALID-PROTOCOL-TYPE_for_round_2_");
  EXPECT_EQ(AbstractProtocol::protocolRoleToString(
              static_cast<MultiPartyRole>(7)),
            "INVALID-ROLE-TYPE");

  std::ostringstream out;
  // At VERBOSITY_LOW the output is the caption, the long metadata text and a newline, while
  // VERBOSITY_NONE writes nothing at all.
  m.debugPrint("sent", VERBOSITY_LOW, out);
  EXPECT_EQ(out.str(), "ProtocolMessage sent:" + m.getMetadataAsString(false) +
                         "\n");
  std::ostringstream none;
  m.debugPrint("sent", VERBOSITY_NONE, none);
  EXPECT_EQ(none.str(), "");
}

TEST_F(ProtocolMessageTest, BodyWithoutPayloadIsTwentyThreeBytes)
{
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_AGGREGATOR, 5);
  m.getImpl().setContextId(0x01020304);
  // With no payload set, the body holds only the fixed-size fields and the payload flags, 23 bytes
  // in all, and it is compared byte for byte with this table.
  const unsigned char expected[] = {1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0,
                                    5, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(bodyBytes(m),
            std::string(reinterpret_cast<const char*>(expected), 23));

  std::ostringstream header;
  SaveableHeader("ProtocolMessage", he->getContextId()).save(header);
  std::ostringstream whole;
  // save returns the count of bytes it wrote, header and body together, and the stream holds the
  // header followed by exactly the bytes of bodyBytes.
  EXPECT_EQ(m.save(whole),
            static_cast<std::streamoff>(header.str().size() + 23));
  EXPECT_EQ(whole.str(), header.str() + bodyBytes(m));
}

TEST_F(ProtocolMessageTest, SaveLoadKeepsMetadataPayloadAndContextIdButNoShares)
{
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  // The payload is a single CTile; the ciphertext shares set next belong to the mockup
  // implementation only.
  m.getImpl().setCTile(std::make_shared<CTile>(encrypt({1.5, -2, 3})));
  m.getImpl().setContextId(77);
  dynamic_cast<MockupProtocolMessage&>(m.getImpl())
    .setCiphertextsShares({encrypt({1}), encrypt({2})});

  // After transfer into `other`, the metadata, the stored context id and the CTile come through,
  // while the shares, the tensor and the encrypted-data payload arrive empty.
  ProtocolMessage loaded = transfer(m, *other);
  EXPECT_EQ(loaded.getMetadataAsString(false), m.getMetadataAsString(false));
  EXPECT_EQ(loaded.getImpl().getContextId(), 77);
  // The loaded message is bound to the receiving context object itself, not to a copy of it.
  EXPECT_EQ(&loaded.getHeContext(), other.get());
  ASSERT_NE(loaded.getImpl().getCTile(), nullptr);
  EXPECT_EQ(decrypt(*loaded.getImpl().getCTile()),
            decrypt(*m.getImpl().getCTile()));
  EXPECT_EQ(loaded.getImpl().getCTileTensor(), nullptr);
  EXPECT_EQ(loaded.getImpl().getEncryptedData(), nullptr);
  EXPECT_TRUE(dynamic_cast<const MockupProtocolMessage&>(loaded.getImpl())
                .getCiphertextsShares()
                .empty());

  // A message loaded into one that held a payload keeps only what was saved.
  ProtocolMessage noPayload(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 3);
  std::stringstream ss;
  noPayload.save(ss);
  loaded.load(ss);
  EXPECT_EQ(loaded.getImpl().getCTile(), nullptr);
  EXPECT_EQ(loaded.getToBeReceivedOnRound(), 3);
}

TEST_F(ProtocolMessageTest, TileTensorPayloadTravelsWhole)
{
  TTShape shape{4, 2};
  shape.setOriginalSizes({8, 3});
  std::vector<CTile> tiles;
  for (int i = 0; i < 4; ++i)
    tiles.push_back(encrypt({double(i), 10.0 + i}));
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  m.getImpl().setCTileTensor(std::make_shared<CTileTensor>(
    CTileTensor::internalCreateFromCTileVector(*he, shape, tiles)));

  // A copy and a loaded message each get a tensor object of their own rather than the sender's
  // pointer, with the same shape (original sizes 8 and 3 included) and the same four tiles.
  ProtocolMessage copy(m);
  ProtocolMessage loaded = transfer(m, *other);
  for (const ProtocolMessage* c : {&copy, &loaded}) {
    std::shared_ptr<const CTileTensor> t = c->getImpl().getCTileTensor();
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t, m.getImpl().getCTileTensor());
    EXPECT_EQ(t->getShape(), shape);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(decrypt(t->getTileByFlatIndex(i)), decrypt(tiles[i]));
  }
}

TEST_F(ProtocolMessageTest, CopiesOwnTheirPayloadAndShares)
{
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  m.getImpl().setCTile(std::make_shared<CTile>(encrypt({4, 5})));
  dynamic_cast<MockupProtocolMessage&>(m.getImpl())
    .setCiphertextsShares({encrypt({6})});

  // Copy construction and copy assignment both duplicate the CTile and each share, as shown by
  // distinct object and impl addresses holding equal decrypted values.
  ProtocolMessage copy(m);
  ProtocolMessage assigned(*he);
  assigned = m;
  for (const ProtocolMessage* c : {&copy, &assigned}) {
    EXPECT_NE(c->getImpl().getCTile(), m.getImpl().getCTile());
    EXPECT_EQ(decrypt(*c->getImpl().getCTile()), decrypt(*m.getImpl().getCTile()));
    const auto& shares =
      dynamic_cast<const MockupProtocolMessage&>(c->getImpl())
        .getCiphertextsShares();
    const auto& orig = dynamic_cast<const MockupProtocolMessage&>(m.getImpl())
                         .getCiphertextsShares();
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_NE(&shares[0].getImpl(), &orig[0].getImpl());
    EXPECT_EQ(decrypt(shares[0]), decrypt(orig[0]));
  }

  // A moved-from message keeps no content, so any getter on it throws the message below.
  ProtocolMessage moved(std::move(copy));
  EXPECT_EQ(moved.getToBeReceivedOnRound(), 2);
  EXPECT_EQ(errorOf([&] { copy.getToBeReceivedOnRound(); }),
            "ProtocolMessage - this message was moved from and holds no "
            "content");
}

TEST_F(ProtocolMessageTest, MalformedInputIsRejectedAndLeavesTheMessageUnchanged)
{
  ProtocolMessage m(*he, PROTOCOL_DECRYPT, MP_KEY_OWNER, 2);
  m.getImpl().setCTile(std::make_shared<CTile>(encrypt({1, 2})));
  std::stringstream ss;
  m.save(ss);
  const std::string bytes = ss.str();

  std::ostringstream headerOut;
  SaveableHeader("ProtocolMessage", other->getContextId()).save(headerOut);
  // The body starts right after the header; the header written for `other`'s context gives that
  // length, because m saved on `he` loads into `other` with matching context ids.
  const size_t bodyStart = headerOut.str().size();

  // Each load reads from a fresh stream, so a failed attempt leaves nothing behind for the next
  // one.
  auto loadInto = [&](ProtocolMessage& target, const std::string& data) {
    std::istringstream in(data);
    target.load(in);
  };
  // Overwrites bytes at an offset counted from the start of the body, leaving the header intact.
  auto patched = [&](size_t offset, const std::string& value) {
    std::string res = bytes;
    res.replace(bodyStart + offset, value.size(), value);
    return res;
  };
  auto int32Bytes = [](int32_t v) {
    std::ostringstream out;
    BinIoUtils::writeInt32(out, v);
    return out.str();
  };

  // The target has its own distinct metadata, so any partial load would show in the comparison
  // after the failures.
  ProtocolMessage target(*other, PROTOCOL_INIT, MP_AGGREGATOR, 4);
  const std::string before = target.getMetadataAsString(true);

  // Every truncation fails with an error, never a crash.
  for (size_t len = 0; len < bytes.size(); ++len)
    EXPECT_THROW(loadInto(target, bytes.substr(0, len)), std::runtime_error)
      << "length " << len;

  // The protocol type is the int32 at body offset 0 and only 0 or 1 is accepted; offset 8 holds
  // the destination role, allowed 0 to 4, and a one-byte payload flag at 16 must be 0 or 1.
  EXPECT_EQ(errorOf([&] { loadInto(target, patched(0, int32Bytes(2))); }),
            "AbstractProtocolMessage::load - malformed message: the protocol "
            "type 2 is not in the range [0, 1].");
  EXPECT_EQ(errorOf([&] { loadInto(target, patched(8, int32Bytes(9))); }),
            "AbstractProtocolMessage::load - malformed message: the "
            "destination role 9 is not in the range [0, 4].");
  EXPECT_EQ(errorOf([&] { loadInto(target, patched(16, std::string(1, '\2'))); }),
            "AbstractProtocolMessage::load - malformed message: a payload "
            "flag holds 2 instead of 0 or 1.");
  // A payload flagged present where there is none fails in its own load.
  for (size_t flag : {16, 17})
    EXPECT_NE(errorOf([&] { loadInto(target, patched(flag, std::string(1, '\1'))); }),
              "");
  // None of the failed loads changed the target: its metadata is as before and it gained no CTile.
  EXPECT_EQ(target.getMetadataAsString(true), before);
  EXPECT_EQ(target.getImpl().getCTile(), nullptr);

  // A message saved under another context id is refused, as is another class.
  auto stranger = makePartyContext(3, {1, 3, 5}, 1, 1);
  // A context built over a different party set is refused by the header check in transfer as a
  // mismatching context.
  ProtocolMessage foreign(*stranger, PROTOCOL_INIT, MP_KEY_OWNER, 2);
  EXPECT_EQ(errorOf([&] { transfer(foreign, *other); }),
            "loading failed due to mismatching contexts.");
  std::stringstream tileBytes;
  // A CTile's saved bytes carry another class's header, so loading them as a message fails and
  // again leaves the target as it was.
  encrypt({1}).save(tileBytes);
  EXPECT_NE(errorOf([&] { target.load(tileBytes); }), "");
  EXPECT_EQ(target.getMetadataAsString(true), before);
}

TEST_F(ProtocolMessageTest, ContextsWithoutMultiPartySupport)
{
  // An EmptyContext cannot supply multi-party utilities, so even the one-argument constructor used
  // for loading throws.
  EmptyContext empty;
  EXPECT_EQ(errorOf([&] { ProtocolMessage m(empty); }),
            "This HeContext cannot provide MultiPartyUtils");
  MockupContext single;
  single.init(HeConfigRequirement::insecure(8, 3, 40, 10));
  // A single-party MockupContext allows a message that will only be loaded, but refuses to build
  // an outgoing one with metadata.
  ProtocolMessage forLoading(single);
  EXPECT_EQ(
    errorOf([&] { ProtocolMessage m(single, PROTOCOL_INIT, MP_KEY_OWNER, 2); }),
    "This HE context is not multi-party");
}

} // namespace
