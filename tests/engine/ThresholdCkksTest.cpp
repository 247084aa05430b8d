/*
 * Three key generators share one CKKS context, each holding its own secret. Together they build a
 * joint public key, a joint relinearization key and a joint rotation key by combining per-party
 * shares. Shares of the key-switch keys must reuse the uniform parts of the first share so they
 * can be summed. Data encrypted under the joint key is multiplied, relinearized, rescaled and
 * rotated. Each party then makes a partial decryption, and fusing all three recovers the clear
 * result, while fusing only two does not.
 */
#include <gtest/gtest.h>

#include "EngineTestUtils.h"
#include "engine/CkksEncoder.h"
#include "engine/Encryptor.h"
#include "engine/Evaluator.h"
#include "engine/KeyGenerator.h"
#include "engine/PolyOps.h"
#include "engine/multiparty/ThresholdCkks.h"

using namespace tilecrypt::engine;
using tilecrypt::engine::testing::cvec;
using tilecrypt::engine::testing::maxError;
using tilecrypt::engine::testing::randomVector;

namespace {

// Three parties run the joint key generation on shares, then compute and
// decrypt jointly; the fused result matches the clear computation.
TEST(ThresholdCkks, JointKeysComputeAndDecryptJointly)
{
  auto ctx = CkksContext::create(CkksParams::create(4096, {60, 40, 40}, {60}, 0, 0));
  std::vector<KeyGenerator> parties;
  // Each KeyGenerator draws its own secret from the shared context.
  for (int i = 0; i < 3; ++i) parties.emplace_back(ctx);
  // Joint public key.
  PublicKey pk = parties[0].createPublicKey();
  for (int i = 1; i < 3; ++i)
    pk = threshold::addPublicKeys(*ctx, pk, threshold::publicKeyShare(*ctx, parties[i].secretKey(), pk));
  // Joint relinearization key: s -> s shares on common uniform parts, summed,
  // then multiplied by each share and summed again.
  KeySwitchKey base = threshold::keySwitchKeyShare(*ctx, parties[0].secretKey(), parties[0].secretKey().poly(), nullptr);
  KeySwitchKey joint = base;
  for (int i = 1; i < 3; ++i)
    joint = threshold::addKeySwitchKeysSameUniform(
      *ctx, joint, threshold::keySwitchKeyShare(*ctx, parties[i].secretKey(), parties[i].secretKey().poly(), &base));
  KeySwitchKey relin = threshold::multiplyKeySwitchKey(*ctx, joint, parties[0].secretKey());
  for (int i = 1; i < 3; ++i)
    relin = threshold::addKeySwitchKeys(*ctx, relin, threshold::multiplyKeySwitchKey(*ctx, joint, parties[i].secretKey()));
  RelinKeys rk;
  // The summed key is wrapped as relinearization keys for the evaluator.
  rk.key() = relin;
  // Joint rotation key by one step.
  const uint32_t g = ctx->galoisElementForStep(1);
  // The permutation applied to each secret gives the rotated secret that the rotation key switches
  // from.
  const auto perm = ctx->galoisPermutation(g);
  KeySwitchKey rot;
  const KeySwitchKey* rotBase = nullptr;
  KeySwitchKey first;
  for (int i = 0; i < 3; ++i) {
    RnsPoly sg(ctx->polyDegree(), ctx->keyBasisSize());
    polyops::permute(parties[i].secretKey().poly(), sg, perm, ctx->keyBasisSize());
    KeySwitchKey share = threshold::keySwitchKeyShare(*ctx, parties[i].secretKey(), sg, rotBase);
    if (i == 0) {
      first = share;
      // The first share is kept in its own variable so rotBase stays valid while rot is
      // reassigned.
      rotBase = &first;
      rot = share;
    } else {
      rot = threshold::addKeySwitchKeysSameUniform(*ctx, rot, share);
    }
  }
  GaloisKeys gk;
  gk.set(g, rot);

  CkksEncoder enc(ctx);
  Evaluator eval(ctx);
  const double scale = std::ldexp(1.0, 40);
  const cvec a = randomVector(ctx->slotCount(), 1), b = randomVector(ctx->slotCount(), 2);
  Plaintext pa, pb;
  enc.encode(a, scale, 2, pa);
  enc.encode(b, scale, 2, pb);
  Ciphertext x, y;
  Encryptor(ctx, pk).encrypt(pa, x);
  Encryptor(ctx, pk).encrypt(pb, y);
  eval.multiplyRelinRescale(x, y, rk);
  eval.rotate(x, 1, gk);
  cvec expected(a.size());
  // A rotation by one brings slot i+1 into slot i, wrapping at the end.
  for (size_t i = 0; i < a.size(); ++i) expected[i] = a[(i + 1) % a.size()] * b[(i + 1) % a.size()];

  std::vector<Ciphertext> shares;
  // Only party 0 passes true as the last argument.
  for (int i = 0; i < 3; ++i) shares.push_back(threshold::partialDecryption(*ctx, x, parties[i].secretKey(), i == 0));
  Plaintext fused = threshold::fuseDecryptions(*ctx, {&shares[0], &shares[1], &shares[2]});
  cvec out;
  enc.decode(fused, out);
  // The bound is loose enough to absorb the noise of three partial decryptions.
  EXPECT_LT(maxError(out, expected), 1e-3);
  // Two partial decryptions of one ciphertext carry different flooding noise.
  Ciphertext again = threshold::partialDecryption(*ctx, x, parties[1].secretKey(), false);
  EXPECT_FALSE(again.poly(0) == shares[1].poly(0));
  // A missing share does not decrypt.
  Plaintext partial = threshold::fuseDecryptions(*ctx, {&shares[0], &shares[1]});
  enc.decode(partial, out);
  // Without the third party's share, the decoded values are far from the expected ones.
  EXPECT_GT(maxError(out, expected), 1.0);
  // An empty list of shares is refused.
  EXPECT_THROW(threshold::fuseDecryptions(*ctx, {}), std::invalid_argument);
}

}  // namespace
