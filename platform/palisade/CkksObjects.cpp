/*
 * Derives plaintext and ciphertext properties: the real parts of the packed values, PALISADE
 * levels that the crypto context maps from engine levels, and a ciphertext's depth read from its
 * scale.
 */
#include "platform/palisade/CkksObjects.h"

#include <cmath>

#include "platform/palisade/CkksCryptoContext.h"

namespace tilecrypt::palisade {

PlaintextImpl::PlaintextImpl(CryptoContext cc, std::vector<std::complex<double>> values, engine::Plaintext encoded,
                             size_t depth)
    : cc_(std::move(cc)), values_(std::move(values)), encoded_(std::move(encoded)), depth_(depth) {}

std::vector<double> PlaintextImpl::GetRealPackedValue() const {
  std::vector<double> out(values_.size());
  for (size_t i = 0; i < values_.size(); ++i) out[i] = values_[i].real();
  return out;
}

size_t PlaintextImpl::GetLevel() const { return cc_->palisadeLevel(encoded_.level()); }

size_t CiphertextImpl::GetLevel() const { return cc_->palisadeLevel(ct_.level()); }

size_t CiphertextImpl::GetDepth() const {
  const double levelScale = cc_->scales().scale(ct_.level());
  // Depth is log2(scale) over log2(level scale): a scale of 2^80 at a level scale of 2^40 gives 2,
  // and any ratio below 1.5 reports 1.
  const double d = std::log2(ct_.scale()) / std::log2(levelScale);
  return d < 1.5 ? 1 : static_cast<size_t>(std::lround(d));
}

}  // namespace tilecrypt::palisade
