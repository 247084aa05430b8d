#ifndef SRC_HEBASE_PALISADE_PALISADECKKSPLAINTEXT_H
#define SRC_HEBASE_PALISADE_PALISADECKKSPLAINTEXT_H

#include <iostream>
#include <memory>

#include "hebase/AbstractPlaintext.h"
#include "platform/palisade/PalisadeCkks.h"

namespace tilecrypt {

class PalisadeCkksContext;

/// The backend plaintext of the PALISADE CKKS context. Clones share one
/// PALISADE plaintext; every change (encoding, decryption, loading, a new
/// chain index, a new scale) replaces this object's handle, so a clone never
/// changes behind another's back.
///
/// Saved as: int32 depth, int32 level, then slotCount() doubles (the real
/// parts of the packed values, padded with zeros).
class PalisadeCkksPlaintext : public AbstractPlaintext
{
public:
  explicit PalisadeCkksPlaintext(const PalisadeCkksContext& he);
  ~PalisadeCkksPlaintext() override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  /// Refuses a stream that ends early or holds a depth or level the context
  /// cannot have; a failed load leaves the plaintext as it was.
  std::streamoff load(std::istream& in) override;

  /// Re-encodes the real parts at the new chain index (PALISADE's depth-1
  /// encoding) when it differs.
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  /// Replaces the shared PALISADE plaintext by a copy with the new scale.
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;

  const palisade::Plaintext& getPlaintext() const { return plaintext; }
  void setPlaintext(palisade::Plaintext p) { plaintext = std::move(p); }

private:
  const PalisadeCkksContext& he;
  palisade::Plaintext plaintext;

  const palisade::Plaintext& require() const;
};

} // namespace tilecrypt

#endif
