#ifndef SRC_HEBASE_LATTIGO_LATTIGOPLAINTEXT_H
#define SRC_HEBASE_LATTIGO_LATTIGOPLAINTEXT_H

#include <iostream>
#include <memory>

#include "gobridge/GoBridge.h"
#include "hebase/AbstractPlaintext.h"

namespace tilecrypt {

class LattigoContext;

/// A Lattigo plaintext: one library plaintext, replaced (never changed in
/// place) by every operation that gives it new content, so copies may share
/// it. Saved by its decoded slot values and encoded again on load.
class LattigoPlaintext : public AbstractPlaintext
{
public:
  explicit LattigoPlaintext(const LattigoContext& context);
  LattigoPlaintext(const LattigoPlaintext& src);
  ~LattigoPlaintext() override;

  std::shared_ptr<AbstractPlaintext> doClone() const override;
  /// Chain index (int32), then the 2^logSlots decoded values.
  std::streamoff save(std::ostream& out) const override;
  /// Changes the plaintext only when the whole body was read and encoded.
  std::streamoff load(std::istream& in) override;

  /// Encodes the decoded values again at chainIndex.
  void setChainIndex(int chainIndex) override;
  /// -1 until the plaintext is encoded, decrypted into or loaded.
  int getChainIndex() const override { return chainIndex; }
  /// Throws "LattigoPlaintext::setScale - Not implemented".
  void setScale(double scale) override;
  /// The parameters' default scale.
  double getScale() const override;
  int slotCount() const override;

  gobridge::GoHandle<gobridge::GoType::Plaintext> getPlaintext() const { return plaintext; }
  void setPlaintext(const gobridge::GoHandle<gobridge::GoType::Plaintext>& p, int ci)
  {
    plaintext = p;
    chainIndex = ci;
  }

private:
  const LattigoContext& context;
  gobridge::GoHandle<gobridge::GoType::Plaintext> plaintext;
  int32_t chainIndex = -1;
};

} // namespace tilecrypt

#endif
