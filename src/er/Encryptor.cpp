/*
 * Maps SHA-256 hashes onto an elliptic curve with a fixed domain separation tag, then multiplies
 * the points by a secret scalar drawn when the Encryptor is built. Points travel as
 * SerializedPoint: the 65-byte hybrid encoding written as uppercase hexadecimal, two characters
 * per byte. Parsing checks the hex digits and the hybrid form byte, then lets OpenSSL decode the
 * point, and refuses the point at infinity and points off the curve. Hash256 and SerializedPoint
 * order by their bytes, so both can serve as sorted keys. Construction refuses a config that is
 * not fully initialised, and the curve arithmetic uses the calling thread's BN_CTX.
 */
#include "er/Encryptor.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>

#include "er/impl/Sha256.h"

namespace tilecrypt {
namespace er {

using impl::threadBnCtx;

// ---------------------------------------------------------------------------
// Hash256

void Hash256::print(const std::string& title) const
{
  // Bytes are printed as lowercase hex, then stdout is flushed so the line appears at once.
  std::printf("%s: ", title.c_str());
  for (uint8_t byte : data)
    std::printf("%02x", byte);
  std::printf("\n");
  std::fflush(stdout);
}

bool operator==(const Hash256& a, const Hash256& b)
{
  return a.data == b.data;
}
bool operator!=(const Hash256& a, const Hash256& b)
{
  return !(a == b);
}
bool operator<(const Hash256& a, const Hash256& b)
{
  // Lexicographic comparison of the bytes; the other orderings are derived from this one and from
  // ==.
  return a.data < b.data;
}
bool operator>(const Hash256& a, const Hash256& b)
{
  return b < a;
}
bool operator<=(const Hash256& a, const Hash256& b)
{
  return !(a > b);
}
bool operator>=(const Hash256& a, const Hash256& b)
{
  return !(a < b);
}

// ---------------------------------------------------------------------------
// SerializedPoint

SerializedPoint SerializedPoint::fromText(const std::string& text)
{
  // Only the length is checked here; the digits are checked when the text is parsed into a point.
  if (text.size() != LENGTH)
    throw std::invalid_argument("A point text must hold " +
                                std::to_string(LENGTH) + " characters, not " +
                                std::to_string(text.size()));
  SerializedPoint res;
  std::memcpy(res.data.data(), text.data(), LENGTH);
  return res;
}

std::string SerializedPoint::toText() const
{
  return std::string(data.data(), LENGTH);
}

void SerializedPoint::save(std::ostream& out) const
{
  out.write(data.data(), LENGTH);
}

void SerializedPoint::load(std::istream& in)
{
  // Read into a buffer first so that a short read leaves the stored text unchanged.
  std::array<char, LENGTH> buf;
  in.read(buf.data(), LENGTH);
  if (!in || in.gcount() != static_cast<std::streamsize>(LENGTH))
    throw std::runtime_error("Input stream is corrupt: a point text ends "
                             "early");
  data = buf;
}

void SerializedPoint::debugPrint(const std::string& title,
                                 Verbosity verbosity,
                                 std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  if (!title.empty())
    out << title << ": ";
  // Prints each character of the text, not a decoded byte, as two lowercase hex digits.
  static const char digits[] = "0123456789abcdef";
  for (char c : data) {
    const auto u = static_cast<unsigned char>(c);
    out << digits[u >> 4] << digits[u & 0xF];
  }
  out << std::endl;
}

bool operator==(const SerializedPoint& a, const SerializedPoint& b)
{
  return a.data == b.data;
}
bool operator!=(const SerializedPoint& a, const SerializedPoint& b)
{
  return !(a == b);
}
bool operator<(const SerializedPoint& a, const SerializedPoint& b)
{
  // memcmp compares as unsigned char, so the order does not depend on whether char is signed.
  return std::memcmp(a.data.data(), b.data.data(), SerializedPoint::LENGTH) <
         0;
}
bool operator>(const SerializedPoint& a, const SerializedPoint& b)
{
  return b < a;
}
bool operator<=(const SerializedPoint& a, const SerializedPoint& b)
{
  return !(a > b);
}
bool operator>=(const SerializedPoint& a, const SerializedPoint& b)
{
  return !(a < b);
}

// ---------------------------------------------------------------------------
// Encryptor

namespace {

// One form byte plus two 32-byte coordinates, the hybrid encoding of a P-256 point.
constexpr size_t POINT_BYTES = 65;

// The OpenSSL calls used here return 1 on success.
void check(int ok, const char* what)
{
  if (ok != 1)
    throw std::runtime_error(std::string("OpenSSL failure in ") + what);
}

// Accepts both cases and returns -1 for any other character, which parsePoint refuses.
int hexValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

[[noreturn]] void invalidPoint(const std::string& why)
{
  throw std::runtime_error("Invalid serialized point: " + why);
}

} // namespace

const std::string& Encryptor::hashToCurveDst()
{
  // Fixed and shared by every Encryptor, so equal hashes map to equal curve points on both sides.
  static const std::string dst =
    "TILECRYPT-RECORD-LINKAGE-V01-CS01-with-P256_XMD:SHA-256_SSWU_RO_";
  return dst;
}

Encryptor::Encryptor(const RecordLinkageConfig& c)
  : config(c), group(c.getEcGroup())
{
  if (!config.isFullyInitialized())
    throw std::runtime_error("RecordLinkageConfig is not fully initialized");
  hashToCurve = std::make_unique<impl::HashToCurveP256>(group);
  const BIGNUM* order = EC_GROUP_get0_order(group);
  // The key sits in OpenSSL's secure heap and is flagged for constant-time arithmetic.
  privateKey.reset(BN_secure_new());
  if (!privateKey)
    throw std::runtime_error("OpenSSL failure in BN_secure_new");
  BN_set_flags(privateKey.get(), BN_FLG_CONSTTIME);
  // Zero is drawn again: a zero key would send every point to infinity, which serializePoint
  // refuses.
  do {
    check(BN_priv_rand_range(privateKey.get(), order), "BN_priv_rand_range");
  } while (BN_is_zero(privateKey.get()));
}

Encryptor::~Encryptor() = default;

EcPoint Encryptor::newPoint() const
{
  EcPoint p(EC_POINT_new(group));
  if (!p)
    throw std::runtime_error("OpenSSL failure in EC_POINT_new");
  return p;
}

EcPoint Encryptor::encryptHashSideA(const Hash256& hash) const
{
  BN_CTX* ctx = threadBnCtx();
  EcPoint p = newPoint();
  // The hash is mapped onto the curve, then multiplied by the key in place.
  hashToCurve->hashToCurve(p.get(), hash.data.data(), hash.data.size(),
                           hashToCurveDst(), ctx);
  encryptPointSideB(p.get());
  return p;
}

void Encryptor::encryptHashesSideA(const Hash256* hashes,
                                   size_t count,
                                   SerializedPoint* out) const
{
  std::vector<EcPoint> points;
  std::vector<EC_POINT*> raw;
  std::vector<const uint8_t*> msgs;
  std::vector<size_t> lens(count, sizeof(Hash256::data));
  for (size_t i = 0; i < count; ++i) {
    points.push_back(newPoint());
    raw.push_back(points.back().get());
    msgs.push_back(hashes[i].data.data());
  }
  // All hashes are mapped in one call, then each point is multiplied by the key and written to
  // out[i], which must have count entries.
  hashToCurve->hashToCurveMany(raw.data(), msgs.data(), lens.data(), count,
                               hashToCurveDst(), threadBnCtx());
  for (size_t i = 0; i < count; ++i) {
    encryptPointSideB(raw[i]);
    serializePoint(out[i], raw[i]);
  }
}

void Encryptor::encryptPointSideB(EC_POINT* point) const
{
  // Computes point = key·point, overwriting the input.
  check(EC_POINT_mul(group, point, nullptr, point, privateKey.get(),
                     threadBnCtx()),
        "EC_POINT_mul");
}

void Encryptor::serializePoint(SerializedPoint& out,
                               const EC_POINT* point) const
{
  // The infinity point has no coordinates for the fixed 65-byte form.
  if (EC_POINT_is_at_infinity(group, point) == 1)
    throw std::runtime_error("The point at infinity cannot be serialized");
  uint8_t buf[POINT_BYTES];
  const size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_HYBRID,
                                      buf, sizeof(buf), threadBnCtx());
  // Any other length would leave part of the text unwritten, so it is refused.
  if (n != POINT_BYTES)
    throw std::runtime_error("OpenSSL failure in EC_POINT_point2oct");
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < POINT_BYTES; ++i) {
    out.data[2 * i] = digits[buf[i] >> 4];
    out.data[2 * i + 1] = digits[buf[i] & 0xF];
  }
}

namespace {

/// Parses a point text of the group into a new point.
EcPoint parsePoint(const EC_GROUP* group, const SerializedPoint& in)
{
  uint8_t buf[POINT_BYTES];
  for (size_t i = 0; i < POINT_BYTES; ++i) {
    const int hi = hexValue(in.data[2 * i]);
    const int lo = hexValue(in.data[2 * i + 1]);
    if (hi < 0 || lo < 0)
      invalidPoint("not a hexadecimal text");
    buf[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // 0x06 and 0x07 are the hybrid form bytes, the only form this text carries.
  if (buf[0] != 0x06 && buf[0] != 0x07)
    invalidPoint("not in hybrid form");
  BN_CTX* ctx = threadBnCtx();
  EcPoint parsed(EC_POINT_new(group));
  if (!parsed)
    throw std::runtime_error("OpenSSL failure in EC_POINT_new");
  // OpenSSL refuses coordinates at or above the prime, a form byte that
  // does not match the parity of y, and points off the curve.
  ERR_set_mark();
  const int ok =
    EC_POINT_oct2point(group, parsed.get(), buf, POINT_BYTES, ctx);
  ERR_pop_to_mark();
  if (ok != 1)
    invalidPoint("not a point of the curve in hybrid form");
  // A second check after decoding, refusing infinity and any point not on the curve.
  if (EC_POINT_is_at_infinity(group, parsed.get()) == 1 ||
      EC_POINT_is_on_curve(group, parsed.get(), ctx) != 1)
    invalidPoint("not a point of the curve");
  return parsed;
}

} // namespace

void Encryptor::deserializePoint(EC_POINT* point,
                                 const SerializedPoint& in) const
{
  // Parsed into a temporary first so that the caller's point is left unchanged when the text is
  // refused.
  const EcPoint parsed = parsePoint(group, in);
  check(EC_POINT_copy(point, parsed.get()), "EC_POINT_copy");
}

void Encryptor::checkPoint(const EC_GROUP* group, const SerializedPoint& in)
{
  // Validation only: the parsed point is discarded, and any failure throws as in deserializePoint.
  parsePoint(group, in);
}

Hash256 Encryptor::sha256(const std::string& text) const
{
  Hash256 res;
  // SHA-256 of the raw bytes of the text, written into the 32-byte hash.
  impl::sha256(text.data(), text.size(), res.data.data());
  return res;
}

} // namespace er
} // namespace tilecrypt
