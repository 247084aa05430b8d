// The PALISADE stand-in's binfhe context: parameter sets, gates and NOT with
// both methods, refused inputs, and a long chain of gates at 128-bit security.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Random.h"
#include "platform/palisade/BinFHEContext.h"

using namespace tilecrypt::palisade;

namespace {

// Returns what() of any std::exception thrown, or an empty string if none, so tests can compare
// exact messages with EXPECT_EQ.
std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Expected output for bits 0 and 1. XOR_FAST shares the XOR case, and every other value, including
// XNOR, falls to the negated XOR.
int gateValue(BINGATE gate, int x, int y)
{
  switch (gate) {
    case OR: return x | y;
    case AND: return x & y;
    case NOR: return !(x | y);
    case NAND: return !(x & y);
    case XOR_FAST:
    case XOR: return x ^ y;
    default: return !(x ^ y);
  }
}

// Parameterized on the bootstrapping method; instantiated below with AP and GINX.
class BinFheToy : public ::testing::TestWithParam<BINFHEMETHOD>
{};

TEST_P(BinFheToy, EveryGateAndNotFollowTheirTruthTables)
{
  BinFHEContext cc;
  cc.GenerateBinFHEContext(TOY, GetParam());
  LWEPrivateKey sk = cc.KeyGen();
  cc.BTKeyGen(sk);
  // Both output kinds must decrypt and negate correctly.
  for (BINFHEOUTPUT kind : {FRESH, BOOTSTRAPPED}) {
    for (int x = 0; x < 2; ++x) {
      // Starts at -1, so a Decrypt that writes nothing fails the check.
      LWEPlaintext out = -1;
      LWECiphertext c = cc.Encrypt(sk, x, kind);
      cc.Decrypt(sk, c, &out);
      EXPECT_EQ(out, x);
      cc.Decrypt(sk, cc.EvalNOT(c), &out);
      EXPECT_EQ(out, 1 - x);
    }
  }
  // Relies on the gate values running contiguously from OR to XNOR.
  for (int g = OR; g <= XNOR; ++g) {
    for (int x = 0; x < 2; ++x) {
      for (int y = 0; y < 2; ++y) {
        LWEPlaintext out = -1;
        cc.Decrypt(sk,
                   cc.EvalBinGate(static_cast<BINGATE>(g), cc.Encrypt(sk, x), cc.Encrypt(sk, y)),
                   &out);
        EXPECT_EQ(out, gateValue(static_cast<BINGATE>(g), x, y))
          << "gate " << g << " on " << x << ", " << y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, BinFheToy, ::testing::Values(AP, GINX),
                         [](const auto& info) {
                           // Gives the instances readable names, AP and GINX.
                           return info.param == AP ? std::string("AP") : std::string("GINX");
                         });

TEST(BinFheContext, RefusesUnknownSetsMethodsAndMissingKeys)
{
  BinFHEContext cc;
  EXPECT_EQ(errorOf([&] { cc.KeyGen(); }),
            "BinFHEContext: no parameters; call GenerateBinFHEContext first");
  EXPECT_EQ(errorOf([&] { cc.GenerateBinFHEContext(STD192); }),
            "BinFHEContext: parameter set 6 is not supported (0 TOY, 1 MEDIUM, 2 STD128_AP, "
            "3 STD128_APOPT, 4 STD128, 5 STD128_OPT)");
  EXPECT_EQ(errorOf([&] { cc.GenerateBinFHEContext(TOY, static_cast<BINFHEMETHOD>(2)); }),
            "BinFHEContext: bootstrapping method 2 is not supported (0 AP, 1 GINX)");
  cc.GenerateBinFHEContext(TOY, GINX);
  LWEPrivateKey sk = cc.KeyGen();
  LWECiphertext c = cc.Encrypt(sk, 1, FRESH);
  EXPECT_EQ(errorOf([&] { cc.EvalBinGate(AND, c, c); }),
            "BinFHEContext: no bootstrapping keys; call BTKeyGen first");
  // Encrypt without an output kind also needs bootstrapping keys, while the FRESH encrypt above
  // does not.
  EXPECT_EQ(errorOf([&] { cc.Encrypt(sk, 1); }),
            "BinFHEContext: no bootstrapping keys; call BTKeyGen first");
  EXPECT_EQ(errorOf([&] { cc.EvalNOT(nullptr); }), "BinFHEContext: empty ciphertext");
  EXPECT_EQ(errorOf([&] { cc.BTKeyGen(nullptr); }), "BinFHEContext: empty secret key");
  cc.BTKeyGen(sk);
  // 8 is past the gate values this file uses, 0 to 7.
  EXPECT_THROW(cc.EvalBinGate(static_cast<BINGATE>(8), c, c), std::invalid_argument);
  // A ciphertext of another parameter set.
  BinFHEContext other;
  other.GenerateBinFHEContext(MEDIUM, GINX);
  LWEPrivateKey otherKey = other.KeyGen();
  LWECiphertext foreign = other.Encrypt(otherKey, 1, FRESH);
  // A MEDIUM-set ciphertext must be refused by a TOY context, both in a gate and in Decrypt.
  EXPECT_THROW(cc.EvalBinGate(AND, c, foreign), std::invalid_argument);
  LWEPlaintext out = 0;
  EXPECT_THROW(cc.Decrypt(sk, foreign, &out), std::invalid_argument);
}

// Every offered set bootstraps correctly (GINX keys, the quicker to make).
TEST(BinFheContext, EverySetEvaluatesGates)
{
  // STD128_AP is covered by the chain test below.
  for (BINFHEPARAMSET set : {MEDIUM, STD128_APOPT, STD128, STD128_OPT}) {
    BinFHEContext cc;
    cc.GenerateBinFHEContext(set, GINX);
    LWEPrivateKey sk = cc.KeyGen();
    cc.BTKeyGen(sk);
    for (int x = 0; x < 2; ++x) {
      LWEPlaintext out = -1;
      // XOR with 1 and NAND with 1 both give NOT x, e.g. x = 0 gives 1.
      cc.Decrypt(sk, cc.EvalBinGate(XOR, cc.Encrypt(sk, x, FRESH), cc.Encrypt(sk, 1, FRESH)), &out);
      EXPECT_EQ(out, 1 - x) << "set " << set;
      cc.Decrypt(sk, cc.EvalBinGate(NAND, cc.Encrypt(sk, x, FRESH), cc.Encrypt(sk, 1, FRESH)), &out);
      EXPECT_EQ(out, 1 - x) << "set " << set;
    }
  }
}

// 200 random gates on the default 128-bit set, each output feeding later
// gates: the noise of bootstrapped bits does not grow along the chain.
TEST(BinFheContext, ChainOfRandomGatesOnStd128)
{
  BinFHEContext cc;
  cc.GenerateBinFHEContext(STD128_AP, AP);
  LWEPrivateKey sk = cc.KeyGen();
  cc.BTKeyGen(sk);
  tilecrypt::engine::Prng prng;
  std::vector<LWECiphertext> pool;
  std::vector<int> values;
  // The pool starts as the bits 0, 1, 0, 1.
  for (int i = 0; i < 4; ++i) {
    values.push_back(i & 1);
    pool.push_back(cc.Encrypt(sk, values.back()));
  }
  for (int step = 0; step < 200; ++step) {
    size_t i = prng.uniformBelow(pool.size()), j = prng.uniformBelow(pool.size());
    // Any of the eight gate values 0 to 7, checked against gateValue.
    auto gate = static_cast<BINGATE>(prng.uniformBelow(8));
    LWECiphertext r = cc.EvalBinGate(gate, pool[i], pool[j]);
    int expect = gateValue(gate, values[i], values[j]);
    if (prng.uniformBelow(2) == 1) {
      r = cc.EvalNOT(r);
      expect = 1 - expect;
    }
    LWEPlaintext out = -1;
    cc.Decrypt(sk, r, &out);
    ASSERT_EQ(out, expect) << "step " << step;
    // The result replaces pool slot step % 4, so later gates take bootstrapped outputs as inputs;
    // values stays in step.
    pool[step % pool.size()] = r;
    values[step % pool.size()] = expect;
  }
}

} // namespace
