#ifndef SRC_DB_FIELD_H
#define SRC_DB_FIELD_H

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "math/SQLUtils.h"

namespace tilecrypt {

class HeContext;

/// What the ciphertexts of a Field hold.
enum FieldType
{
  /// One ciphertext per bit of an integer: ciphertext k holds bit k of every
  /// slot's value (k = 0 the least significant bit), each slot 0 or 1.
  HYBRID_BITWISE = 0,
  /// One ciphertext of real numbers, one per slot.
  NUM = 1,
  /// One ciphertext holding 1 where a comparison holds and 0 elsewhere.
  INDICATORS = 2,
  /// One ciphertext holding 1 in the slots of a batch's rows, 0 elsewhere.
  MASK = 3
};

/// The unit of encrypted data of an encrypted table: one column's values for
/// one batch of at most slot-count rows, a value to compare a column with,
/// the 0/1 result of a comparison, or the row mask of a batch. Fields are
/// combined slot by slot.
///
/// A Field may point to the mask Field of its batch; copies share the mask
/// and the comparison engine with their source and deep-copy the
/// ciphertexts. A Field holds its context by reference: the context must
/// outlive it. A Field has no lock; its const operations may run
/// concurrently.
class Field
{
public:
  /// An empty Field, to be filled by load.
  explicit Field(const HeContext& he);

  Field(const HeContext& he,
        std::vector<CTile> ctiles,
        const std::shared_ptr<Field>& mask,
        FieldType type);

  Field(const HeContext& he,
        const CTile& ctile,
        const std::shared_ptr<Field>& mask,
        FieldType type);

  Field(const Field& src);
  Field& operator=(const Field& src);
  Field(Field&& src) noexcept;
  Field& operator=(Field&& src) noexcept;

  /// Replaces the mask pointer.
  void updateMask(const std::shared_ptr<Field>& newMask);

  /// Multiplies every ciphertext by the mask's first ciphertext. Throws
  /// std::runtime_error when the Field has no mask.
  void multWithMaskInplace();

  /// Multiplies every ciphertext by the indicator's first ciphertext.
  void multByIndicator(const Field& indicator);

  /// A copy of this Field to which multByIndicator was applied.
  Field multByIndicatorsAndMutate(const Field& indicator) const;

  /// Multiplies the first ciphertext by x.
  void multByScalar(double x);

  /// Adds other's first ciphertext into this Field's first ciphertext.
  /// Bitwise Fields cannot be added (std::runtime_error).
  void sumWithOtherField(const Field& other);

  /// Multiplies the first ciphertext by other's first ciphertext. Bitwise
  /// Fields cannot be multiplied (std::runtime_error).
  void multWithOtherField(const Field& other);

  /// Multiplies the first ciphertext by c; refused for bitwise Fields.
  void multWithOtherCipher(const CTile& c);

  /// Replaces the first ciphertext by the sum of all its slots, in every
  /// slot; refused for bitwise Fields.
  void innerSum();

  /// Compares this bitwise Field with a bitwise compare value (this Field's
  /// bits first): equality, or an order comparison that expects the
  /// compare value's bits inverted. The result is an indicator Field sharing
  /// this Field's mask, multiplied by it when multByMask is set.
  Field createIndicator(const Field& fieldToCompare,
                        bool inverseOptimization,
                        ComparisonType ct,
                        bool multByMask) const;

  bool isBitWise() const { return type == HYBRID_BITWISE; }

  /// Prints "col i:" and each ciphertext to standard output.
  void debugPrint() const;

  /// Writes the stream form: the ciphertext count (8 bytes), every
  /// ciphertext as a saved CTile, the kind (int32), a byte that is 1 when
  /// no mask follows, and the mask Field in the same form when one does.
  /// Returns the number of bytes written.
  std::streamoff save(std::ostream& out) const;

  /// Reads the stream form, which replaces this Field's ciphertexts, kind
  /// and mask (a stream without a mask leaves the Field without one).
  /// A mask has no mask of its own. When the stream is refused the Field is
  /// left as it was. Returns the number of bytes read.
  std::streamoff load(std::istream& in);

  std::streamoff saveToFile(const std::string& fileName) const;
  std::streamoff loadFromFile(const std::string& fileName);

  const HeContext& getHeContext() const { return *he; }
  const std::vector<CTile>& getCTiles() const { return ctiles; }
  std::vector<CTile>& getCTiles() { return ctiles; }
  FieldType getType() const { return type; }
  const std::shared_ptr<Field>& getMask() const { return mask; }

  /// Largest number of ciphertexts a loaded Field may hold.
  static constexpr size_t MAX_NUM_CTILES = 100000;

private:
  const HeContext* he;
  std::vector<CTile> ctiles;
  FieldType type = NUM;
  std::shared_ptr<SQLUtils> sqlUtils;
  std::shared_ptr<Field> mask;

  const CTile& firstCTile(const char* operation) const;
  CTile& firstCTile(const char* operation);
  std::streamoff loadImpl(std::istream& in, bool isMask);
};

} // namespace tilecrypt

#endif
