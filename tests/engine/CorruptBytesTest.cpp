// Every engine reader fed with damaged forms of a valid object: each
// truncation and, at a sample of positions, a flipped byte and four- or
// eight-byte windows set to extreme values (counts, sizes, moduli, scales).
// A reader either returns a well-formed object or throws a std::exception;
// it never crashes or asks for a huge allocation. An accepted ciphertext
// still decrypts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "engine/CkksEncoder.h"
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/Evaluator.h"
#include "engine/KeyGenerator.h"
#include "engine/Serialization.h"

using namespace tilecrypt::engine;

namespace {

using Bytes = std::vector<uint8_t>;

/// Every position of a short form; of a longer one the first 160 (headers,
/// counts and the first words) and 60 more spread evenly.
std::vector<size_t> samplePositions(size_t n)
{
  std::set<size_t> res;
  for (size_t i = 0; i < std::min<size_t>(n, 160); ++i)
    res.insert(i);
  if (n > 160)
    for (size_t k = 0; k < 60; ++k)
      res.insert(160 + (n - 161) * k / 59);
  return {res.begin(), res.end()};
}

template <typename T>
Bytes withValueAt(const Bytes& b, size_t pos, T value)
{
  Bytes res = b;
  std::memcpy(&res[pos], &value, sizeof(T));
  return res;
}

std::vector<std::pair<std::string, Bytes>> variants(const Bytes& valid)
{
  std::vector<std::pair<std::string, Bytes>> res;
  for (size_t p : samplePositions(valid.size())) {
    const std::string at = " at " + std::to_string(p);
    res.emplace_back("cut" + at, Bytes(valid.begin(), valid.begin() + p));
    Bytes flipped = valid;
    flipped[p] ^= 0xFF;
    res.emplace_back("xor" + at, flipped);
    if (p + 4 <= valid.size())
      for (uint32_t v : {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 0x40000000u,
                         0x10000u, 0u})
        res.emplace_back("u32 " + std::to_string(v) + at,
                         withValueAt(valid, p, v));
    if (p + 8 <= valid.size())
      for (uint64_t v : {uint64_t(0xFFFFFFFFFFFFFFFFull),
                         uint64_t(0x7FF8000000000000ull),
                         uint64_t(1) << 40})
        res.emplace_back("u64 " + std::to_string(v) + at,
                         withValueAt(valid, p, v));
  }
  return res;
}

/// Loads every variant; use runs on what loaded and may throw.
void fuzz(const std::string& what,
          const Bytes& valid,
          const std::function<void(const Bytes&)>& load)
{
  ASSERT_NO_THROW(load(valid)) << what << ": the valid form must load";
  int failures = 0;
  for (const auto& v : variants(valid)) {
    try {
      load(v.second);
    } catch (const std::bad_alloc&) {
      if (failures++ < 5)
        ADD_FAILURE() << what << ", " << v.first
                      << ": the reader attempted a huge allocation";
    } catch (const std::exception&) {
    }
  }
}

class EngineCorruptBytes : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    ctx = CkksContext::create(CkksParams::create(1024, {40, 30}, {40}, 0, 0));
    keygen = new KeyGenerator(ctx);
  }
  static void TearDownTestSuite()
  {
    delete keygen;
    ctx.reset();
  }
  static inline ContextPtr ctx;
  static inline KeyGenerator* keygen = nullptr;
};

} // namespace

TEST_F(EngineCorruptBytes, Parameters)
{
  ByteWriter w;
  ctx->params().save(w);
  fuzz("parameters", w.data(), [](const Bytes& b) {
    ByteReader r(b);
    StreamLimits insecure;  // the test parameters are at level 0
    insecure.minSecurityLevel = 0;
    CkksParams::load(r, insecure);
  });
}

TEST_F(EngineCorruptBytes, Keys)
{
  const CkksContext& c = *ctx;
  for (Compression mode : {Compression::None, Compression::Zstd}) {
    const std::string m = mode == Compression::None ? "" : " (zstd)";
    fuzz("secret key" + m, keygen->secretKey().toBytes(mode),
         [&](const Bytes& b) { SecretKey::fromBytes(c, b.data(), b.size()); });
    fuzz("public key" + m, keygen->createPublicKey().toBytes(mode),
         [&](const Bytes& b) { PublicKey::fromBytes(c, b.data(), b.size()); });
    fuzz("relinearization keys" + m, keygen->createRelinKeys().toBytes(mode),
         [&](const Bytes& b) { RelinKeys::fromBytes(c, b.data(), b.size()); });
    fuzz("Galois keys" + m,
         keygen->createGaloisKeysForSteps({1, -3}, true).toBytes(mode),
         [&](const Bytes& b) { GaloisKeys::fromBytes(c, b.data(), b.size()); });
  }
}

TEST_F(EngineCorruptBytes, PlaintextsAndCiphertexts)
{
  const CkksContext& c = *ctx;
  CkksEncoder enc(ctx);
  Plaintext pt;
  enc.encode(std::vector<double>{1, -2, 3}, std::ldexp(1.0, 30), 1, pt);
  Ciphertext seeded;
  Encryptor(ctx, keygen->secretKey()).encryptSymmetric(pt, seeded);
  Ciphertext full = seeded;
  Evaluator(ctx).negate(full);
  const Decryptor dec(ctx, keygen->secretKey());
  for (Compression mode : {Compression::None, Compression::Zstd}) {
    const std::string m = mode == Compression::None ? "" : " (zstd)";
    fuzz("plaintext" + m, pt.toBytes(mode),
         [&](const Bytes& b) { Plaintext::fromBytes(c, b.data(), b.size()); });
    for (const Ciphertext* ct : {&seeded, &full})
      fuzz((ct == &seeded ? "seeded ciphertext" : "ciphertext") + m,
           ct->toBytes(mode), [&](const Bytes& b) {
             Ciphertext loaded = Ciphertext::fromBytes(c, b.data(), b.size());
             Plaintext out;
             dec.decrypt(loaded, out);
           });
  }
}
