#ifndef SRC_HEBASE_SEAL_SEALCKKSPLAINTEXT_H
#define SRC_HEBASE_SEAL_SEALCKKSPLAINTEXT_H

#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "hebase/AbstractPlaintext.h"
#include "platform/seal/Seal.h"

namespace tilecrypt {

class SealCkksContext;

/// One SEAL CKKS plaintext of a SealCkksContext. Its scale is the SEAL
/// plaintext's scale and its chain index is that of the SEAL level its
/// parameter id names; nothing else is kept beside the SEAL object.
class SealCkksPlaintext : public AbstractPlaintext
{
  friend class SealCkksEncoder;

public:
  /// A shared array of 64-bit values, as the inspection members pass them.
  using LongArray = std::shared_ptr<uint64_t[]>;
  using BigInt = boost::multiprecision::cpp_int;

  /// An empty plaintext (no level, scale 1.0).
  explicit SealCkksPlaintext(const SealCkksContext& he);
  SealCkksPlaintext(const SealCkksPlaintext& src);
  ~SealCkksPlaintext() override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  std::shared_ptr<AbstractPlaintext> doClone() const override;
  /// The SEAL plaintext with zstd compression; returns the bytes written.
  std::streamoff save(std::ostream& out) const override;
  /// Replaces the plaintext only when the data fits the context.
  std::streamoff load(std::istream& in) override;

  /// Lowers by a modulus switch, or re-encodes (raising, or following the
  /// accurate scales); a negative target throws and changes nothing.
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  int slotCount() const override;
  bool isAllZeroes() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;

  /// Whether the scale equals the accurate scale of the chain index (within
  /// 2^-52 relative, or absolute below 1).
  bool followsAccurateScaling() const;
  const seal::Plaintext& getPlaintext() const { return pt; }

  // Coefficient inspection.

  /// Prints the raw polynomial of plaintext in NTT and coefficient form
  /// (nothing below VERBOSITY_DETAILED).
  void debugPrintPlaintext(const seal::CKKSEncoder& encoder,
                           const SealCkksContext& context,
                           seal::Plaintext plaintext,
                           const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const;
  /// Prints the first count coefficients (all when negative) as integers
  /// reconstructed from their residues.
  void printLongCoefs(int count, std::ostream& out) const;
  /// Entry i holds the residues of coefficient i, one per prime of the level.
  std::vector<std::vector<uint64_t>> getCoefsCRT(
    std::shared_ptr<const seal::SEALContext> sealContext,
    seal::Plaintext plaintext) const;
  /// The centred integer with these residues modulo the first
  /// residues.size() moduli.
  BigInt crt(const std::vector<uint64_t>& residues,
             const std::vector<uint64_t>& moduli) const;
  /// g = gcd(a, b) and a x + b y = g.
  void gcd_extended(const BigInt& a,
                    const BigInt& b,
                    BigInt& g,
                    BigInt& x,
                    BigInt& y) const;
  LongArray getLongArray(const seal::DynArray<uint64_t>& source,
                         int count) const;
  LongArray getLongArray(const seal::util::Pointer<uint64_t>& source,
                         int count) const;
  /// Prints m blocks of n values (value i of block k at k n + i).
  void debugPrintArray(LongArray array,
                       size_t n,
                       size_t m,
                       std::ostream& out) const;
  /// Inside every block all values equal the block's first.
  bool equalCoefs(LongArray array, size_t n, size_t m) const;
  /// Inside every block the values after the first are 0.
  bool constCoefs(LongArray array, size_t n, size_t m) const;

private:
  const SealCkksContext& heContext;
  seal::Plaintext pt;

  /// The coefficient form of plaintext's residues (N k values, prime-major)
  /// with its level data.
  LongArray preNtt(const seal::SEALContext& sealContext,
                   const seal::Plaintext& plaintext,
                   size_t& n,
                   size_t& k,
                   std::vector<uint64_t>& primes) const;
};

} // namespace tilecrypt

#endif
