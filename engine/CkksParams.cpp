/*
 * Creates, checks and serializes CKKS parameter sets. create generates primes for the requested
 * bit sizes, splits them into data and special lists, and validates the result. validate refuses
 * bad degrees, moduli counts, primes, duplicates, digit counts, sparse secrets at a nonzero
 * security level, and digits wider than the special primes, then consults the security table. save
 * writes the fields in a fixed order that load reads back; load enforces stream limits before
 * validating and turns validation failures into std::runtime_error.
 */
#include "engine/CkksParams.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/Primes.h"
#include "engine/Security.h"
#include "engine/Serialization.h"

namespace tilecrypt::engine {

CkksParams CkksParams::create(size_t polyDegree, const std::vector<int>& dataBits,
                              const std::vector<int>& specialBits, size_t dnum, int securityLevel) {
  std::vector<int> all = dataBits;
  all.insert(all.end(), specialBits.begin(), specialBits.end());
  // Data and special primes are generated in one call, then split at dataBits.size(), so the first
  // primes are the data primes.
  std::vector<uint64_t> primes = createModuli(polyDegree, all);
  CkksParams p;
  p.polyDegree = polyDegree;
  p.dataModuli.assign(primes.begin(), primes.begin() + dataBits.size());
  p.specialModuli.assign(primes.begin() + dataBits.size(), primes.end());
  p.dnum = dnum;
  p.securityLevel = securityLevel;
  p.validate();
  return p;
}

void CkksParams::validate() const {
  const size_t n = polyDegree;
  // n & (n-1) is nonzero unless n is a power of two, e.g. 12 & 11 = 8.
  if (n < kMinPolyDegree || n > kMaxPolyDegree || (n & (n - 1))) {
    throw std::invalid_argument("polynomial degree " + std::to_string(n) +
                                " must be a power of two between 8 and 131072");
  }
  if (dataModuli.empty()) throw std::invalid_argument("at least one data modulus is required");
  if (dataModuli.size() + specialModuli.size() > kMaxModuli) {
    throw std::invalid_argument("too many moduli (at most 256)");
  }
  std::vector<uint64_t> all = dataModuli;
  all.insert(all.end(), specialModuli.begin(), specialModuli.end());
  double totalBits = 0;
  for (uint64_t q : all) {
    // q ≡ 1 mod 2N is the condition the negacyclic NTT of length N needs.
    if (q >= (uint64_t{1} << kMaxModulusBits) || !isPrime(q) || q % (2 * n) != 1) {
      throw std::invalid_argument("modulus " + std::to_string(q) +
                                  " is not a prime below 2^61 congruent to 1 modulo " +
                                  std::to_string(2 * n));
    }
    totalBits += std::log2(static_cast<double>(q));
  }
  // Sorting the combined list lets adjacent_find catch a prime repeated within or across the data
  // and special lists.
  std::vector<uint64_t> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw std::invalid_argument("moduli must be distinct");
  }
  // dnum 0 is accepted and leaves the digit width to be chosen from the special primes.
  if (dnum > dataModuli.size()) {
    throw std::invalid_argument("dnum " + std::to_string(dnum) + " exceeds the number of data moduli " +
                                std::to_string(dataModuli.size()));
  }
  if (secretHammingWeight > n) {
    throw std::invalid_argument("secret Hamming weight exceeds the polynomial degree");
  }
  // The security table holds for uniform ternary secrets only. A sparse
  // secret (fixed Hamming weight) is accepted at security level 0 alone; the
  // sparse secret inside bootstrapping's encapsulation keys lives in an
  // instance of its own at level 0, below the dense key's modulus.
  if (secretHammingWeight != 0 && securityLevel != 0) {
    throw std::invalid_argument("a sparse secret (Hamming weight " + std::to_string(secretHammingWeight) +
                                ") has no standard security level; use security level 0");
  }
  // An explicit digit count must keep every digit within P (and a small
  // slack): a wider digit multiplies the key-switching noise by the excess.
  if (dnum > 0 && !specialModuli.empty()) {
    // Uses the same grouping the context derives from dnum: alpha = ceil(L/dnum). For example, L=6
    // with dnum=2 gives groups {q0,q1,q2} and {q3,q4,q5}, and each group's bits are compared with
    // log2 P plus the slack.
    double log2P = 0;
    for (uint64_t p : specialModuli) log2P += std::log2(static_cast<double>(p));
    const size_t L = dataModuli.size();
    const size_t alpha = (L + dnum - 1) / dnum;
    for (size_t start = 0; start < L; start += alpha) {
      double digitBits = 0;
      for (size_t i = start; i < std::min(L, start + alpha); ++i)
        digitBits += std::log2(static_cast<double>(dataModuli[i]));
      if (digitBits > log2P + kDigitSlackBits) {
        throw std::invalid_argument("dnum " + std::to_string(dnum) + " makes a key-switching digit of " +
                                    std::to_string(static_cast<int>(std::ceil(digitBits))) +
                                    " bits, wider than the special moduli (" +
                                    std::to_string(static_cast<int>(std::floor(log2P))) + " bits)");
      }
    }
  }
  // The security check runs last, on the bits of all data and special primes together.
  checkSecurity(n, totalBits, securityLevel);
}

// Same total as validate computes: log2 of every data and special prime.
double CkksParams::totalModulusBits() const {
  double bits = 0;
  for (uint64_t q : dataModuli) bits += std::log2(static_cast<double>(q));
  for (uint64_t q : specialModuli) bits += std::log2(static_cast<double>(q));
  return bits;
}

int CkksParams::largestSecurityLevel() const {
  return engine::largestSecurityLevel(polyDegree, totalModulusBits());
}

// The field order here is the order load reads them.
void CkksParams::save(ByteWriter& w) const {
  w.u64(polyDegree);
  w.vector(dataModuli);
  w.vector(specialModuli);
  w.u64(dnum);
  w.i32(securityLevel);
  w.u64(secretHammingWeight);
}

CkksParams CkksParams::load(ByteReader& r, const StreamLimits& limits) {
  CkksParams p;
  // The degree is checked against the limit before any moduli are read.
  p.polyDegree = r.u64();
  if (p.polyDegree > limits.maxPolyDegree) {
    throw std::runtime_error("CKKS parameters in stream: polynomial degree " + std::to_string(p.polyDegree) +
                             " above the limit " + std::to_string(limits.maxPolyDegree));
  }
  const size_t maxModuli = std::min(limits.maxModuli, kMaxModuli);
  // Each list is capped on reading; the combined count is checked next.
  p.dataModuli = r.vector<uint64_t>(maxModuli);
  p.specialModuli = r.vector<uint64_t>(maxModuli);
  if (p.dataModuli.size() + p.specialModuli.size() > maxModuli) {
    throw std::runtime_error("CKKS parameters in stream: more than " + std::to_string(maxModuli) + " primes");
  }
  p.dnum = r.u64();
  p.securityLevel = r.i32();
  p.secretHammingWeight = r.u64();
  // The declared level is checked against the moduli by validate(); below
  // the minimum it is refused whatever the moduli.
  if (p.securityLevel < limits.minSecurityLevel) {
    throw std::runtime_error("CKKS parameters in stream: security level " + std::to_string(p.securityLevel) +
                             " below the minimum " + std::to_string(limits.minSecurityLevel) +
                             " accepted from a stream");
  }
  // Stream input reports invalid parameters as std::runtime_error, not std::invalid_argument.
  try {
    p.validate();
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("invalid CKKS parameters in stream: ") + e.what());
  }
  return p;
}

// Field-by-field equality; the same primes in another order compare unequal.
bool CkksParams::operator==(const CkksParams& o) const {
  return polyDegree == o.polyDegree && dataModuli == o.dataModuli && specialModuli == o.specialModuli &&
         dnum == o.dnum && securityLevel == o.securityLevel &&
         secretHammingWeight == o.secretHammingWeight;
}

}  // namespace tilecrypt::engine
