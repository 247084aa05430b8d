#ifndef SRC_AI_NN_NESTEDFAILURE_H
#define SRC_AI_NN_NESTEDFAILURE_H

#include <exception>
#include <stdexcept>
#include <string>

namespace tilecrypt {

/// Runs body. A standard exception it throws becomes a runtime_error
/// "<prefix>: <what>" with the caught exception nested inside; anything else
/// becomes "<prefix>: unknown exception".
template<typename F>
void runWithNestedFailure(const std::string& prefix, F&& body)
{
  try {
    body();
  } catch (const std::exception& e) {
    std::throw_with_nested(std::runtime_error(prefix + ": " + e.what()));
  } catch (...) {
    throw std::runtime_error(prefix + ": unknown exception");
  }
}

} // namespace tilecrypt

#endif
