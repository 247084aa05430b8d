/*
 * Wraps the ciphertexts of one Field with its kind and an optional mask Field shared with others
 * of its batch. Arithmetic acts on the first ciphertext through firstCTile, which throws when
 * there is none; only the mask and indicator products reach every ciphertext. createIndicator
 * hands bitwise Fields to SQLUtils and wraps the resulting ciphertext as an INDICATORS Field. save
 * and loadImpl write and read the ciphertexts, kind and mask recursively, one mask level deep.
 */
#include "db/Field.h"

#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

namespace {

// Messages thrown by the sum and mult kind checks.
const char* const SUM_BIT_TYPE = "Two values to sum have to have the same bit type!";
const char* const MULT_BIT_TYPE =
  "Two values to mult have to have the same bit type!";
const char* const NO_BITWISE_ADD = "We currently do not support bitwise addition";
const char* const NO_BITWISE_MULT =
  "We currently do not support bitwise multiplication";

} // namespace

// Each Field builds its own SQLUtils from the context; copies share it.
Field::Field(const HeContext& he)
  : he(&he), sqlUtils(std::make_shared<SQLUtils>(he))
{}

Field::Field(const HeContext& he,
             std::vector<CTile> ctiles,
             const std::shared_ptr<Field>& mask,
             FieldType type)
  : he(&he),
    ctiles(std::move(ctiles)),
    type(type),
    sqlUtils(std::make_shared<SQLUtils>(he)),
    mask(mask)
{}

// Delegates with a one-element ciphertext vector.
Field::Field(const HeContext& he,
             const CTile& ctile,
             const std::shared_ptr<Field>& mask,
             FieldType type)
  : Field(he, std::vector<CTile>{ctile}, mask, type)
{}

// The defaulted copy copies the ciphertext vector element by element, shares the mask and sqlUtils
// pointers, and keeps the same context pointer.
Field::Field(const Field& src) = default;
Field& Field::operator=(const Field& src) = default;
Field::Field(Field&& src) noexcept = default;
Field& Field::operator=(Field&& src) noexcept = default;

// The operation name only serves the error message.
const CTile& Field::firstCTile(const char* operation) const
{
  if (ctiles.empty())
    throw std::runtime_error(std::string("Field::") + operation +
                             ": the Field holds no ciphertext");
  return ctiles.front();
}

CTile& Field::firstCTile(const char* operation)
{
  // The non-const overload reuses the const check; the cast is sound because *this is non-const
  // here.
  return const_cast<CTile&>(std::as_const(*this).firstCTile(operation));
}

void Field::updateMask(const std::shared_ptr<Field>& newMask)
{
  // Only the pointer changes; nothing is multiplied. A null pointer leaves the Field without a
  // mask.
  mask = newMask;
}

void Field::multWithMaskInplace()
{
  if (mask == nullptr)
    throw std::runtime_error(
      "Field::multWithMaskInplace: the Field has no mask");
  // Only the mask's first ciphertext is used, against every ciphertext of this Field, each bit of
  // a bitwise Field included.
  const CTile& m = mask->firstCTile("multWithMaskInplace");
  for (CTile& c : ctiles)
    c.multiply(m);
}

void Field::multByIndicator(const Field& indicator)
{
  const CTile& ind = indicator.firstCTile("multByIndicator");
  if (&indicator == this) {
    // Squaring in place: the first ciphertext is the indicator itself, so
    // it is multiplied last.
    for (size_t i = 1; i < ctiles.size(); ++i)
      ctiles[i].multiply(ind);
    ctiles.front().square();
    return;
  }
  for (CTile& c : ctiles)
    c.multiply(ind);
}

Field Field::multByIndicatorsAndMutate(const Field& indicator) const
{
  // The copy is mutated; this Field stays unchanged.
  Field res(*this);
  res.multByIndicator(indicator);
  return res;
}

void Field::multByScalar(double x)
{
  // Unlike sum and mult, no kind check is made.
  firstCTile("multByScalar").multiplyScalar(x);
}

void Field::sumWithOtherField(const Field& other)
{
  // Kinds are compared first, so a bitwise and a non-bitwise Field get the bit-type message.
  if (isBitWise() != other.isBitWise())
    throw std::runtime_error(SUM_BIT_TYPE);
  if (isBitWise())
    throw std::runtime_error(NO_BITWISE_ADD);
  // other's ciphertext is fetched first, so an empty other throws before this Field changes.
  const CTile& o = other.firstCTile("sumWithOtherField");
  firstCTile("sumWithOtherField").add(o);
}

void Field::multWithOtherField(const Field& other)
{
  if (isBitWise() != other.isBitWise())
    throw std::runtime_error(MULT_BIT_TYPE);
  if (isBitWise())
    throw std::runtime_error(NO_BITWISE_MULT);
  const CTile& o = other.firstCTile("multWithOtherField");
  firstCTile("multWithOtherField").multiply(o);
}

void Field::multWithOtherCipher(const CTile& c)
{
  if (isBitWise())
    throw std::runtime_error(NO_BITWISE_MULT);
  firstCTile("multWithOtherCipher").multiply(c);
}

void Field::innerSum()
{
  if (isBitWise())
    throw std::runtime_error(NO_BITWISE_ADD);
  firstCTile("innerSum").innerSum(1, he->slotCount(), false);
}

Field Field::createIndicator(const Field& fieldToCompare,
                             bool inverseOptimization,
                             ComparisonType ct,
                             bool multByMask) const
{
  always_assert_msg(fieldToCompare.isBitWise() == this->isBitWise(),
                    "Incompatable Field types.");
  // Together with the check above, both Fields must be bitwise.
  always_assert_msg(this->isBitWise() != false,
                    "Only hybrid-bitwise comparison is supported.");
  // IS_EQUAL goes to isEqual, which alone receives inverseOptimization; every other comparison
  // type goes to bitwiseCompareOptimized.
  CTile res =
    ct == IS_EQUAL
      ? sqlUtils->isEqual(ctiles, fieldToCompare.ctiles, inverseOptimization)
      : sqlUtils->bitwiseCompareOptimized(ctiles, fieldToCompare.ctiles, ct,
                                          true);
  // The indicator shares this Field's mask pointer.
  Field indicator(*he, res, mask, INDICATORS);
  if (multByMask)
    indicator.multWithMaskInplace();
  return indicator;
}

void Field::debugPrint() const
{
  for (size_t i = 0; i < ctiles.size(); ++i)
    std::cout << "col " << i << ":" << ctiles[i];
}

std::streamoff Field::save(std::ostream& out) const
{
  // The returned size is the difference of write positions, so the stream must report them.
  const std::streamoff start = out.tellp();
  BinIoUtils::writeSizeT(out, ctiles.size());
  for (const CTile& c : ctiles)
    c.save(out);
  BinIoUtils::writeInt32(out, type);
  // The flag is true when no mask follows, inverted relative to the mask's presence.
  BinIoUtils::writeBool(out, mask == nullptr);
  if (mask != nullptr)
    mask->save(out);
  return out.tellp() - start;
}

std::streamoff Field::load(std::istream& in)
{
  return loadImpl(in, false);
}

std::streamoff Field::loadImpl(std::istream& in, bool isMask)
{
  const std::streamoff start = in.tellg();
  // The count is capped at MAX_NUM_CTILES before any ciphertext is read.
  const size_t n = BinIoUtils::readSizeTChecked(in, MAX_NUM_CTILES);
  std::vector<CTile> loaded;
  for (size_t i = 0; i < n; ++i) {
    // Each ciphertext is built on this Field's context.
    CTile c(*he);
    c.load(in);
    loaded.push_back(std::move(c));
  }
  const int32_t kind = BinIoUtils::readInt32(in);
  // Accepts exactly the four FieldType values, 0 to 3.
  if (kind < HYBRID_BITWISE || kind > MASK)
    throw std::runtime_error("Input stream is corrupt: unknown Field kind " +
                             std::to_string(kind));
  const bool noMask = BinIoUtils::readBool(in);
  std::shared_ptr<Field> loadedMask;
  if (!noMask) {
    // A mask has no mask of its own, so the nesting ends here.
    if (isMask)
      throw std::runtime_error(
        "Input stream is corrupt: the mask of a Field has a mask");
    // The mask is read with isMask set, so a mask inside a mask is refused.
    loadedMask = std::make_shared<Field>(*he);
    loadedMask->loadImpl(in, true);
  }
  // Everything is read before anything changes: a load replaces the whole
  // content, and a failed load leaves the field as it was.
  ctiles = std::move(loaded);
  type = static_cast<FieldType>(kind);
  mask = std::move(loadedMask);
  return in.tellg() - start;
}

std::streamoff Field::saveToFile(const std::string& fileName) const
{
  // Opened in binary mode, with badbit and failbit passed as the error states to watch.
  std::ofstream out = FileUtils::openOfstream(
    fileName, std::ios::binary, std::ios::badbit | std::ios::failbit);
  const std::streamoff res = save(out);
  out.close();
  return res;
}

std::streamoff Field::loadFromFile(const std::string& fileName)
{
  std::ifstream in = FileUtils::openIfstream(
    fileName, std::ios::binary, std::ios::badbit | std::ios::failbit);
  const std::streamoff res = load(in);
  in.close();
  return res;
}

} // namespace tilecrypt
