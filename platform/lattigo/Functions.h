#ifndef TILECRYPT_PLATFORM_LATTIGO_FUNCTIONS_H
#define TILECRYPT_PLATFORM_LATTIGO_FUNCTIONS_H

// Small helpers shared by the C functions' translation units.

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/lattigo/Lattigo.h"
#include "platform/lattigo/Objects.h"

namespace tilecrypt::lattigo {

template <class T>
std::shared_ptr<T> obj(uint64_t id) {
  return Registry::instance().get<T>(id);
}

template <class T>
uint64_t publish(std::shared_ptr<T> o) {
  return Registry::instance().add(std::move(o));
}

inline void checkSameParams(const ParamsPtr& a, const ParamsPtr& b, const char* what) {
  if (a != b && a->raw != b->raw) throw std::invalid_argument(std::string("lattigo: ") + what + " belongs to other parameters");
}

// Throws std::invalid_argument when the bootstrapping parameters are
// inconsistent (levels, weights, no P moduli, a plan the chain cannot hold).
void checkBootstrapParams(const BootstrapParamsObj& b);

}  // namespace tilecrypt::lattigo

#endif
