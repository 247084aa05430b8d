/*
 * Holds and validates the scheme, degree, coefficient modulus and special-prime count, and
 * serializes them as one tagged object. Save writes the scheme, the degree, the modulus count,
 * each modulus value and, when it is not 1, the special count. Load parses that layout, rebuilds
 * the object through the setters and assigns the result only once everything has been read.
 */
#include "platform/seal/EncryptionParameters.h"

#include <istream>
#include <stdexcept>

namespace tilecrypt::seal {

EncryptionParameters::EncryptionParameters(scheme_type scheme) : scheme_(scheme) {
  if (scheme != scheme_type::none && scheme != scheme_type::bfv && scheme != scheme_type::ckks) {
    throw std::invalid_argument("unsupported scheme");
  }
}

void EncryptionParameters::set_poly_modulus_degree(size_t poly_modulus_degree) {
  // The none scheme accepts only a zero degree, so clearing it stays possible.
  if (scheme_ == scheme_type::none && poly_modulus_degree) {
    throw std::logic_error("poly_modulus_degree is not supported for this scheme");
  }
  polyModulusDegree_ = poly_modulus_degree;
}

void EncryptionParameters::set_coeff_modulus(const std::vector<Modulus>& coeff_modulus) {
  if (scheme_ == scheme_type::none && !coeff_modulus.empty()) {
    throw std::logic_error("coeff_modulus is not supported for this scheme");
  }
  if (coeff_modulus.size() > kMaxCoeffModulusCount) throw std::invalid_argument("coeff_modulus is invalid");
  coeffModulus_ = coeff_modulus;
}

void EncryptionParameters::set_special_modulus_count(size_t count) {
  // Accepts 1 to kMaxCoeffModulusCount.
  if (count == 0 || count > kMaxCoeffModulusCount) throw std::invalid_argument("special modulus count is invalid");
  specialCount_ = count;
}

bool EncryptionParameters::operator==(const EncryptionParameters& o) const {
  return scheme_ == o.scheme_ && polyModulusDegree_ == o.polyModulusDegree_ && coeffModulus_ == o.coeffModulus_ &&
         specialCount_ == o.specialCount_;
}

std::streamoff EncryptionParameters::save(std::ostream& out, compr_mode_type mode) const {
  engine::ByteWriter w;
  w.u8(static_cast<uint8_t>(scheme_));
  w.u64(polyModulusDegree_);
  w.u64(coeffModulus_.size());
  for (const Modulus& m : coeffModulus_) w.u64(m.value());
  if (specialCount_ != 1) w.u64(specialCount_);
  return detail::writeBytes(
      out, engine::encodeObject(detail::kEncryptionParametersTag, w.data(), detail::toEngineCompression(mode)));
}

std::streamoff EncryptionParameters::load(std::istream& in) {
  const std::streampos start = in.tellg();
  // The body limit covers one scheme byte, the degree and count words, up to 64 modulus words and
  // one optional special-count word.
  std::vector<uint8_t> body =
      engine::loadObject(in, detail::kEncryptionParametersTag, 1 + 8 + 8 + 8 * kMaxCoeffModulusCount + 8);
  engine::ByteReader r(body);
  const uint8_t scheme = r.u8();
  if (scheme > static_cast<uint8_t>(scheme_type::ckks)) throw std::logic_error("unsupported scheme");
  const uint64_t degree = r.u64();
  if (degree > kMaxPolyModulusDegree) throw std::logic_error("poly_modulus_degree is invalid");
  const size_t count = r.count(kMaxCoeffModulusCount, 8);
  std::vector<Modulus> moduli;
  for (size_t i = 0; i < count; ++i) {
    uint64_t v = r.u64();
    try {
      // The Modulus constructor rejects 1 and over-wide values; that is reported as
      // std::logic_error, like other format errors.
      moduli.emplace_back(v);
    } catch (const std::invalid_argument&) {
      throw std::logic_error("coeff_modulus is invalid");
    }
  }
  uint64_t special = 1;
  // A trailing word means a special count was saved; since save omits 1, a stored value below 2 or
  // above the modulus count is rejected.
  if (r.remaining() > 0) {
    special = r.u64();
    if (special < 2 || special > count) throw std::logic_error("special modulus count is invalid");
  }
  r.expectEnd();
  EncryptionParameters loaded(static_cast<scheme_type>(scheme));
  loaded.specialCount_ = static_cast<size_t>(special);
  // Going through the setters applies their scheme rules; for example, a none scheme with a
  // nonzero degree throws here.
  loaded.set_poly_modulus_degree(degree);
  loaded.set_coeff_modulus(moduli);
  // The random generator is not serialized, so the current one is kept.
  loaded.randomGenerator_ = randomGenerator_;
  *this = loaded;
  const std::streampos end = in.tellg();
  // Returns 0 when the stream cannot report positions.
  return (start == std::streampos(-1) || end == std::streampos(-1)) ? 0 : static_cast<std::streamoff>(end - start);
}

}  // namespace tilecrypt::seal
