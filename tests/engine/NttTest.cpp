/*
 * Tests the modular arithmetic, NTT-prime generation and negacyclic number-theoretic transform the
 * engine builds on, then every vector kernel against the portable one. Modular tests compare each
 * reduction and Shoup multiplication with 128-bit division; prime tests pin the search order;
 * transform tests compare NTT products with a schoolbook negacyclic product and outputs with
 * direct evaluation at root powers. The kernel tests flip process-wide switches
 * (setVectorKernelsEnabled, setAvx2KernelsForced) and restore the previous values afterwards, so
 * later tests run with the state they found. Element-wise AVX2 kernels are checked against exact
 * 128-bit arithmetic, skipped on processors without AVX2 and FMA.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/CpuFeatures.h"
#include "engine/KernelsAvx2.h"
#include "engine/Modular.h"
#include "engine/Ntt.h"
#include "engine/Primes.h"

using namespace tilecrypt::engine;

TEST(EngineModular, BarrettAndShoupAgreeWithWideDivision) {
  std::mt19937_64 rng(7);
  // Moduli from the smallest odd prime up to 2^61 - 1, the largest value Modulus accepts.
  for (uint64_t qv : {uint64_t{3}, uint64_t{65537}, (uint64_t{1} << 40) - 87, (uint64_t{1} << 61) - 1}) {
    Modulus m(qv);
    for (int i = 0; i < 2000; ++i) {
      uint64_t a = rng() % qv, b = rng() % qv, x = rng();
      // Shifting right by 6 keeps wide below 2^122, the range reduce128 is tested on.
      u128 wide = (static_cast<u128>(rng()) << 64 | rng()) >> 6;
      EXPECT_EQ(mulMod(a, b, m), static_cast<uint64_t>((static_cast<u128>(a) * b) % qv));
      EXPECT_EQ(reduce64(x, m), x % qv);
      EXPECT_EQ(reduce128(wide, m), static_cast<uint64_t>(wide % qv));
      // The Shoup constant depends on b and q only; x may be any 64-bit value.
      EXPECT_EQ(mulShoup(x, b, shoupPrecompute(b, qv), qv),
                static_cast<uint64_t>((static_cast<u128>(x) * b) % qv));
    }
  }
  EXPECT_THROW(Modulus(uint64_t{1} << 61), std::invalid_argument);
  // 6 and 9 share the factor 3, so no inverse exists.
  EXPECT_THROW(invMod(6, Modulus(9)), std::invalid_argument);
}

TEST(EnginePrimes, GenerationIsDeterministicDownwardAndFailsWhenExhausted) {
  // Primes come out descending, each exactly 40 bits and congruent to 1 mod 2N = 8192.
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
  // Passing primes[0] in the last argument makes the search skip it, so the first result is
  // primes[1].
  EXPECT_EQ(generateNttPrimes(4096, 40, 4, {primes[0]})[0], primes[1]);
  // Equal-sized requests take primes from the same descending search in order, and the two 60-bit
  // requests get distinct primes.
  auto mixed = createModuli(4096, {60, 40, 40, 60});
  EXPECT_EQ(mixed[1], primes[0]);
  EXPECT_EQ(mixed[2], primes[1]);
  EXPECT_NE(mixed[0], mixed[3]);

  EXPECT_THROW(generateNttPrimes(4096, 14, 1), std::invalid_argument);  // 2N = 8192 leaves none
  // 20-bit numbers span 2^19 values; with stride 2048 only 256 candidates exist, far fewer than
  // 1000.
  EXPECT_THROW(generateNttPrimes(1024, 20, 1000), std::invalid_argument);
  // 1000 is not a power of two.
  EXPECT_THROW(generateNttPrimes(1000, 40, 1), std::invalid_argument);
  // 62-bit primes are above the 2^61 limit Modulus enforces.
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
      // Every seventh coefficient of b is q - 1, the largest residue.
      b[i] = i % 7 == 0 ? q - 1 : rng() % q;
    }
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        uint64_t p = mulMod(a[i], b[j], m);
        size_t k = i + j;
        // Negacyclic: x^n = -1, so a term of degree i + j ≥ n wraps to i + j - n with its sign
        // flipped.
        if (k < n) expect[k] = addMod(expect[k], p, q);
        else expect[k - n] = subMod(expect[k - n], p, q);
      }
    }
    std::vector<uint64_t> fa = a, fb = b;
    ntt.forward(fa.data());
    ntt.forward(fb.data());
    // Pointwise products in the transformed domain correspond to the negacyclic product after the
    // inverse.
    for (size_t i = 0; i < n; ++i) fa[i] = mulMod(fa[i], fb[i], m);
    ntt.inverse(fa.data());
    EXPECT_EQ(fa, expect) << "bits " << bits;
    std::vector<uint64_t> round = a;
    ntt.forward(round.data());
    ntt.inverse(round.data());
    // forward followed by inverse must return the input exactly.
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
    // Output index i holds a evaluated at root^exponentOfIndex(i), computed here by summing
    // a[j]·x^j.
    uint64_t x = powMod(ntt.root(), ntt.exponentOfIndex(i), m), v = 0, p = 1;
    for (size_t j = 0; j < n; ++j) {
      v = addMod(v, mulMod(a[j], p, m), m.value());
      p = mulMod(p, x, m);
    }
    EXPECT_EQ(f[i], v);
  }
}

// Every kernel this processor can run (AVX-512 IFMA, AVX-512, AVX2 with FMA
// for primes below 2^50, forced or not) against the portable transform, on
// random inputs and on the extremes 0 and q - 1, for the smallest vector
// size, sizes that split their stages differently and a common one.
TEST(EngineNtt, VectorAndPortableKernelsAgree) {
  std::mt19937_64 rng(5);
  // The forced flag is global; saved here and restored after the loops.
  const bool prevForced = avx2KernelsForced();
  for (size_t n : {size_t{16}, size_t{32}, size_t{64}, size_t{128}, size_t{4096}}) {
    // Prime sizes on both sides of 50 bits, where the AVX2 kernels stop applying, plus 45/46 and
    // the 61-bit maximum.
    for (int bits : {30, 45, 46, 49, 50, 55, 61}) {
      Modulus m(generateNttPrimes(n, bits, 1)[0]);
      NttTables ntt(n, m);
      for (int fill = 0; fill < 3; ++fill) {
        std::vector<uint64_t> a(n);
        // fill 0 is random, 1 is all q - 1 and 2 is all zeros.
        for (auto& x : a) x = fill == 0 ? rng() % m.value() : fill == 1 ? m.value() - 1 : 0;
        for (bool forced : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "n " << n << ", bits " << bits << ", fill " << fill
                                            << ", forced AVX2 " << forced);
          setAvx2KernelsForced(forced);
          std::vector<uint64_t> portable = a, vect = a;
          // The previous setting is saved and restored after both directions so the switch does
          // not leak.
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
    }
  }
  setAvx2KernelsForced(prevForced);
}

// A forward transform with its input shifted and its output subtracted and
// scaled in the same pass, against the separate steps, on every kernel:
// sources of several widths (another prime's residues), with and without
// accumulation, in place as rescaling does.
TEST(EngineNtt, FusedStepsMatchSeparateSteps) {
  std::mt19937_64 rng(7);
  for (size_t n : {size_t{16}, size_t{32}, size_t{1024}}) {
    for (int bits : {30, 45, 50, 61}) {
      Modulus m(generateNttPrimes(n, bits, 1)[0]);
      const uint64_t q = m.value();
      NttTables ntt(n, m);
      for (int srcBits : {bits, 40, 50, 60}) {
        const uint64_t bound = uint64_t{1} << srcBits;
        std::vector<uint64_t> src(n), e(n), out0(n);
        for (size_t j = 0; j < n; ++j) {
          // The first two sources are bound - 1 and bound - 2, the top of the source range.
          src[j] = j < 2 ? bound - 1 - j : rng() % bound;
          e[j] = j % 3 ? rng() % q : q - 1;
          out0[j] = rng() % q;
        }
        // Reference input: (src - shift) mod q, transformed with the portable kernel.
        const uint64_t shift = (bound >> 1) - 3;
        const ShoupConst mul(rng() % q, q);
        std::vector<uint64_t> t(n);
        for (size_t j = 0; j < n; ++j) t[j] = (src[j] % q + q - shift % q) % q;
        const bool prev = setVectorKernelsEnabled(false);
        ntt.forward(t.data());
        setVectorKernelsEnabled(prev);
        for (bool add : {false, true}) {
          for (bool vec : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << ", bits " << bits << ", source bits " << srcBits
                                              << ", add " << add << ", vector " << vec);
            std::vector<uint64_t> out = out0, scratch(n);
            NttSteps steps;
            steps.src = src.data();
            steps.shift = shift;
            steps.srcBound = bound;
            // Without add the step subtracts from out in place, as rescaling does; with add it
            // subtracts from e and adds the result onto out.
            steps.subFrom = add ? e.data() : out.data();
            steps.mul = mul;
            steps.out = out.data();
            steps.add = add;
            const bool p = setVectorKernelsEnabled(vec);
            ntt.forward(scratch.data(), steps);
            setVectorKernelsEnabled(p);
            for (size_t j = 0; j < n; ++j) {
              const uint64_t from = add ? e[j] : out0[j];
              // Expected value (from - t)·mul mod q, plus the old out when accumulating.
              uint64_t want = static_cast<uint64_t>(static_cast<unsigned __int128>(from + q - t[j]) * mul.value % q);
              if (add) want = (want + out0[j]) % q;
              ASSERT_EQ(out[j], want) << j;
            }
          }
        }
      }
    }
  }
}

// The element-wise AVX2 kernels against 128-bit arithmetic, on random values
// and the extremes, with lengths that leave a tail.
TEST(EngineNtt, Avx2ElementKernelsMatchExactArithmetic) {
  if (!cpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2 with FMA";
  std::mt19937_64 rng(6);
  for (int bits : {20, 40, 49}) {
    const uint64_t q = generateNttPrimes(16, bits, 1)[0];
    const size_t n = 37;
    std::vector<uint64_t> x(n), y(n), out(n);
    for (size_t t = 0; t < n; ++t) {
      // x has q - 1 in slots 0 and 1 and zero in slots 2 and 3.
      x[t] = t < 2 ? q - 1 : t < 4 ? 0 : rng() % q;
      // y has q - 1 in every odd slot and zero in slots 0, 2 and 4.
      y[t] = t % 2 ? q - 1 : t < 6 ? 0 : rng() % q;
    }
    for (uint64_t w : {uint64_t{0}, uint64_t{1}, q - 1, rng() % q}) {
      avx2::subMulConst(x.data(), y.data(), w, out.data(), n, q);
      for (size_t t = 0; t < n; ++t)
        ASSERT_EQ(out[t], static_cast<uint64_t>(static_cast<unsigned __int128>(x[t] + q - y[t]) * w % q)) << t;
    }
    avx2::mulMod(x.data(), y.data(), out.data(), n, q);
    for (size_t t = 0; t < n; ++t)
      ASSERT_EQ(out[t], static_cast<uint64_t>(static_cast<unsigned __int128>(x[t]) * y[t] % q)) << t;
    // The ciphertext product, written over its first operand.
    {
      std::vector<uint64_t> a0 = x, a1 = y, b0 = y, b1 = x, r2(n);
      std::reverse(b0.begin(), b0.end());
      // Outputs overwrite a0 and a1; reversing b0 makes the second operand differ from the first
      // in each slot.
      avx2::tensor(a0.data(), a1.data(), b0.data(), b1.data(), a0.data(), a1.data(), r2.data(), n, q);
      for (size_t t = 0; t < n; ++t) {
        const unsigned __int128 x0 = x[t], x1 = y[t], y0 = y[n - 1 - t], y1 = x[t];
        ASSERT_EQ(a0[t], static_cast<uint64_t>(x0 * y0 % q)) << t;
        ASSERT_EQ(a1[t], static_cast<uint64_t>((x0 * y1 + x1 * y0) % q)) << t;
        ASSERT_EQ(r2[t], static_cast<uint64_t>(x1 * y1 % q)) << t;
      }
    }
    // Sources of any width below 2^50 (another prime's residues).
    std::vector<uint64_t> wide(n);
    // Values stay below 2^50, with the first three at the very top of that range.
    for (size_t t = 0; t < n; ++t) wide[t] = t < 3 ? (uint64_t{1} << 50) - 1 - t : rng() >> 14;
    // Sums of 1 to 9 products (a reduction every few terms), and constant
    // products with sources of 40 and 64 bits.
    for (size_t terms : {size_t{1}, size_t{4}, size_t{5}, size_t{9}}) {
      std::vector<std::vector<uint64_t>> xs(terms, x), bs(terms, y), as(terms, y), src(terms, wide);
      std::vector<const uint64_t*> px, pb, pa, ps;
      std::vector<uint64_t> consts(terms);
      for (size_t d = 0; d < terms; ++d) {
        for (size_t t = 0; t < n; ++t) {
          xs[d][t] = d % 2 ? q - 1 : rng() % q;
          bs[d][t] = d % 3 ? q - 1 : rng() % q;
          as[d][t] = rng() % q;
          // Odd-indexed sources are full 64-bit values, even ones 40-bit.
          src[d][t] = d % 2 ? rng() : (rng() >> 24);
        }
        consts[d] = d % 2 ? q - 1 : rng() % q;
        px.push_back(xs[d].data());
        pb.push_back(bs[d].data());
        pa.push_back(as[d].data());
        ps.push_back(src[d].data());
      }
      std::vector<uint64_t> out1(n);
      // Two sums share the xs operands: x·b into out and x·a into out1, both reduced mod q.
      avx2::dotPairs(px.data(), pb.data(), pa.data(), terms, out.data(), out1.data(), n, q);
      for (size_t t = 0; t < n; ++t) {
        unsigned __int128 e0 = 0, e1 = 0;
        for (size_t d = 0; d < terms; ++d) {
          e0 += static_cast<unsigned __int128>(xs[d][t]) * bs[d][t] % q;
          e1 += static_cast<unsigned __int128>(xs[d][t]) * as[d][t] % q;
        }
        ASSERT_EQ(out[t], static_cast<uint64_t>(e0 % q)) << terms << " " << t;
        ASSERT_EQ(out1[t], static_cast<uint64_t>(e1 % q)) << terms << " " << t;
      }
      for (int srcBits : {40, 64}) {
        std::vector<const uint64_t*> narrow;
        std::vector<std::vector<uint64_t>> cut(terms, wide);
        for (size_t d = 0; d < terms; ++d) {
          // For 40 bits the sources are shifted down 24 bits, which leaves every value below 2^40.
          for (size_t t = 0; t < n; ++t) cut[d][t] = srcBits == 64 ? src[d][t] : src[d][t] >> 24;
          narrow.push_back(cut[d].data());
        }
        avx2::dotConst(narrow.data(), srcBits, consts.data(), terms, out.data(), n, q);
        for (size_t t = 0; t < n; ++t) {
          unsigned __int128 e = 0;
          for (size_t d = 0; d < terms; ++d) e += static_cast<unsigned __int128>(cut[d][t]) * consts[d] % q;
          ASSERT_EQ(out[t], static_cast<uint64_t>(e % q)) << terms << " " << srcBits << " " << t;
        }
      }
    }
  }
}
