#ifndef TESTS_AES_AESTESTUTILS_H
#define TESTS_AES_AESTESTUTILS_H

// Contexts and helpers shared by the AES tests.

#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"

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
