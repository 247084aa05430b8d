/*
 * Encodes real or complex values into CKKS plaintexts at the engine level of a parameter set, and
 * decodes them back after checking the inputs. The constructor goes through ckksEngine, which
 * rejects contexts whose parameters are unset or not CKKS. Scaled encodes check the pool and scale
 * in checkTarget, which also yields the level. Decodes check the plaintext with checkPlain before
 * the engine decodes it.
 */
#include "platform/seal/CKKSEncoder.h"

#include <cmath>
#include <stdexcept>

namespace tilecrypt::seal {

namespace {

// This runs in the constructor's initializer list, so a non-CKKS context throws before encoder_ is
// built.
const engine::ContextPtr& ckksEngine(const SEALContext& context) {
  require_parameters_set(context);
  if (context.key_context_data()->parms().scheme() != scheme_type::ckks) {
    throw std::invalid_argument("unsupported scheme");
  }
  return context.engine();
}

}  // namespace

CKKSEncoder::CKKSEncoder(const SEALContext& context) : context_(context), encoder_(ckksEngine(context)) {}

size_t CKKSEncoder::checkTarget(const parms_id_type& parms_id, double scale, const MemoryPoolHandle& pool) const {
  if (!pool) throw std::invalid_argument("pool is uninitialized");
  const size_t level = context_.engine_level(parms_id);
  const int bound = context_.get_context_data(parms_id)->total_coeff_modulus_bit_count();
  // The scale's bit count must stay below the total coefficient modulus bits. With a 200-bit
  // modulus, a scale of 2^60 (61 bits) passes and 2^199 (200 bits) fails. NaN, infinity, zero and
  // negative scales are rejected.
  if (!(scale > 0) || !std::isfinite(scale) || static_cast<int>(std::log2(scale)) + 1 >= bound) {
    throw std::invalid_argument("scale out of bounds");
  }
  return level;
}

void CKKSEncoder::checkPlain(const Plaintext& plain) const {
  if (!plain.is_ntt_form()) throw std::invalid_argument("plain is not in NTT form");
  // Any engine validity failure is rethrown with one fixed message, and the engine's own message
  // is dropped.
  try {
    plain.engine().checkValid(context_.engine_context());
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("plain is not valid for encryption parameters");
  }
}

void CKKSEncoder::encode(const std::vector<double>& values, const parms_id_type& parms_id, double scale,
                         Plaintext& destination, MemoryPoolHandle pool) const {
  // Fewer values than slots are accepted; only more values than slots are rejected.
  if (values.size() > slot_count()) throw std::invalid_argument("values has invalid size");
  const size_t level = checkTarget(parms_id, scale, pool);
  encoder_.encode(values, scale, level, destination.engine());
}

void CKKSEncoder::encode(const std::vector<std::complex<double>>& values, const parms_id_type& parms_id,
                         double scale, Plaintext& destination, MemoryPoolHandle pool) const {
  if (values.size() > slot_count()) throw std::invalid_argument("values has invalid size");
  const size_t level = checkTarget(parms_id, scale, pool);
  encoder_.encode(values, scale, level, destination.engine());
}

void CKKSEncoder::encode(double value, const parms_id_type& parms_id, double scale, Plaintext& destination,
                         MemoryPoolHandle pool) const {
  const size_t level = checkTarget(parms_id, scale, pool);
  encoder_.encode(value, scale, level, destination.engine());
}

void CKKSEncoder::encode(std::complex<double> value, const parms_id_type& parms_id, double scale,
                         Plaintext& destination, MemoryPoolHandle pool) const {
  const size_t level = checkTarget(parms_id, scale, pool);
  encoder_.encode(value, scale, level, destination.engine());
}

// The integer encode uses scale 1.0 and skips checkTarget, so neither the pool nor the scale bound
// is checked.
void CKKSEncoder::encode(int64_t value, const parms_id_type& parms_id, Plaintext& destination) const {
  const size_t level = context_.engine_level(parms_id);
  encoder_.encode(static_cast<double>(value), 1.0, level, destination.engine());
}

void CKKSEncoder::decode(const Plaintext& plain, std::vector<double>& destination, MemoryPoolHandle pool) const {
  if (!pool) throw std::invalid_argument("pool is uninitialized");
  checkPlain(plain);
  encoder_.decode(plain.engine(), destination);
}

void CKKSEncoder::decode(const Plaintext& plain, std::vector<std::complex<double>>& destination,
                         MemoryPoolHandle pool) const {
  if (!pool) throw std::invalid_argument("pool is uninitialized");
  checkPlain(plain);
  encoder_.decode(plain.engine(), destination);
}

}  // namespace tilecrypt::seal
