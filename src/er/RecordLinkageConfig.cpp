/*
 * Holds the agreed linkage settings and their binary saved form. Field names, name column and
 * MinHash banding are set through the setters, which refuse bad input before changing anything;
 * setting the banding also redraws both MinHash parameter lists from a fixed-seed generator, so
 * equal arguments always give equal lists. save writes names, title, banding and both lists, and
 * load reads them in the same order into a copy that replaces the object only once every read has
 * succeeded. The P-256 group is built in the constructor, duplicated on copy and compared by
 * operator==, but never saved.
 */
#include "er/RecordLinkageConfig.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/obj_mac.h>

#include "er/impl/SavedFormUtils.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {
namespace er {

void EcGroupFree::operator()(EC_GROUP* g) const
{
  EC_GROUP_free(g);
}

namespace {

std::unique_ptr<EC_GROUP, EcGroupFree> newP256Group()
{
  // P-256 is fixed, so both parties always build the same group; a null result means OpenSSL could
  // not create it.
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (g == nullptr)
    throw std::runtime_error("Failed to create the P-256 group");
  return std::unique_ptr<EC_GROUP, EcGroupFree>(g);
}

std::unique_ptr<EC_GROUP, EcGroupFree> dupGroup(const EC_GROUP* g)
{
  // Each copy owns a separate duplicate, so destroying one configuration never frees the group of
  // another.
  EC_GROUP* d = EC_GROUP_dup(g);
  if (d == nullptr)
    throw std::runtime_error("Failed to copy the elliptic-curve group");
  return std::unique_ptr<EC_GROUP, EcGroupFree>(d);
}

} // namespace

RecordLinkageConfig::RecordLinkageConfig() : ecGroup(newP256Group()) {}

RecordLinkageConfig::RecordLinkageConfig(const RecordLinkageConfig& src)
  : SaveableBasic(src),
    verbosity(src.verbosity),
    fieldsNames(src.fieldsNames),
    titleOfNameField(src.titleOfNameField),
    ecGroup(dupGroup(src.ecGroup.get())),
    numBands(src.numBands),
    sizeBands(src.sizeBands),
    minHashA(src.minHashA),
    minHashB(src.minHashB)
{
}

RecordLinkageConfig& RecordLinkageConfig::operator=(
  const RecordLinkageConfig& src)
{
  if (this != &src) {
    // Every part that can throw (the group duplicate, the vector copies) is built in the copy
    // first, so a failed assignment leaves this object as it was.
    RecordLinkageConfig copy(src);
    verbosity = copy.verbosity;
    fieldsNames = std::move(copy.fieldsNames);
    titleOfNameField = std::move(copy.titleOfNameField);
    ecGroup = std::move(copy.ecGroup);
    numBands = copy.numBands;
    sizeBands = copy.sizeBands;
    minHashA = std::move(copy.minHashA);
    minHashB = std::move(copy.minHashB);
  }
  return *this;
}

RecordLinkageConfig::~RecordLinkageConfig() = default;

void RecordLinkageConfig::setRecordsFields(
  const std::vector<std::string>& names,
  const std::string& title)
{
  if (names.empty())
    throw std::runtime_error("fieldsNames is empty.");
  // The cast makes the comparison unsigned on both sides, so the size is never truncated.
  if (names.size() > static_cast<size_t>(MAX_FIELDS))
    throw std::invalid_argument("fieldsNames holds more than " +
                                std::to_string(MAX_FIELDS) + " names.");
  // Checked before anything changes: a refused call leaves the
  // configuration as it was.
  if (std::find(names.begin(), names.end(), title) == names.end())
    throw std::runtime_error("titleOfNameField doesn't appear in fieldsNames.");
  fieldsNames = names;
  titleOfNameField = title;
}

int64_t RecordLinkageConfig::expectedNumMinHashes() const
{
  // A banding never set stays at -1 and counts as asking for no values.
  if (numBands < 1 || sizeBands < 1)
    return 0;
  return int64_t(numBands) * sizeBands;
}

void RecordLinkageConfig::setNumBandsAndSizeBands(int bands, int size)
{
  // The product is taken in 64 bits, so it cannot overflow int; for example 300 bands of 300 give
  // 90000, which exceeds MAX_MINHASHES and throws before any member changes.
  const int64_t n = (bands < 1 || size < 1) ? 0 : int64_t(bands) * size;
  if (n > MAX_MINHASHES)
    throw std::invalid_argument(
      "numBands * sizeBands must not exceed " + std::to_string(MAX_MINHASHES));
  numBands = bands;
  sizeBands = size;
  minHashA.clear();
  minHashB.clear();
  // A fresh generator starts from the fixed seed on every call, so the lists depend only on their
  // length; each a is drawn non-zero, each b may be zero.
  MinHashParameterGenerator gen;
  minHashA.reserve(n);
  minHashB.reserve(n);
  for (int64_t i = 0; i < n; ++i) {
    minHashA.push_back(gen.draw61NonZero());
    minHashB.push_back(gen.draw61());
  }
}

bool RecordLinkageConfig::isFullyInitialized() const
{
  return !fieldsNames.empty() && numBands > 0 && sizeBands > 0;
}

std::streamoff RecordLinkageConfig::save(std::ostream& out) const
{
  // The return value is the number of bytes written, measured as the difference of the stream
  // positions.
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, static_cast<int32_t>(fieldsNames.size()));
  for (const std::string& name : fieldsNames)
    BinIoUtils::writeString(out, name);
  BinIoUtils::writeString(out, titleOfNameField);
  BinIoUtils::writeInt32(out, numBands);
  BinIoUtils::writeInt32(out, sizeBands);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(minHashA.size()));
  for (uint64_t v : minHashA)
    BinIoUtils::writeUint64(out, v);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(minHashB.size()));
  for (uint64_t v : minHashB)
    BinIoUtils::writeUint64(out, v);
  return out.tellp() - start;
}

namespace {

std::vector<uint64_t> readMinHashList(std::istream& in, int64_t expected)
{
  // The count is bounded before any memory is reserved, and it must equal the banding's product
  // exactly.
  const int32_t count = impl::readCount(in, RecordLinkageConfig::MAX_MINHASHES);
  if (count != expected)
    throw std::runtime_error(
      "RecordLinkageConfig: a MinHash parameter list holds " +
      std::to_string(count) + " entries where numBands * sizeBands is " +
      std::to_string(expected));
  std::vector<uint64_t> res;
  res.reserve(count);
  for (int32_t i = 0; i < count; ++i)
    res.push_back(BinIoUtils::readUint64(in));
  return res;
}

} // namespace

std::streamoff RecordLinkageConfig::load(std::istream& in)
{
  const std::streamoff start = in.tellg();
  // All reads go into this copy; if any read or check throws, *this is never touched.
  RecordLinkageConfig res(*this);
  const int32_t numNames = impl::readCount(in, MAX_FIELDS);
  res.fieldsNames.clear();
  for (int32_t i = 0; i < numNames; ++i)
    res.fieldsNames.push_back(BinIoUtils::readString(in, MAX_STRING_LENGTH));
  res.titleOfNameField = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  res.numBands = BinIoUtils::readInt32(in);
  res.sizeBands = BinIoUtils::readInt32(in);
  const int64_t expected = res.expectedNumMinHashes();
  // This check runs before the lists are read, so a huge banding is refused without reading on.
  if (expected > MAX_MINHASHES)
    throw std::runtime_error("RecordLinkageConfig: numBands * sizeBands is "
                             "too large");
  res.minHashA = readMinHashList(in, expected);
  res.minHashB = readMinHashList(in, expected);
  const std::streamoff end = in.tellg();
  *this = std::move(res);
  return end - start;
}

void RecordLinkageConfig::debugPrint(const std::string& title,
                                     Verbosity v,
                                     std::ostream& out) const
{
  // With VERBOSITY_NONE nothing is printed.
  if (v == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "RecordLinkageConfig", title);
  out << std::endl;
  out << "number of bands: " << numBands << std::endl;
  out << "hashes per band: " << sizeBands << std::endl;
}

bool operator==(const RecordLinkageConfig& a, const RecordLinkageConfig& b)
{
  if (a.getFieldsNames() != b.getFieldsNames() ||
      a.getTitleOfNameField() != b.getTitleOfNameField())
    return false;
  // EC_GROUP_cmp returns 0 for equal groups, 1 for different ones and -1 on error.
  const int cmp = EC_GROUP_cmp(a.getEcGroup(), b.getEcGroup(), nullptr);
  if (cmp == -1)
    throw std::runtime_error("RecordLinkageConfig::isEqual - Unexpected error "
                             "while checking EC group equality");
  if (cmp != 0)
    return false;
  return a.getNumBands() == b.getNumBands() &&
         a.getSizeBands() == b.getSizeBands() &&
         a.getMinHashA() == b.getMinHashA() &&
         a.getMinHashB() == b.getMinHashB();
}

bool operator!=(const RecordLinkageConfig& a, const RecordLinkageConfig& b)
{
  return !(a == b);
}

uint32_t MinHashParameterGenerator::next()
{
  // The product is taken in 64 bits: 16807 times a state below 2^31 does not fit in 32.
  state = static_cast<uint32_t>((uint64_t(16807) * state) % 2147483647u);
  return state;
}

uint64_t MinHashParameterGenerator::draw61()
{
  // Outputs x - 1 lie in [0, 2^31 - 3]; below 2^31 - 2^16 the low 16 bits
  // are uniform.
  constexpr uint32_t limit = 2147483648u - 65536u;
  uint64_t v = 0;
  for (int chunk = 0; chunk < 4; ++chunk) {
    uint32_t x;
    do {
      x = next() - 1;
    } while (x >= limit);
    // Four chunks fill 64 bits, most significant first; the mask then keeps the low 61.
    v = (v << 16) | (x & 0xFFFFu);
  }
  return v & RecordLinkageConfig::MINHASH_PRIME;
}

uint64_t MinHashParameterGenerator::draw61NonZero()
{
  uint64_t v;
  do {
    v = draw61();
  } while (v == 0);
  return v;
}

} // namespace er
} // namespace tilecrypt
