#ifndef SRC_ER_RECORDLINKAGECONFIG_H
#define SRC_ER_RECORDLINKAGECONFIG_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ec.h>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {
namespace er {

/// Frees an OpenSSL EC_GROUP.
struct EcGroupFree
{
  void operator()(EC_GROUP* g) const;
};

/// Everything the two parties of a record linkage agree on before they start:
/// the columns of both CSV tables and their order, the column holding a
/// person's name, the MinHash banding with the MinHash parameters drawn from
/// it, and the elliptic-curve group (P-256) on which hashes are blinded.
///
/// The configuration travels to the peer inside every package (saved form
/// below, without the group and the verbosity). After setup it is only read,
/// from any number of threads.
class RecordLinkageConfig : public SaveableBasic
{
public:
  /// Modulus of the MinHash permutation family: 2^61 - 1.
  static constexpr uint64_t MINHASH_PRIME = (uint64_t(1) << 61) - 1;

  /// Largest number of columns, and of MinHash values per record
  /// (numBands * sizeBands), that a configuration holds or loads.
  static constexpr int32_t MAX_FIELDS = 4096;
  static constexpr int64_t MAX_MINHASHES = 1 << 16;

  /// Largest stored length of a saved text (terminating NUL included).
  static constexpr int64_t MAX_STRING_LENGTH = 10240;

  RecordLinkageConfig();
  RecordLinkageConfig(const RecordLinkageConfig& src);
  RecordLinkageConfig& operator=(const RecordLinkageConfig& src);
  ~RecordLinkageConfig() override;

  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return verbosity; }

  /// Sets the columns and the name column. An empty list throws
  /// "fieldsNames is empty." and changes nothing. A title that is not one of
  /// the names throws "titleOfNameField doesn't appear in fieldsNames." after
  /// the list was replaced; the title keeps its former value.
  void setRecordsFields(const std::vector<std::string>& fieldsNames,
                        const std::string& titleOfNameField);

  /// Sets the MinHash banding and draws numBands * sizeBands parameter pairs
  /// from a fixed-seed generator, so that both parties (and every call with
  /// the same arguments) get the same lists. With numBands or sizeBands
  /// below 1 the lists stay empty. A product above MAX_MINHASHES throws
  /// std::invalid_argument and changes nothing.
  void setNumBandsAndSizeBands(int numBands, int sizeBands);

  const std::vector<std::string>& getFieldsNames() const { return fieldsNames; }
  const std::string& getTitleOfNameField() const { return titleOfNameField; }
  const EC_GROUP* getEcGroup() const { return ecGroup.get(); }
  int getNumBands() const { return numBands; }
  int getSizeBands() const { return sizeBands; }
  const std::vector<uint64_t>& getMinHashA() const { return minHashA; }
  const std::vector<uint64_t>& getMinHashB() const { return minHashB; }

  /// True when there are columns and both band numbers are positive.
  bool isFullyInitialized() const;

  /// The number of MinHash values per record that the banding asks for:
  /// numBands * sizeBands, or 0 when either is below 1.
  int64_t expectedNumMinHashes() const;

  std::streamoff save(std::ostream& out) const override;

  /// Reads the saved form. Counts are bounded and the parameter lists must
  /// hold exactly expectedNumMinHashes() entries each. A failed load leaves
  /// the object unchanged. Verbosity and group are kept.
  std::streamoff load(std::istream& in) override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  Verbosity verbosity = VERBOSITY_NONE;
  std::vector<std::string> fieldsNames;
  std::string titleOfNameField;
  std::unique_ptr<EC_GROUP, EcGroupFree> ecGroup;
  int32_t numBands = -1;
  int32_t sizeBands = -1;
  std::vector<uint64_t> minHashA;
  std::vector<uint64_t> minHashB;
};

/// Equal when columns, title, group, banding and parameters agree; the
/// verbosity is not compared.
bool operator==(const RecordLinkageConfig& a, const RecordLinkageConfig& b);
bool operator!=(const RecordLinkageConfig& a, const RecordLinkageConfig& b);

/// The generator of the MinHash parameters: Park and Miller's minimal
/// standard generator (x := 16807 x mod 2^31 - 1) with a fixed seed. A
/// 61-bit draw takes four 16-bit chunks, most significant first, each the
/// low 16 bits of an output x - 1 below 2^31 - 2^16 (outputs from there on
/// are skipped, so the chunks are uniform), and keeps the low 61 bits.
/// Every party must draw exactly this way.
class MinHashParameterGenerator
{
public:
  static constexpr uint32_t SEED = 1234567891u;

  MinHashParameterGenerator() = default;

  /// The next output of the minimal standard generator, in [1, 2^31 - 2].
  uint32_t next();

  /// A uniform value in [0, 2^61 - 1].
  uint64_t draw61();

  /// A uniform value in [1, 2^61 - 1]: draw61 until it is not 0.
  uint64_t draw61NonZero();

private:
  uint32_t state = SEED;
};

} // namespace er
} // namespace tilecrypt

#endif
