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
    if (q >= (uint64_t{1} << kMaxModulusBits) || !isPrime(q) || q % (2 * n) != 1) {
      throw std::invalid_argument("modulus " + std::to_string(q) +
                                  " is not a prime below 2^61 congruent to 1 modulo " +
                                  std::to_string(2 * n));
    }
    totalBits += std::log2(static_cast<double>(q));
  }
  std::vector<uint64_t> sorted = all;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    throw std::invalid_argument("moduli must be distinct");
  }
  if (dnum > dataModuli.size()) {
    throw std::invalid_argument("dnum " + std::to_string(dnum) + " exceeds the number of data moduli " +
                                std::to_string(dataModuli.size()));
  }
  if (secretHammingWeight > n) {
    throw std::invalid_argument("secret Hamming weight exceeds the polynomial degree");
  }
  checkSecurity(n, totalBits, securityLevel);
}

double CkksParams::totalModulusBits() const {
  double bits = 0;
  for (uint64_t q : dataModuli) bits += std::log2(static_cast<double>(q));
  for (uint64_t q : specialModuli) bits += std::log2(static_cast<double>(q));
  return bits;
}

int CkksParams::largestSecurityLevel() const {
  return engine::largestSecurityLevel(polyDegree, totalModulusBits());
}

void CkksParams::save(ByteWriter& w) const {
  w.u64(polyDegree);
  w.vector(dataModuli);
  w.vector(specialModuli);
  w.u64(dnum);
  w.i32(securityLevel);
  w.u64(secretHammingWeight);
}

CkksParams CkksParams::load(ByteReader& r) {
  CkksParams p;
  p.polyDegree = r.u64();
  p.dataModuli = r.vector<uint64_t>(kMaxModuli);
  p.specialModuli = r.vector<uint64_t>(kMaxModuli);
  p.dnum = r.u64();
  p.securityLevel = r.i32();
  p.secretHammingWeight = r.u64();
  try {
    p.validate();
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("invalid CKKS parameters in stream: ") + e.what());
  }
  return p;
}

bool CkksParams::operator==(const CkksParams& o) const {
  return polyDegree == o.polyDegree && dataModuli == o.dataModuli && specialModuli == o.specialModuli &&
         dnum == o.dnum && securityLevel == o.securityLevel &&
         secretHammingWeight == o.secretHammingWeight;
}

}  // namespace tilecrypt::engine
