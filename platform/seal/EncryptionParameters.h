#ifndef TILECRYPT_PLATFORM_SEAL_ENCRYPTIONPARAMETERS_H
#define TILECRYPT_PLATFORM_SEAL_ENCRYPTIONPARAMETERS_H

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <vector>

#include "platform/seal/Common.h"
#include "platform/seal/Random.h"
#include "platform/seal/Serialization.h"

namespace tilecrypt::seal {

// The scheme, polynomial degree, coefficient modulus and the source of
// randomness of an instance. The last prime of the coefficient modulus is
// the special prime of key switching; the others form the chain of levels.
//
// Extension (not part of SEAL 3.6): set_special_modulus_count(k) makes the
// last k primes special (hybrid key switching with digits of several
// primes, for much smaller keys). The count is saved only when it is not 1,
// so parameters with one special prime keep their bytes.
class EncryptionParameters {
 public:
  static constexpr size_t kMaxCoeffModulusCount = 64;
  static constexpr size_t kMaxPolyModulusDegree = size_t{1} << 17;

  EncryptionParameters(scheme_type scheme = scheme_type::none);

  void set_poly_modulus_degree(size_t poly_modulus_degree);
  void set_coeff_modulus(const std::vector<Modulus>& coeff_modulus);
  // Extension: the number of special primes at the end of the coefficient
  // modulus (1 by default; std::invalid_argument for 0).
  void set_special_modulus_count(size_t count);
  size_t special_modulus_count() const { return specialCount_; }
  void set_random_generator(std::shared_ptr<UniformRandomGeneratorFactory> random_generator) {
    randomGenerator_ = std::move(random_generator);
  }

  scheme_type scheme() const { return scheme_; }
  size_t poly_modulus_degree() const { return polyModulusDegree_; }
  const std::vector<Modulus>& coeff_modulus() const { return coeffModulus_; }
  std::shared_ptr<UniformRandomGeneratorFactory> random_generator() const { return randomGenerator_; }

  // Scheme, degree, moduli and special count (the random generator is not compared).
  bool operator==(const EncryptionParameters& o) const;
  bool operator!=(const EncryptionParameters& o) const { return !(*this == o); }

  // Writes the scheme, degree and moduli; returns the bytes written.
  std::streamoff save(std::ostream& out, compr_mode_type mode = Serialization::compr_mode_default) const;
  // Reads what save wrote; bounds every count. Returns the bytes read.
  std::streamoff load(std::istream& in);

 private:
  scheme_type scheme_ = scheme_type::none;
  size_t polyModulusDegree_ = 0;
  std::vector<Modulus> coeffModulus_;
  size_t specialCount_ = 1;
  std::shared_ptr<UniformRandomGeneratorFactory> randomGenerator_;
};

}  // namespace tilecrypt::seal

#endif
