#ifndef TILECRYPT_ENGINE_BINFHE_BINFHEPARAMS_H
#define TILECRYPT_ENGINE_BINFHE_BINFHEPARAMS_H

// Parameters of the boolean-gate scheme: LWE ciphertexts of dimension n
// modulo a small power of two q carry one bit each (encoded as 0 or q/4); a
// gate adds two of them and bootstraps the sum by blind rotation over the ring
// Z_Q[X]/(X^N + 1), with Q one NTT prime, followed by key switching (modulo
// the power of two qKS) back to dimension n and modulus q.
//
// BinFheParamsLiteral is the plain, unchecked description; BinFheParams is
// built from it once, validated, and then shared read-only (its NTT tables
// and monomial tables included). Safe to use from any number of threads.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/Modular.h"
#include "engine/NttSmall.h"

namespace tilecrypt::engine::binfhe {

enum class BlindRotationMethod : int {
  // Digits of each LWE coefficient in base baseR select precomputed RGSW
  // encryptions of monomials X^(d * baseR^j * s_i) (FHEW style).
  AP = 0,
  // One CMux per secret coefficient over RGSW encryptions of the indicator
  // bits of a ternary secret (CGGI style).
  GINX = 1,
};

// Gate numbers as the PALISADE binfhe interface numbers them.
enum class BinGate : int {
  OR = 0,
  AND = 1,
  NOR = 2,
  NAND = 3,
  XOR_FAST = 4,
  XNOR_FAST = 5,
  XOR = 6,
  XNOR = 7,
};

struct BinFheParamsLiteral {
  uint32_t lweDimension = 0;      // n
  uint32_t ringDimension = 0;     // N, a power of two
  uint64_t lweModulus = 0;        // q, a power of two dividing 2N
  int ringModulusBits = 0;        // Q is the largest prime of this many bits with Q = 1 mod 2N
  uint64_t keySwitchModulus = 0;  // qKS, a power of two <= 2^16
  double sigma = 3.19;            // error standard deviation
  uint32_t keySwitchBase = 0;     // digits of the key switching
  uint32_t gadgetBase = 0;        // B_g, a power of two: digits of the RGSW gadget
  uint32_t refreshBase = 0;       // B_r: digits of the LWE coefficients (AP only)
  BlindRotationMethod method = BlindRotationMethod::AP;
};

class BinFheParams {
 public:
  // Validates the literal; throws std::invalid_argument naming the first
  // field out of range.
  static std::shared_ptr<const BinFheParams> create(const BinFheParamsLiteral& literal);

  const BinFheParamsLiteral& literal() const { return lit_; }
  uint32_t n() const { return lit_.lweDimension; }
  uint32_t ringDim() const { return lit_.ringDimension; }
  uint64_t q() const { return lit_.lweModulus; }
  uint64_t qKS() const { return lit_.keySwitchModulus; }
  const Modulus& ringModulus() const { return Q_; }
  uint64_t Q() const { return Q_.value(); }
  BlindRotationMethod method() const { return lit_.method; }
  double sigma() const { return lit_.sigma; }

  uint32_t gadgetBase() const { return lit_.gadgetBase; }
  int gadgetLogBase() const { return logBg_; }
  uint32_t gadgetDigits() const { return digitsG_; }
  uint32_t keySwitchBase() const { return lit_.keySwitchBase; }
  uint32_t keySwitchDigits() const { return digitsKS_; }
  uint32_t refreshBase() const { return lit_.refreshBase; }
  uint32_t refreshDigits() const { return digitsR_; }

  const SmallNttTables& ntt() const { return *ntt_; }
  // psi^t * 2^32 mod Q for t in [0, 2N) (Montgomery form): the NTT of X^e has
  // entry i equal to psi^((e * nttExponent(i)) mod 2N).
  uint32_t psiPowerMont(size_t t) const { return psiPowMont_[t]; }
  uint32_t nttExponent(size_t i) const { return nttExp_[i]; }
  const uint32_t* nttExponents() const { return nttExp_.data(); }
  // (psi^t - 1) * 2^32 mod Q for t in [0, 2N): entry i of the NTT of X^e - 1
  // is entry (e * nttExponent(i)) mod 2N, here in Montgomery form.
  const uint32_t* monomialMinusOneMont() const { return monoMinusOneMont_.data(); }

  // Montgomery arithmetic modulo Q with R = 2^32: -Q^-1 mod R and R mod Q.
  uint32_t montgomeryQInv() const { return qNegInv_; }
  uint32_t montgomeryR() const { return rModQ_; }

 private:
  BinFheParams() = default;

  BinFheParamsLiteral lit_;
  Modulus Q_;
  int logBg_ = 0;
  uint32_t digitsG_ = 0, digitsKS_ = 0, digitsR_ = 0;
  std::shared_ptr<const SmallNttTables> ntt_;
  std::vector<uint32_t> psiPowMont_;
  std::vector<uint32_t> nttExp_;
  std::vector<uint32_t> monoMinusOneMont_;
  uint32_t qNegInv_ = 0, rModQ_ = 0;
};

}  // namespace tilecrypt::engine::binfhe

#endif
