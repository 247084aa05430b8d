#ifndef TESTS_AES_AESTESTUTILS_H
#define TESTS_AES_AESTESTUTILS_H

// Contexts and helpers shared by the AES tests.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "math/aes/impl/AesElement.h"

namespace tilecrypt::aestest {

using Bytes = std::vector<uint8_t>;
using Blocks = std::vector<Bytes>;

/// A mockup context whose bootstraps start at minChainIndex and give back
/// gap levels; the top chain index is minChainIndex + gap + extraTop.
inline std::shared_ptr<MockupContext> bootstrappableMockup(int slots,
                                                           int minChainIndex,
                                                           int gap,
                                                           int extraTop,
                                                           bool automatic = false)
{
  HeConfigRequirement req = HeConfigRequirement::insecure(
    slots, minChainIndex + gap + extraTop, 40, 10);
  req.bootstrappable = true;
  req.automaticBootstrapping = automatic;
  BootstrapConfig bs;
  bs.minChainIndexForBootstrapping = minChainIndex;
  bs.targetChainIndex = minChainIndex + gap;
  req.bootstrapConfig = bs;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

inline Bytes randomBytes(std::mt19937& gen, size_t n)
{
  Bytes res(n);
  for (auto& b : res)
    b = static_cast<uint8_t>(gen());
  return res;
}

/// The first numBlocks blocks of an element, decrypted bit by bit (also for
/// elements that refuse to print their blocks).
inline Blocks readBlocks(const HeContext& he, const AesElement& e, size_t numBlocks)
{
  const Encoder enc(he);
  Blocks res(numBlocks, Bytes(e.getNumBytes(), 0));
  for (int i = 0; i < e.getNumBytes(); ++i)
    for (int j = 0; j < 8; ++j) {
      const std::vector<int> v = enc.decryptDecodeInt(*e.getBitByByte(i, j));
      for (size_t b = 0; b < numBlocks; ++b) {
        EXPECT_TRUE(v.at(b) == 0 || v.at(b) == 1) << "slot " << b << ": " << v.at(b);
        res[b][i] |= static_cast<uint8_t>((v.at(b) & 1) << (e.getLsbFirst() ? j : 7 - j));
      }
    }
  return res;
}

inline std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

} // namespace tilecrypt::aestest

#endif
