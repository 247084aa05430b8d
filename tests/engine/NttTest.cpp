#include <gtest/gtest.h>

#include <random>

#include "engine/CpuFeatures.h"
#include "engine/Modular.h"
#include "engine/Ntt.h"
#include "engine/Primes.h"

using namespace tilecrypt::engine;

TEST(EngineModular, BarrettAndShoupAgreeWithWideDivision) {
  std::mt19937_64 rng(7);
  for (uint64_t qv : {uint64_t{3}, uint64_t{65537}, (uint64_t{1} << 40) - 87, (uint64_t{1} << 61) - 1}) {
    Modulus m(qv);
    for (int i = 0; i < 2000; ++i) {
      uint64_t a = rng() % qv, b = rng() % qv, x = rng();
      u128 wide = (static_cast<u128>(rng()) << 64 | rng()) >> 6;
      EXPECT_EQ(mulMod(a, b, m), static_cast<uint64_t>((static_cast<u128>(a) * b) % qv));
      EXPECT_EQ(reduce64(x, m), x % qv);
      EXPECT_EQ(reduce128(wide, m), static_cast<uint64_t>(wide % qv));
      EXPECT_EQ(mulShoup(x, b, shoupPrecompute(b, qv), qv),
                static_cast<uint64_t>((static_cast<u128>(x) * b) % qv));
    }
  }
  EXPECT_THROW(Modulus(uint64_t{1} << 61), std::invalid_argument);
  EXPECT_THROW(invMod(6, Modulus(9)), std::invalid_argument);
}

TEST(EnginePrimes, GenerationIsDeterministicDownwardAndFailsWhenExhausted) {
  auto primes = generateNttPrimes(4096, 40, 5);
  ASSERT_EQ(primes.size(), 5u);
  for (size_t i = 0; i < primes.size(); ++i) {
    EXPECT_TRUE(isPrime(primes[i]));
    EXPECT_EQ(primes[i] % 8192, 1u);
    EXPECT_EQ(64 - __builtin_clzll(primes[i]), 40);
    if (i) {
      EXPECT_LT(primes[i], primes[i - 1]);
    }
  }
  // Nothing between the first prime and 2^40 qualifies.
  for (uint64_t c = primes[0] + 8192; c < (uint64_t{1} << 40); c += 8192) EXPECT_FALSE(isPrime(c));
  EXPECT_EQ(generateNttPrimes(4096, 40, 4, {primes[0]})[0], primes[1]);
  auto mixed = createModuli(4096, {60, 40, 40, 60});
  EXPECT_EQ(mixed[1], primes[0]);
  EXPECT_EQ(mixed[2], primes[1]);
  EXPECT_NE(mixed[0], mixed[3]);

  EXPECT_THROW(generateNttPrimes(4096, 14, 1), std::invalid_argument);  // 2N = 8192 leaves none
  EXPECT_THROW(generateNttPrimes(1024, 20, 1000), std::invalid_argument);
  EXPECT_THROW(generateNttPrimes(1000, 40, 1), std::invalid_argument);
  EXPECT_THROW(generateNttPrimes(1024, 62, 1), std::invalid_argument);
  EXPECT_FALSE(isPrime(3215031751ull));  // strong pseudoprime to bases 2, 3, 5, 7
  EXPECT_TRUE(isPrime((uint64_t{1} << 61) - 1));
}

TEST(EngineNtt, ProductMatchesNaiveNegacyclicProduct) {
  const size_t n = 1024;
  std::mt19937_64 rng(11);
  for (int bits : {30, 40, 50, 60, 61}) {
    Modulus m(generateNttPrimes(n, bits, 1)[0]);
    NttTables ntt(n, m);
    const uint64_t q = m.value();
    std::vector<uint64_t> a(n), b(n), expect(n, 0);
    for (size_t i = 0; i < n; ++i) {
      a[i] = rng() % q;
      b[i] = i % 7 == 0 ? q - 1 : rng() % q;
    }
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        uint64_t p = mulMod(a[i], b[j], m);
        size_t k = i + j;
        if (k < n) expect[k] = addMod(expect[k], p, q);
        else expect[k - n] = subMod(expect[k - n], p, q);
      }
    }
    std::vector<uint64_t> fa = a, fb = b;
    ntt.forward(fa.data());
    ntt.forward(fb.data());
    for (size_t i = 0; i < n; ++i) fa[i] = mulMod(fa[i], fb[i], m);
    ntt.inverse(fa.data());
    EXPECT_EQ(fa, expect) << "bits " << bits;
    std::vector<uint64_t> round = a;
    ntt.forward(round.data());
    ntt.inverse(round.data());
    EXPECT_EQ(round, a);
  }
}

TEST(EngineNtt, OutputIndexIsValueAtOddRootPower) {
  const size_t n = 16;
  Modulus m(generateNttPrimes(n, 30, 1)[0]);
  NttTables ntt(n, m);
  std::vector<uint64_t> a(n);
  for (size_t i = 0; i < n; ++i) a[i] = 3 * i + 1;
  std::vector<uint64_t> f = a;
  ntt.forward(f.data());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = powMod(ntt.root(), ntt.exponentOfIndex(i), m), v = 0, p = 1;
    for (size_t j = 0; j < n; ++j) {
      v = addMod(v, mulMod(a[j], p, m), m.value());
      p = mulMod(p, x, m);
    }
    EXPECT_EQ(f[i], v);
  }
}

TEST(EngineNtt, VectorAndPortableKernelsAgree) {
  const size_t n = 4096;
  std::mt19937_64 rng(5);
  for (int bits : {30, 45, 49, 55, 61}) {
    Modulus m(generateNttPrimes(n, bits, 1)[0]);
    NttTables ntt(n, m);
    std::vector<uint64_t> a(n);
    for (auto& x : a) x = rng() % m.value();
    std::vector<uint64_t> portable = a, vect = a;
    bool prev = setVectorKernelsEnabled(false);
    ntt.forward(portable.data());
    setVectorKernelsEnabled(true);
    ntt.forward(vect.data());
    EXPECT_EQ(vect, portable);
    ntt.inverse(vect.data());
    setVectorKernelsEnabled(false);
    ntt.inverse(portable.data());
    setVectorKernelsEnabled(prev);
    EXPECT_EQ(vect, a);
    EXPECT_EQ(portable, a);
  }
}
