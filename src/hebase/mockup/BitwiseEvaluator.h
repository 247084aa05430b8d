#ifndef SRC_HEBASE_MOCKUP_BITWISEEVALUATOR_H
#define SRC_HEBASE_MOCKUP_BITWISEEVALUATOR_H

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/mockup/AbstractBitwiseEvaluator.h"

namespace tilecrypt {

class HeContext;

/// Integer and bit-level operations on CTiles of a context whose scheme
/// works on encrypted bits. Computes nothing itself: every operation hands
/// the tiles' backend ciphertexts to the evaluator the context supplies and
/// wraps what comes back into new CTiles of the context (sharing, not
/// copying, the returned ciphertexts). Copies share the backend evaluator.
class BitwiseEvaluator
{
public:
  /// Throws when the context offers no bitwise evaluator or its traits deny
  /// bitwise operations.
  explicit BitwiseEvaluator(const HeContext& he);

  CTile getMSB(const CTile& c) const;
  CTile getFlippedMSB(const CTile& c) const;
  CTile hamming(const CTile& c, int a, int b) const;
  void setIsSigned(CTile& c, bool isSigned) const;
  bool getIsSigned(const CTile& c) const;
  std::vector<CTile> split(const CTile& c) const;
  CTile combine(const std::vector<CTile>& bits, int a, int b, int c) const;
  CTile isEqual(const CTile& a, const CTile& b) const;
  CTile multiply(const CTile& a, const CTile& b, int n) const;
  CTile add(const CTile& a, const CTile& b, int n) const;
  CTile sub(const CTile& a, const CTile& b, int n) const;
  CTile multiplyBit(const CTile& a, const CTile& b) const;
  CTile bitwiseXor(const CTile& a, const CTile& b) const;
  CTile bitwiseXnor(const CTile& a, const CTile& b) const;
  CTile bitwiseOr(const CTile& a, const CTile& b) const;
  int getNumBits(const CTile& c) const;
  void setNumBits(CTile& c, int numBits) const;
  int getDefaultNumBits() const;
  void debugPrintWithBinary(const CTile& c,
                            const std::string& title,
                            Verbosity verbosity,
                            std::ostream& out) const;
  double getScale(const CTile& c) const;
  CTile max(const CTile& a, const CTile& b) const;
  CTile min(const CTile& a, const CTile& b) const;
  CTile isGreater(const CTile& a, const CTile& b) const;
  CTile isLess(const CTile& a, const CTile& b) const;
  CTile isGreaterEqual(const CTile& a, const CTile& b) const;
  CTile isLessEqual(const CTile& a, const CTile& b) const;

private:
  const HeContext& he;
  std::shared_ptr<AbstractBitwiseEvaluator> impl;

  /// A CTile of the context holding exactly the given backend ciphertext.
  CTile wrap(std::shared_ptr<AbstractCiphertext> c) const;
};

} // namespace tilecrypt

#endif
