#ifndef SRC_ER_ENCRYPTOR_H
#define SRC_ER_ENCRYPTOR_H

#include <array>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>

#include <openssl/ec.h>

#include "er/RecordLinkageConfig.h"
#include "er/impl/HashToCurveP256.h"

namespace tilecrypt {
namespace er {

using impl::EcPoint;

/// A SHA-256 digest, in digest byte order. Ordered byte by byte (unsigned).
struct Hash256
{
  std::array<uint8_t, 32> data{};

  /// To standard output: the title, ": ", 64 lower-case hexadecimal digits
  /// and a newline.
  void print(const std::string& title) const;
};

bool operator==(const Hash256& a, const Hash256& b);
bool operator!=(const Hash256& a, const Hash256& b);
bool operator<(const Hash256& a, const Hash256& b);
bool operator>(const Hash256& a, const Hash256& b);
bool operator<=(const Hash256& a, const Hash256& b);
bool operator>=(const Hash256& a, const Hash256& b);

/// A P-256 point as it travels between the parties: 130 hexadecimal
/// characters of its 65-byte hybrid form (form byte 06 or 07, then x and y,
/// big-endian). Ordered character by character.
struct SerializedPoint
{
  static constexpr size_t LENGTH = 130;

  std::array<char, LENGTH> data{};

  /// The point text of a string; a string of another length throws
  /// std::invalid_argument. The content is checked when the point is
  /// deserialized.
  static SerializedPoint fromText(const std::string& text);
  std::string toText() const;

  /// Writes the 130 characters as raw bytes.
  void save(std::ostream& out) const;
  /// Reads 130 raw bytes; a short stream throws and leaves the point as it
  /// was.
  void load(std::istream& in);

  /// Nothing at VERBOSITY_NONE; otherwise the title and ": " (when the title
  /// is not empty), each character's code as two lower-case hexadecimal
  /// digits, and a newline.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const;
};

bool operator==(const SerializedPoint& a, const SerializedPoint& b);
bool operator!=(const SerializedPoint& a, const SerializedPoint& b);
bool operator<(const SerializedPoint& a, const SerializedPoint& b);
bool operator>(const SerializedPoint& a, const SerializedPoint& b);
bool operator<=(const SerializedPoint& a, const SerializedPoint& b);
bool operator>=(const SerializedPoint& a, const SerializedPoint& b);

/// One party's blinding key on the configuration's curve (P-256), drawn at
/// construction and never saved or exported, so that blinded values of one
/// run cannot be matched against another run's.
///
/// Side A hashes a value to a curve point by the hash-to-curve standard
/// (suite P256_XMD:SHA-256_SSWU_RO_, with this system's own domain tag) and
/// multiplies it by its private scalar kA; side B multiplies a received
/// point by its scalar kB. Both orders give kA kB H(value), so doubly
/// blinded points of equal values are equal, while a singly blinded point
/// reveals nothing that can be tested against guessed values without the
/// blinding scalar.
///
/// Thread safety: every operation is const and may run on any number of
/// threads at once; each thread works with its own big-number context.
class Encryptor
{
public:
  /// Domain-separation tag of the hash to the curve. Both parties must use
  /// the same one.
  static const std::string& hashToCurveDst();

  /// Throws "RecordLinkageConfig is not fully initialized" for such a
  /// configuration. The configuration must outlive the encryptor.
  explicit Encryptor(const RecordLinkageConfig& config);
  ~Encryptor();

  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  /// A new point of the group (at infinity).
  EcPoint newPoint() const;

  /// The hash's point on the curve, blinded by this party's scalar.
  EcPoint encryptHashSideA(const Hash256& hash) const;

  /// encryptHashSideA and serializePoint of count hashes at once (cheaper
  /// per hash than one by one).
  void encryptHashesSideA(const Hash256* hashes,
                          size_t count,
                          SerializedPoint* out) const;

  /// Blinds a received point by this party's scalar, in place.
  void encryptPointSideB(EC_POINT* point) const;

  /// Writes the point's text. The point at infinity throws.
  void serializePoint(SerializedPoint& out, const EC_POINT* point) const;

  /// Parses a point text into point. Anything but 130 hexadecimal digits of
  /// a hybrid-form point on the curve (form byte 06 for even y, 07 for odd
  /// y, coordinates below the field prime) throws std::runtime_error
  /// "Invalid serialized point" and leaves point unchanged.
  void deserializePoint(EC_POINT* point, const SerializedPoint& in) const;

  /// Throws as deserializePoint unless the text is a valid point of the
  /// group (P-256); any thread may call it.
  static void checkPoint(const EC_GROUP* group, const SerializedPoint& in);

  /// SHA-256 of the text's bytes.
  Hash256 sha256(const std::string& text) const;

private:
  const RecordLinkageConfig& config;
  const EC_GROUP* group;
  impl::SecretBigNum privateKey;
  std::unique_ptr<impl::HashToCurveP256> hashToCurve;
};

} // namespace er
} // namespace tilecrypt

#endif
