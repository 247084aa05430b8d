#ifndef SRC_HEBASE_PALISADE_PALISADETFHEPLAINTEXT_H
#define SRC_HEBASE_PALISADE_PALISADETFHEPLAINTEXT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "hebase/AbstractPlaintext.h"

namespace tilecrypt {

class PalisadeTfheContext;

/// One non-negative integer as a vector of bits, least significant first.
/// Holds no bit vector until it is first encoded or decrypted into; encode
/// and decrypt install a new vector, never writing into one that clones may
/// share.
class PalisadeTfhePlaintext : public AbstractPlaintext
{
public:
  explicit PalisadeTfhePlaintext(const PalisadeTfheContext& he);
  PalisadeTfhePlaintext(const PalisadeTfhePlaintext& src);
  ~PalisadeTfhePlaintext() override;

  /// Shares the bit vector.
  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  /// The number of bits; refuses a plaintext without a bit vector.
  int slotCount() const override;

  bool hasBits() const { return bits != nullptr; }
  /// The bit vector; refuses a plaintext without one.
  const std::vector<int64_t>& getBits() const;
  void setBits(std::shared_ptr<const std::vector<int64_t>> newBits);

private:
  std::shared_ptr<const std::vector<int64_t>> bits;
  const PalisadeTfheContext& context;
};

} // namespace tilecrypt

#endif
