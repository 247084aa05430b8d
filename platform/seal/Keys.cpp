/*
 * Serializes the key objects through their engine byte forms and the shared framing helpers.
 * Saving converts the engine key to bytes under the chosen compression and writes them. Loading
 * reads one frame of the expected object type, with a body bound derived from the context. It then
 * decodes the frame against that context and assigns the key only after decoding succeeds, so a
 * failed load leaves the key as it was. Each load returns the bytes consumed, measured with tellg.
 */
#include "platform/seal/Keys.h"

#include <istream>
#include <stdexcept>

#include "engine/Random.h"

namespace tilecrypt::seal {

namespace {

// Returns 0 when either position is -1, which is what tellg gives on a failed stream or one
// without positions. Example: start 100 and end 356 give 256.
std::streamoff distance(std::istream& in, std::streampos start) {
  const std::streampos end = in.tellg();
  return (start == std::streampos(-1) || end == std::streampos(-1)) ? 0 : static_cast<std::streamoff>(end - start);
}

// One polynomial over the key basis at 8 bytes per residue; for example, 3 key primes at degree
// 8192 give 196608 bytes.
size_t keyPolyBytes(const engine::CkksContext& ec) { return ec.keyBasisSize() * ec.polyDegree() * 8; }

// Reads one frame and decodes it with fromBytes; a decoding failure becomes
// std::logic_error "<name> data is invalid". Stream and framing errors pass.
template <class Key, class FromBytes>
Key loadKey(std::istream& in, engine::ObjectType type, size_t maxBody, const char* name, FromBytes fromBytes,
            bool wipe = false) {
  // Stream and framing errors from readFrame propagate unchanged; only decoding failures are
  // translated below.
  std::vector<uint8_t> frame = detail::readFrame(in, type, maxBody);
  Key key;
  // Any std::exception from the decoder becomes the logic_error; exceptions of other types pass
  // through untranslated.
  try {
    key = fromBytes(frame);
  } catch (const std::exception&) {
    // With wipe set, the raw frame is zeroed on both the failure and the success path.
    if (wipe) engine::secureZero(frame.data(), frame.size());
    throw std::logic_error(std::string(name) + " data is invalid");
  }
  if (wipe) engine::secureZero(frame.data(), frame.size());
  return key;
}

}  // namespace

std::streamoff SecretKey::save(std::ostream& out, compr_mode_type mode) const {
  // These bytes contain the secret, so they are zeroed whether or not the write throws.
  std::vector<uint8_t> bytes = sk_.toBytes(detail::toEngineCompression(mode));
  std::streamoff n = 0;
  try {
    n = detail::writeBytes(out, bytes);
  } catch (...) {
    engine::secureZero(bytes.data(), bytes.size());
    throw;
  }
  engine::secureZero(bytes.data(), bytes.size());
  return n;
}

std::streamoff SecretKey::load(const SEALContext& context, std::istream& in) {
  const engine::CkksContext& ec = context.engine_context();
  const std::streampos start = in.tellg();
  // The bound is one key-basis polynomial plus 64 bytes, and wipe is set because the frame holds
  // the secret.
  sk_ = loadKey<engine::SecretKey>(
      in, engine::ObjectType::SecretKey, keyPolyBytes(ec) + 64, "SecretKey",
      [&](const std::vector<uint8_t>& f) { return engine::SecretKey::fromBytes(ec, f.data(), f.size()); }, true);
  return distance(in, start);
}

std::streamoff PublicKey::save(std::ostream& out, compr_mode_type mode) const {
  return detail::writeBytes(out, pk_.toBytes(detail::toEngineCompression(mode)));
}

std::streamoff PublicKey::load(const SEALContext& context, std::istream& in) {
  const engine::CkksContext& ec = context.engine_context();
  const std::streampos start = in.tellg();
  pk_ = loadKey<engine::PublicKey>(
      in, engine::ObjectType::PublicKey, engine::PublicKey::maxBodySize(ec), "PublicKey",
      [&](const std::vector<uint8_t>& f) { return engine::PublicKey::fromBytes(ec, f.data(), f.size()); });
  return distance(in, start);
}

std::streamoff RelinKeys::save(std::ostream& out, compr_mode_type mode) const {
  return detail::writeBytes(out, rk_.toBytes(detail::toEngineCompression(mode)));
}

std::streamoff RelinKeys::load(const SEALContext& context, std::istream& in) {
  const engine::CkksContext& ec = context.engine_context();
  const std::streampos start = in.tellg();
  rk_ = loadKey<engine::RelinKeys>(
      in, engine::ObjectType::RelinKeys, engine::KeySwitchKey::maxBodySize(ec), "RelinKeys",
      [&](const std::vector<uint8_t>& f) { return engine::RelinKeys::fromBytes(ec, f.data(), f.size()); });
  return distance(in, start);
}

std::streamoff GaloisKeys::save(std::ostream& out, compr_mode_type mode) const {
  return detail::writeBytes(out, gk_.toBytes(detail::toEngineCompression(mode)));
}

std::streamoff GaloisKeys::load(const SEALContext& context, std::istream& in) {
  const engine::CkksContext& ec = context.engine_context();
  const std::streampos start = in.tellg();
  // The bound allows polyDegree key-switching keys plus 16 bytes. That covers one key for each odd
  // Galois element below twice the degree.
  gk_ = loadKey<engine::GaloisKeys>(
      in, engine::ObjectType::GaloisKeys, ec.polyDegree() * engine::KeySwitchKey::maxBodySize(ec) + 16,
      "GaloisKeys",
      [&](const std::vector<uint8_t>& f) { return engine::GaloisKeys::fromBytes(ec, f.data(), f.size()); });
  return distance(in, start);
}

std::streamoff EncapsulationKeys::save(std::ostream& out, compr_mode_type mode) const {
  return detail::writeBytes(out, keys_.toBytes(detail::toEngineCompression(mode)));
}

std::streamoff EncapsulationKeys::load(const SEALContext& context, std::istream& in) {
  const engine::CkksContext& ec = context.engine_context();
  // Encapsulation keys are decoded against both the full context and the modulus raiser's low
  // context, and both contexts enter the size bound.
  const engine::CkksContext& low = *context.modulus_raiser().lowContext();
  const std::streampos start = in.tellg();
  keys_ = loadKey<engine::EncapsulationKeys>(
      in, engine::ObjectType::EncapsulationKeys, engine::EncapsulationKeys::maxBodySize(ec, low),
      "EncapsulationKeys",
      [&](const std::vector<uint8_t>& f) { return engine::EncapsulationKeys::fromBytes(ec, low, f.data(), f.size()); });
  return distance(in, start);
}

}  // namespace tilecrypt::seal
