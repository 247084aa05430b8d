/*
 * Validates a BinFheParamsLiteral field by field, refusing the first bad one with
 * std::invalid_argument. It then derives everything the gates share: the ring prime Q, the gadget,
 * key-switch and refresh digit counts, and the NTT tables. It also builds the Montgomery constants
 * for R = 2^32 and per-exponent tables of psi^t and psi^t - 1 that turn monomial multiplication
 * into lookups. The result is returned as a shared const object.
 */
#include "engine/binfhe/BinFheParams.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/Primes.h"

namespace tilecrypt::engine::binfhe {

namespace {

bool isPow2(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

int log2Exact(uint64_t x) {
  int r = 0;
  while ((uint64_t{1} << r) < x) ++r;
  return r;
}

// Number of base-b digits needed for values below bound.
uint32_t digitCount(uint64_t bound, uint64_t base) {
  uint32_t d = 0;
  // E.g. bound 512, base 32: p runs 1, 32, 1024, so 2 digits; bound 1 would give 0 and is raised
  // to 1.
  for (uint64_t p = 1; p < bound; p *= base) ++d;
  return d == 0 ? 1 : d;
}

[[noreturn]] void refuse(const std::string& what) {
  throw std::invalid_argument("BinFheParams: " + what);
}

}  // namespace

std::shared_ptr<const BinFheParams> BinFheParams::create(const BinFheParamsLiteral& lit) {
  if (lit.lweDimension < 1 || lit.lweDimension > 4096)
    refuse("LWE dimension must be in [1, 4096], got " + std::to_string(lit.lweDimension));
  if (!isPow2(lit.ringDimension) || lit.ringDimension < 16 || lit.ringDimension > 8192)
    refuse("ring dimension must be a power of two in [16, 8192], got " +
           std::to_string(lit.ringDimension));
  const uint64_t twoN = 2 * uint64_t{lit.ringDimension};
  if (!isPow2(lit.lweModulus) || lit.lweModulus < 16 || twoN % lit.lweModulus != 0)
    refuse("LWE modulus must be a power of two of at least 16 dividing 2N, got " +
           std::to_string(lit.lweModulus));
  if (lit.ringModulusBits < 16 || lit.ringModulusBits > 29)
    refuse("ring modulus must have 16 to 29 bits, got " + std::to_string(lit.ringModulusBits));
  // A prime of ringModulusBits bits is at least 2^(bits-1), so this keeps qKS below Q.
  if (!isPow2(lit.keySwitchModulus) || lit.keySwitchModulus < lit.lweModulus ||
      lit.keySwitchModulus > (uint64_t{1} << 16) ||
      lit.keySwitchModulus >= (uint64_t{1} << (lit.ringModulusBits - 1)))
    refuse("key-switching modulus must be a power of two between q and min(2^16, Q), got " +
           std::to_string(lit.keySwitchModulus));
  // The negated comparisons also reject NaN.
  if (!(lit.sigma > 0.0) || !(lit.sigma <= 64.0))
    refuse("sigma must be in (0, 64], got " + std::to_string(lit.sigma));
  if (lit.keySwitchBase < 2 || lit.keySwitchBase > lit.keySwitchModulus)
    refuse("key-switching base must be in [2, qKS], got " + std::to_string(lit.keySwitchBase));
  if (!isPow2(lit.gadgetBase) || lit.gadgetBase < 2 ||
      lit.gadgetBase >= (uint64_t{1} << (lit.ringModulusBits - 1)))
    refuse("gadget base must be a power of two in [2, Q/2), got " +
           std::to_string(lit.gadgetBase));
  if (lit.refreshBase < 2 || lit.refreshBase > lit.lweModulus)
    refuse("refresh base must be in [2, q], got " + std::to_string(lit.refreshBase));
  if (lit.method != BlindRotationMethod::AP && lit.method != BlindRotationMethod::GINX)
    refuse("unknown blind-rotation method " + std::to_string(static_cast<int>(lit.method)));

  std::shared_ptr<BinFheParams> p(new BinFheParams());
  p->lit_ = lit;
  p->Q_ = Modulus(generateNttPrimes(lit.ringDimension, lit.ringModulusBits, 1).front());
  p->logBg_ = log2Exact(lit.gadgetBase);
  // Ceiling of bits / log B_g; e.g. 27 bits with B_g = 128 gives 4 digits.
  p->digitsG_ = static_cast<uint32_t>((lit.ringModulusBits + p->logBg_ - 1) / p->logBg_);
  // Products of two values below Q summed over 2 * digitsG rows stay below 2^64.
  {
    const long double bound = 2.0L * p->digitsG_ * std::pow(2.0L, 2 * lit.ringModulusBits);
    // E.g. at 29 bits, 2 * 15 * 2^58 passes, but 2 * 29 * 2^58 (B_g = 2) is refused.
    if (bound >= std::pow(2.0L, 63)) refuse("gadget base too small for the ring modulus");
  }
  p->digitsKS_ = digitCount(lit.keySwitchModulus, lit.keySwitchBase);
  p->digitsR_ = digitCount(lit.lweModulus, lit.refreshBase);
  p->ntt_ = std::make_shared<SmallNttTables>(lit.ringDimension, p->Q_);

  const size_t N = lit.ringDimension;
  const uint64_t Q = p->Q_.value();
  p->rModQ_ = static_cast<uint32_t>((uint64_t{1} << 32) % Q);
  // Newton's iteration for Q^-1 mod 2^32 (Q odd): each step doubles the
  // correct low bits, starting from 3 (Q * Q = 1 mod 8).
  uint32_t inv = static_cast<uint32_t>(Q);
  for (int i = 0; i < 4; ++i) inv *= 2 - static_cast<uint32_t>(Q) * inv;
  // Negated because Montgomery reduction uses -Q^-1 mod 2^32.
  p->qNegInv_ = 0u - inv;
  p->psiPowMont_.resize(2 * N);
  p->monoMinusOneMont_.resize(2 * N);
  uint64_t w = 1;
  // w steps through the powers of the NTT root, giving psi^t and psi^t - 1 in Montgomery form for
  // every exponent in [0, 2N).
  for (size_t t = 0; t < 2 * N; ++t) {
    p->psiPowMont_[t] = static_cast<uint32_t>(mulMod(w, p->rModQ_, p->Q_));
    p->monoMinusOneMont_[t] = static_cast<uint32_t>(mulMod(subMod(w, 1, Q), p->rModQ_, p->Q_));
    w = mulMod(w, p->ntt_->root(), p->Q_);
  }
  p->nttExp_.resize(N);
  // Cached so that the NTT of a monomial needs only an index lookup per entry.
  for (size_t i = 0; i < N; ++i) p->nttExp_[i] = static_cast<uint32_t>(p->ntt_->exponentOfIndex(i));
  return p;
}

}  // namespace tilecrypt::engine::binfhe
