#ifndef TESTS_CLASSIC_CLASSICTESTUTILS_H
#define TESTS_CLASSIC_CLASSICTESTUTILS_H

#include <memory>
#include <string>

#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"

namespace tilecrypt {
namespace classictest {

/// The message of the exception f throws; empty when it throws none.
template <typename F>
std::string errorOf(F f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

/// A context of the given kind, made once per requirement by the caller.
template <typename Context>
std::shared_ptr<Context> makeContext(const HeConfigRequirement& req)
{
  auto ctx = std::make_shared<Context>();
  ctx->init(req);
  return ctx;
}

inline std::string dataPath(const std::string& name)
{
  return std::string(TILECRYPT_TESTS_SOURCE_DIR) + "/data/classic/" + name;
}

} // namespace classictest
} // namespace tilecrypt

#endif
