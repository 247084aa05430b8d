/*
 * Finds and checks primes for NTT moduli. isPrime is a Miller-Rabin test that keeps its products
 * in 128 bits. generateNttPrimes walks down from 2^bits in steps of 2N and tests each candidate,
 * createModuli batches those searches by bit size, and minimalPrimitiveRoot derives the root of
 * unity that an NTT over such a prime needs.
 */
#include "engine/Primes.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>

namespace tilecrypt::engine {

namespace {

uint64_t powModWide(uint64_t b, uint64_t e, uint64_t n) {
  // Products of two values below n can need up to 128 bits, so they are formed in u128 before
  // reducing.
  u128 result = 1, base = b % n;
  while (e) {
    if (e & 1) result = (result * base) % n;
    base = (base * base) % n;
    e >>= 1;
  }
  return static_cast<uint64_t>(result);
}

bool isPowerOfTwo(size_t x) { return x && !(x & (x - 1)); }

}  // namespace

bool isPrime(uint64_t n) {
  if (n < 2) return false;
  static const uint64_t small[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  for (uint64_t p : small) {
    // A multiple of a small prime is prime only when it is that prime itself; this also leaves the
    // later bases coprime to n.
    if (n % p == 0) return n == p;
  }
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  // These bases decide primality for every n < 3.3 * 10^24.
  for (uint64_t a : small) {
    uint64_t x = powModWide(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int r = 1; r < s; ++r) {
      x = static_cast<uint64_t>((static_cast<u128>(x) * x) % n);
      if (x == n - 1) {
        composite = false;
        break;
      }
    }
    if (composite) return false;
  }
  return true;
}

std::vector<uint64_t> generateNttPrimes(size_t polyDegree, int bits, size_t count,
                                        const std::vector<uint64_t>& exclude) {
  if (!isPowerOfTwo(polyDegree) || polyDegree < 2) {
    throw std::invalid_argument("polynomial degree " + std::to_string(polyDegree) +
                                " is not a power of two >= 2");
  }
  if (bits < 2 || bits > kMaxModulusBits) {
    throw std::invalid_argument("prime bit size " + std::to_string(bits) +
                                " is out of range [2, 61]");
  }
  std::vector<uint64_t> result;
  if (count == 0) return result;
  // Worked case: N = 4 and bits = 5 give step 8 and the range (16, 32). The search starts at 25,
  // which is rejected by the factor 5, then takes 17; the next candidate, 9, ends the loop.
  const uint64_t step = 2 * static_cast<uint64_t>(polyDegree);
  const uint64_t upper = uint64_t{1} << bits;
  const uint64_t lower = uint64_t{1} << (bits - 1);
  if (step < upper) {
    // Largest value below 2^bits that is 1 mod 2N.
    uint64_t candidate = ((upper - 1) / step) * step + 1;
    if (candidate >= upper) candidate -= step;
    while (candidate > lower) {
      if (isPrime(candidate) &&
          std::find(exclude.begin(), exclude.end(), candidate) == exclude.end()) {
        result.push_back(candidate);
        if (result.size() == count) return result;
      }
      // This stops the subtraction before it could wrap below zero.
      if (candidate <= step) break;
      candidate -= step;
    }
  }
  throw std::invalid_argument("not enough primes of " + std::to_string(bits) +
                              " bits congruent to 1 modulo " + std::to_string(step) +
                              ": requested " + std::to_string(count) + ", found " +
                              std::to_string(result.size()));
}

std::vector<uint64_t> createModuli(size_t polyDegree, const std::vector<int>& bitSizes,
                                   const std::vector<uint64_t>& exclude) {
  std::map<int, size_t> counts;
  for (int b : bitSizes) counts[b]++;
  std::map<int, std::vector<uint64_t>> pools;
  // One search per distinct size hands out distinct primes to repeated sizes. Different sizes
  // cannot collide because their bit ranges do not overlap.
  for (const auto& [b, c] : counts) pools[b] = generateNttPrimes(polyDegree, b, c, exclude);
  std::map<int, size_t> used;
  std::vector<uint64_t> result;
  result.reserve(bitSizes.size());
  // For sizes {60, 40, 60}, the result is the first 60-bit prime, the first 40-bit prime, then the
  // second 60-bit prime.
  for (int b : bitSizes) result.push_back(pools[b][used[b]++]);
  return result;
}

uint64_t minimalPrimitiveRoot(uint64_t order, const Modulus& m) {
  const uint64_t q = m.value();
  if (order < 2 || (order & (order - 1)) || (q - 1) % order != 0 || !isPrime(q)) {
    throw std::invalid_argument("no primitive " + std::to_string(order) + "-th root of unity modulo " +
                                std::to_string(q));
  }
  // A generator of the order-subgroup: g^((q-1)/order) with g^((q-1)/2) != 1.
  uint64_t root = 0;
  for (uint64_t g = 2; g < q; ++g) {
    uint64_t cand = powMod(g, (q - 1) / order, m);
    // Because order is a power of two, cand^(order/2) = -1 means cand has order exactly `order`.
    if (powMod(cand, order / 2, m) == q - 1) {
      root = cand;
      break;
    }
  }
  if (root == 0) throw std::invalid_argument("no primitive root found");
  // The smallest member of the set of primitive roots root^(odd k).
  uint64_t best = root;
  uint64_t square = mulMod(root, root, m);
  uint64_t cur = root;
  // The primitive roots are root^k for odd k. Stepping by root^2 visits all order/2 of them; for q
  // = 5 and order 4 they are 2 and 3, so 2 is returned.
  for (uint64_t k = 1; k < order; k += 2) {
    if (cur < best) best = cur;
    cur = mulMod(cur, square, m);
  }
  return best;
}

}  // namespace tilecrypt::engine
