// The CKKS half of the HElib stand-in, over the engine's CKKS.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <istream>
#include <limits>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <tuple>

#include "engine/KeyGenerator.h"
#include "engine/Random.h"
#include "engine/Serialization.h"
#include "platform/helib/Helib.h"
#include "platform/helib/HelibInternal.h"

namespace tilecrypt::helib {

using detail::translated;

namespace {

// Bounds of the parameters a CKKS context accepts (a saved context is read
// through the same builder, so a corrupt one cannot demand more).
constexpr long kMinM = 16;
// m is checked against [kMinM, kMaxM] in buildCkksContext before any ring is built; the ring
// degree is m/2, so it never exceeds 2^17 coefficients.
constexpr long kMaxM = long{1} << 18;
// r sets both the bit size of the scaled primes and the base scale 2^r that makeRing hands to
// LevelScales.
constexpr long kMinR = 16;
constexpr long kMaxR = 52;
// makeRing subtracts the bottom prime's bits from the requested bits before dividing the rest into
// levels of r bits each.
constexpr int kFirstPrimeBits = 60;
// Each special prime of key switching has this many bits; makeRing uses enough of them to cover
// the widest digit.
constexpr int kSpecialPrimeBits = 60;
// Limits on the prime count and on coefficients over all primes, checked in makeRing before the
// engine builds any table.
constexpr size_t kMaxPrimes = 64;
constexpr size_t kMaxRingWords = size_t{1} << 22;
// Cap on the automorphism keys readCkks accepts; addCkksRotationKeys makes at most 32 step keys
// for the largest m (slot count 2^16) and addCkksConjugationKey one more, so generated keys stay
// below it.
constexpr uint32_t kMaxGaloisKeys = 128;
// Object type of the frame that holds the automorphism key count; writeCkks writes it and readCkks
// expects it in the same place.
constexpr uint16_t kGaloisCountTag = 0x411;

// v & (v - 1) clears the lowest set bit, so it is zero only for a single bit: 16 is 10000 & 01111
// = 0, while 24 gives 11000 & 10111 = 10000.
bool isPowerOfTwo(long v) { return v > 0 && (v & (v - 1)) == 0; }

// Derives the prime chain from the builder's parameters and creates the engine objects. Example: m
// = 16384, r = 40, c = 3, bits = 300 gives n = 8192, dataBits 240, depth 6, levels 7, dnum 3,
// alpha 3, digitBits 142 and 3 special primes, 10 primes in all.
std::shared_ptr<const CkksRing> makeRing(long m, long r, long c, long bits) {
  const size_t n = static_cast<size_t>(m / 2);
  // At least r, so depth is at least 1: bits = 50 with r = 40 gives dataBits 40 and one scaled
  // prime.
  const long dataBits = std::max<long>(bits - kFirstPrimeBits, r);
  const size_t depth = static_cast<size_t>(dataBits / r);
  // Level 0 is the bottom prime; each scaled prime adds one level.
  const size_t levels = depth + 1;
  // dnum is capped by the level count so every digit holds at least one prime; alpha is the
  // ceiling of levels / dnum, e.g. 7 levels in 3 digits gives 3.
  const size_t dnum = std::min(static_cast<size_t>(c), levels);
  const size_t alpha = (levels + dnum - 1) / dnum;
  // The largest digit holds q_0 and alpha - 1 scaled primes.
  const double digitBits = kFirstPrimeBits + static_cast<double>(alpha - 1) * (r + 1);
  // Each scaled prime counts as r + 1 bits, since it lies near 2^r and may exceed it; the digit's
  // bits are rounded up to whole special primes.
  const size_t special = static_cast<size_t>(std::ceil(digitBits / kSpecialPrimeBits));
  // Both limits are checked before the ring is allocated, so oversized parameters throw without
  // engine work.
  if (levels + special > kMaxPrimes || n * (levels + special) > kMaxRingWords) {
    throw LogicError("CKKS parameters too large: m=" + std::to_string(m) + " bits=" + std::to_string(bits) +
                     " c=" + std::to_string(c));
  }
  // The parameters are stored with the ring so contexts can report and save them.
  auto ring = std::make_shared<CkksRing>();
  ring->m = m;
  ring->r = r;
  ring->bits = bits;
  ring->c = c;
  translated([&] {
    const engine::CkksParams params = engine::createScaledChainParams(
        n, kFirstPrimeBits, static_cast<int>(r), depth, std::vector<int>(special, kSpecialPrimeBits), dnum, 0);
    ring->ctx = engine::CkksContext::create(params);
    // The base scale is exactly 2^r, e.g. 2^40 for r = 40; LevelScales keeps one exact scale per
    // level from it.
    ring->scales = std::make_shared<engine::LevelScales>(ring->ctx, std::ldexp(1.0, static_cast<int>(r)));
    ring->encoder = std::make_shared<engine::CkksEncoder>(ring->ctx);
    ring->evaluator = std::make_shared<engine::Evaluator>(ring->ctx);
  });
  return ring;
}

// Rings are immutable; contexts of the same parameters share one while any
// of them lives, so loading a saved context does not rebuild its tables.
std::shared_ptr<const CkksRing> sharedRing(long m, long r, long c, long bits) {
  // Function-local statics are initialized once even under concurrent first calls; the mutex then
  // guards every use of the map.
  static std::mutex mutex;
  // weak_ptr entries do not keep a ring alive; a ring lives while some Context holds it.
  static std::map<std::tuple<long, long, long, long>, std::weak_ptr<const CkksRing>> rings;
  const auto key = std::make_tuple(m, r, c, bits);
  std::lock_guard<std::mutex> lock(mutex);
  // operator[] inserts an empty weak_ptr for a new key, whose lock() yields null. The lock is held
  // while the ring is built, so two threads never build the same parameters twice.
  if (auto found = rings[key].lock()) return found;
  // If makeRing throws, the empty entry inserted above stays in the map and the next call tries
  // again.
  auto ring = makeRing(m, r, c, bits);
  detail::forgetExpired(rings);
  rings[key] = ring;
  return ring;
}

// Size bound in bytes for a saved ciphertext frame: the most parts times all levels times N
// coefficients at 8 bytes each, plus 256 bytes of slack.
size_t ciphertextBound(const engine::CkksContext& c) {
  return engine::Ciphertext::kMaxSize * c.levelCount() * c.polyDegree() * 8 + 256;
}

// Size bound for public and secret key frames: two polynomials over the key basis at 8 bytes per
// coefficient, plus 256 bytes.
size_t keyPolyBound(const engine::CkksContext& c) { return 2 * c.keyBasisSize() * c.polyDegree() * 8 + 256; }

double gaussian(engine::Prng& prng) {
  // Box-Muller over two uniform doubles in (0, 1].
  const double u1 = (static_cast<double>(prng.nextU64() >> 11) + 1.0) * 0x1.0p-53;
  // u2 lies in [0, 1); it only sets the angle, so 0 is harmless, whereas u1 must stay above 0 for
  // log(u1) to be finite.
  const double u2 = static_cast<double>(prng.nextU64() >> 11) * 0x1.0p-53;
  // One standard normal sample per call from two 64-bit draws; the sine half of the pair is not
  // used.
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

}  // namespace

namespace detail {

// Every CKKS context, new or read back, is checked here first: c in [1, 64] and bits in [1, 65536]
// besides the m and r bounds.
Context* buildCkksContext(long m, long r, long c, long bits) {
  if (!isPowerOfTwo(m) || m < kMinM || m > kMaxM || r < kMinR || r > kMaxR || c < 1 || c > 64 || bits < 1 ||
      bits > (1 << 16)) {
    throw LogicError("invalid CKKS parameters (m a power of two in [" + std::to_string(kMinM) + ", " +
                     std::to_string(kMaxM) + "], r in [" + std::to_string(kMinR) + ", " + std::to_string(kMaxR) +
                     "]): m=" + std::to_string(m) + " r=" + std::to_string(r) + " c=" + std::to_string(c) +
                     " bits=" + std::to_string(bits));
  }
  // The caller owns the Context; the ring it holds may be shared with other contexts of the same
  // parameters.
  return new Context(sharedRing(m, r, c, bits));
}

// All inputs are checked before any product, so a bad input throws with out untouched.
void ckksTotalProduct(Ctxt& out, const std::vector<Ctxt>& v) {
  for (const Ctxt& c : v) {
    if (c.getContext() != out.getContext()) throw LogicError("totalProduct: ciphertexts of different contexts");
    if (c.isEmpty()) throw LogicError("totalProduct: an input is empty");
  }
  // A balanced tree keeps the depth at ceil(log2(size)).
  std::vector<Ctxt> layer(v.begin(), v.end());
  // Each pass multiplies neighbours pairwise: five inputs a..e become [ab, cd, e], then [abcd, e],
  // then [abcde], three passes.
  while (layer.size() > 1) {
    std::vector<Ctxt> next;
    next.reserve((layer.size() + 1) / 2);
    for (size_t i = 0; i + 1 < layer.size(); i += 2) {
      // The left operand is copied first and multiplied in place, so the current layer keeps its
      // values.
      next.push_back(layer[i]);
      next.back().multiplyBy(layer[i + 1]);
    }
    // An odd last element moves up unchanged.
    if (layer.size() % 2 == 1) next.push_back(layer.back());
    layer = std::move(next);
  }
  // out is written only after all products are done on copies of v, so out may be one of v.
  out = layer.front();
}

}  // namespace detail

// ---- EncryptedArrayCx ----

double EncryptedArrayCx::encode(EncodedPtxt& out, const std::vector<cx_double>& values, double, double) const {
  // ckks() throws LogicError for a BGV context.
  const CkksRing& ring = getContext().ckks();
  // Fewer values than slots are allowed; resize below fills the rest with zeros.
  if (values.size() > static_cast<size_t>(size())) throw LogicError("encode: more values than slots");
  for (const cx_double& v : values) {
    if (!std::isfinite(v.real()) || !std::isfinite(v.imag())) throw LogicError("encode: a value is not finite");
  }
  EncodedPtxt e;
  e.context_ = &getContext();
  // Only the slot values are stored; the encoding happens later, at the level and scale of the
  // ciphertext it meets. mag and prec are ignored.
  e.slots_ = values;
  e.slots_.resize(static_cast<size_t>(size()));
  out = std::move(e);
  // CKKSencrypt compares its scaling argument with this top-level scale.
  return ring.scales->scale(ring.ctx->topLevel());
}

void EncryptedArrayCx::rawDecrypt(const Ctxt& ctxt, const SecKey& key, std::vector<cx_double>& out) const {
  // decryptSlots then checks the key, the context again and emptiness.
  if (ctxt.getContext() != getContext()) throw LogicError("decrypt: the ciphertext belongs to another context");
  key.decryptSlots(ctxt, out);
}

void EncryptedArrayCx::decrypt(const Ctxt& ctxt, const SecKey& key, std::vector<cx_double>& out,
                               OptLong prec) const {
  // The bound keeps -prec within ldexp's int exponent and the noise above the smallest normal
  // double.
  if (prec && (*prec < 1 || *prec > 1000)) throw LogicError("decrypt: the precision must lie in [1, 1000]");
  std::vector<cx_double> values;
  rawDecrypt(ctxt, key, values);
  // Without prec, sigma is 8N / scale from errorEstimate; rawDecrypt has already refused an empty
  // ciphertext.
  double sigma = ctxt.errorEstimate();
  if (prec) {
    // Starting at 1 keeps the noise at least 2^-prec: max |v| = 8 with prec 20 gives sigma 2^-17,
    // while all |v| below 1 gives 2^-20.
    double magnitude = 1.0;
    for (const cx_double& v : values) magnitude = std::max(magnitude, std::abs(v));
    sigma = std::ldexp(magnitude, static_cast<int>(-*prec));
  }
  // Independent Gaussians of the same sigma go into the real and the imaginary part of each slot.
  engine::Prng prng;
  for (cx_double& v : values) v += cx_double(sigma * gaussian(prng), sigma * gaussian(prng));
  // out is replaced only after decryption and noise both succeed.
  out = std::move(values);
}

// ---- Ptxt<CKKS> ----

Ptxt<CKKS>::Ptxt(const Context& context) : context_(&context), slots_(static_cast<size_t>(context.getNSlots())) {
  // Called only for its check: a BGV context makes it throw LogicError.
  context.ckks();
}

// setData refuses more values than the context's slots and pads fewer with zeros.
Ptxt<CKKS>::Ptxt(const Context& context, const std::vector<cx_double>& values) : Ptxt(context) { setData(values); }

const Context& Ptxt<CKKS>::getContext() const {
  // A default-constructed plaintext has no context and refuses every operation that needs one.
  if (!context_) throw LogicError("the plaintext has no context");
  return *context_;
}

cx_double& Ptxt<CKKS>::operator[](long i) {
  // Both overloads check the index, so neither reads past the slot vector.
  if (i < 0 || i >= size()) throw LogicError("slot index out of range");
  return slots_[static_cast<size_t>(i)];
}

cx_double Ptxt<CKKS>::operator[](long i) const {
  if (i < 0 || i >= size()) throw LogicError("slot index out of range");
  return slots_[static_cast<size_t>(i)];
}

void Ptxt<CKKS>::setData(const std::vector<cx_double>& values) {
  // Called for its check only; an invalid plaintext throws before any change.
  getContext();
  if (values.size() > slots_.size()) throw LogicError("more values than slots");
  std::vector<cx_double> s(values);
  s.resize(slots_.size());
  slots_ = std::move(s);
}

void Ptxt<CKKS>::setData(const std::vector<double>& values) {
  // Each real value becomes a complex value with zero imaginary part.
  setData(std::vector<cx_double>(values.begin(), values.end()));
}

Ptxt<CKKS>& Ptxt<CKKS>::negate() {
  getContext();
  for (cx_double& v : slots_) v = -v;
  return *this;
}

void Ptxt<CKKS>::encode(EncodedPtxt& out, double mag, OptLong) const {
  const Context& ctx = getContext();
  // The dynamic_cast throws std::bad_cast if the context's array is not an EncryptedArrayCx; the
  // precision argument is not used.
  dynamic_cast<const EncryptedArrayCx&>(ctx.getEA()).encode(out, slots_, mag);
}

void Ptxt<CKKS>::writeToJSON(std::ostream& out) const {
  getContext();
  nlohmann::json j;
  j["scheme"] = "CKKS";
  j["slots"] = nlohmann::json::array();
  // Each slot is written as a [real, imaginary] pair, the form readFromJSON accepts besides a bare
  // number.
  for (const cx_double& v : slots_) j["slots"].push_back({v.real(), v.imag()});
  out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

Ptxt<CKKS> Ptxt<CKKS>::readFromJSON(std::istream& in, const Context& context) {
  nlohmann::json j;
  try {
    // Parse errors become LogicError so callers see one exception type.
    j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw LogicError(std::string("invalid plaintext JSON: ") + e.what());
  }
  // value() returns the empty default when "scheme" is missing, which fails the CKKS test.
  if (!j.is_object() || j.value("scheme", "") != "CKKS" || !j.contains("slots") || !j["slots"].is_array()) {
    throw LogicError("invalid plaintext JSON: expected a CKKS plaintext with slots");
  }
  const nlohmann::json& s = j["slots"];
  // Checked before the plaintext is allocated; fewer slots than the context's leave the rest zero.
  if (s.size() > static_cast<size_t>(context.getNSlots())) {
    throw LogicError("plaintext JSON has " + std::to_string(s.size()) + " slots, the context " +
                     std::to_string(context.getNSlots()));
  }
  Ptxt<CKKS> p(context);
  for (size_t i = 0; i < s.size(); ++i) {
    const nlohmann::json& v = s[i];
    double re = 0, im = 0;
    // A bare number is a real slot; a two-element numeric array is real and imaginary.
    if (v.is_number()) {
      re = v.get<double>();
    } else if (v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number()) {
      re = v[0].get<double>();
      im = v[1].get<double>();
    } else {
      throw LogicError("plaintext JSON slot is not a number or a pair of numbers");
    }
    // Non-finite values are refused here, as EncryptedArrayCx::encode refuses them.
    if (!std::isfinite(re) || !std::isfinite(im)) throw LogicError("plaintext JSON slot is not finite");
    p.slots_[i] = cx_double(re, im);
  }
  return p;
}

bool Ptxt<CKKS>::operator==(const Ptxt& o) const {
  // Two plaintexts without context are equal; one with and one without are not. Otherwise contexts
  // compare by value and slots exactly, with no tolerance.
  if (!context_ || !o.context_) return context_ == o.context_;
  return *context_ == *o.context_ && slots_ == o.slots_;
}

// ---- keys ----

void PubKey::setCkksPublicKey(engine::PublicKey pk) {
  // ckks() throws for a BGV context, and the Encryptor is built before any member changes, so a
  // failure leaves the key as it was.
  const CkksRing& ring = context_->ckks();
  auto enc = std::make_shared<engine::Encryptor>(ring.ctx, pk);
  ckPk_ = std::move(pk);
  ckEncryptor_ = std::move(enc);
}

void PubKey::Encrypt(Ctxt& out, const Ptxt<CKKS>& ptxt) const {
  EncodedPtxt e;
  // Default encoding: the top level and its scale.
  ptxt.encode(e);
  CKKSencrypt(out, e);
}

void PubKey::CKKSencrypt(Ctxt& out, const EncodedPtxt& ptxt, double, double scaling) const {
  const CkksRing& ring = context_->ckks();
  // The checks run in order: scheme, presence of a public key, then that both plaintext and target
  // share this context.
  if (!ckEncryptor_) throw LogicError("the public key is empty (GenSecKey was not called)");
  if (ptxt.getContext() != *context_ || out.getContext() != *context_) {
    throw LogicError("CKKSencrypt: the plaintext or ciphertext belongs to another context");
  }
  const size_t top = ring.ctx->topLevel();
  const double scale = ring.scales->scale(top);
  // -1 skips the check; otherwise a relative tolerance of 1e-9 applies, about 1100 for a scale of
  // 2^40.
  if (scaling != -1 && !(std::abs(scaling - scale) <= 1e-9 * scale)) {
    throw LogicError("CKKSencrypt: the scaling factor is not the one encode gave");
  }
  engine::Plaintext pt;
  engine::Ciphertext ct;
  translated([&] {
    // The stored slot values are encoded at the top level and its exact scale; out changes only
    // after encryption succeeds.
    ring.scales->encode(*ring.encoder, ptxt.slots(), top, pt);
    ckEncryptor_->encrypt(pt, ct);
  });
  out.ckksCiphertext() = std::move(ct);
}

void PubKey::writeCkks(std::ostream& out) const {
  // Frame order: public key, relinearization key, automorphism count, then one key-switching frame
  // per element prefixed by its u32 Galois element. readCkks reads in exactly this order.
  if (ckPk_.empty()) throw LogicError("the public key is empty");
  engine::ByteWriter pk;
  ckPk_.save(pk);
  engine::saveObject(out, engine::ObjectType::PublicKey, pk.data());
  engine::ByteWriter relin;
  ckKeys_->relin.key().save(relin);
  engine::saveObject(out, engine::ObjectType::RelinKeys, relin.data());
  // The element list is taken once so the count written and the frames written agree.
  const std::vector<uint32_t> elements = ckKeys_->galois.elements();
  engine::ByteWriter count;
  count.u32(static_cast<uint32_t>(elements.size()));
  engine::saveObject(out, kGaloisCountTag, count.data());
  for (uint32_t g : elements) {
    engine::ByteWriter w;
    w.u32(g);
    ckKeys_->galois.key(g).save(w);
    engine::saveObject(out, engine::ObjectType::KeySwitchKey, w.data());
  }
}

void PubKey::readCkks(std::istream& in) {
  const CkksRing& ring = context_->ckks();
  const engine::CkksContext& c = *ring.ctx;
  // Each frame is read with a size bound from the context before parsing, and expectEnd refuses
  // trailing bytes.
  const std::vector<uint8_t> pkBody = engine::loadObject(in, engine::ObjectType::PublicKey, keyPolyBound(c));
  engine::ByteReader pr(pkBody);
  engine::PublicKey pk = engine::PublicKey::load(c, pr);
  pr.expectEnd();
  // The 64 extra bytes cover the u32 element prefix of automorphism frames.
  const size_t keyBound = engine::KeySwitchKey::maxBodySize(c) + 64;
  const std::vector<uint8_t> relinBody = engine::loadObject(in, engine::ObjectType::RelinKeys, keyBound);
  engine::ByteReader rr(relinBody);
  engine::RelinKeys relin;
  relin.key() = engine::KeySwitchKey::load(c, rr);
  rr.expectEnd();
  // The body holds one u32; 16 bytes is its bound.
  const std::vector<uint8_t> countBody = engine::loadObject(in, kGaloisCountTag, 16);
  engine::ByteReader cr(countBody);
  const uint32_t count = cr.u32();
  cr.expectEnd();
  // The count is capped before the loop, so a corrupt count cannot drive unbounded reads.
  if (count > kMaxGaloisKeys) throw LogicError("the public key holds too many automorphism keys");
  engine::GaloisKeys galois;
  for (uint32_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> body = engine::loadObject(in, engine::ObjectType::KeySwitchKey, keyBound);
    engine::ByteReader r(body);
    const uint32_t g = r.u32();
    // Valid elements are odd and below 2N, e.g. odd values under 16384 for N = 8192; repeats are
    // refused.
    if (g % 2 == 0 || g >= 2 * c.polyDegree() || galois.has(g)) {
      throw LogicError("the public key holds an invalid automorphism");
    }
    galois.set(g, engine::KeySwitchKey::load(c, r));
    r.expectEnd();
  }
  // Every frame is parsed into locals first; the key's members change only once all frames are
  // valid.
  auto keys = std::make_shared<CkksKeys>();
  keys->relin = std::move(relin);
  keys->galois = std::move(galois);
  // Assigning through ckKeys_ rather than resetting the pointer updates every PubKey copy sharing
  // that CkksKeys object.
  setCkksPublicKey(std::move(pk));
  // Ciphertexts made from this key see the keys it holds.
  *ckKeys_ = std::move(*keys);
}

void SecKey::setCkksSecretKey(engine::SecretKey sk) {
  const CkksRing& ring = context_->ckks();
  // As for the public key, the Decryptor is built before any member changes.
  auto dec = std::make_shared<engine::Decryptor>(ring.ctx, sk);
  ckSk_ = std::move(sk);
  ckDecryptor_ = std::move(dec);
}

void SecKey::addCkksRotationKeys() {
  // GenSecKey must have run first.
  if (ckSk_.empty()) throw LogicError("addSome1DMatrices: the secret key was not generated");
  const CkksRing& ring = context_->ckks();
  std::vector<long> steps;
  // Steps are +-1, +-2, +-4, … below the slot count: 8 slots give +-1, +-2, +-4.
  for (long s = 1; s < static_cast<long>(ring.ctx->slotCount()); s *= 2) {
    steps.push_back(s);
    steps.push_back(-s);
  }
  engine::GaloisKeys keys = engine::KeyGenerator(ring.ctx, ckSk_).createGaloisKeysForSteps(steps, false);
  // The new keys go into the shared key set, so ciphertexts already made from this key can use
  // them at once.
  for (uint32_t g : keys.elements()) ckKeys_->galois.set(g, keys.key(g));
}

void SecKey::addCkksConjugationKey() {
  if (ckSk_.empty()) throw LogicError("addFrbMatrices: the secret key was not generated");
  const CkksRing& ring = context_->ckks();
  // One key for the context's conjugation element serves complexConj.
  const uint32_t g = ring.ctx->conjugationElement();
  engine::GaloisKeys keys = engine::KeyGenerator(ring.ctx, ckSk_).createGaloisKeys({g});
  ckKeys_->galois.set(g, keys.key(g));
}

void SecKey::writeCkksSecret(std::ostream& out) const {
  // A single SecretKey frame; readCkksSecret bounds it by keyPolyBound.
  if (ckSk_.empty()) throw LogicError("the secret key was not generated");
  engine::ByteWriter w;
  ckSk_.save(w);
  engine::saveObject(out, engine::ObjectType::SecretKey, w.data());
}

void SecKey::readCkksSecret(std::istream& in) {
  const engine::CkksContext& c = *context_->ckks().ctx;
  // Bounded read; the body must parse exactly, with no trailing bytes.
  const std::vector<uint8_t> body = engine::loadObject(in, engine::ObjectType::SecretKey, keyPolyBound(c));
  engine::ByteReader r(body);
  engine::SecretKey sk = engine::SecretKey::load(c, r);
  r.expectEnd();
  setCkksSecretKey(std::move(sk));
}

void SecKey::decryptSlots(const Ctxt& ctxt, std::vector<cx_double>& out) const {
  const CkksRing& ring = context_->ckks();
  // Checks secret key, context and emptiness before any engine call.
  if (!ckDecryptor_) throw LogicError("Decrypt: the secret key was not generated");
  if (ctxt.getContext() != *context_) throw LogicError("Decrypt: the ciphertext belongs to another context");
  if (ctxt.isEmpty()) throw LogicError("Decrypt: the ciphertext is empty");
  engine::Plaintext pt;
  std::vector<cx_double> values;
  translated([&] {
    ckDecryptor_->decrypt(ctxt.ckksCiphertext(), pt);
    ring.encoder->decode(pt, values);
  });
  // The decoded values are resized to the slot count, padded with zeros if short; out changes only
  // on success.
  values.resize(ring.ctx->slotCount());
  out = std::move(values);
}

void SecKey::Decrypt(Ptxt<CKKS>& out, const Ctxt& ctxt) const {
  std::vector<cx_double> values;
  decryptSlots(ctxt, values);
  // The Ptxt constructor's setData takes the slot-count vector as is.
  out = Ptxt<CKKS>(*context_, values);
}

// ---- Ctxt (CKKS) ----

namespace {

// A copy of c with two parts.
engine::Ciphertext relinearized(const CkksRing& ring, const PubKey& key, const engine::Ciphertext& c) {
  // Only a three-part ciphertext, e.g. from multLowLvl, is relinearized; a two-part one comes back
  // as an unchanged copy.
  engine::Ciphertext r = c;
  if (r.size() == 3) ring.evaluator->relinearize(r, key.ckksKeys().relin);
  return r;
}

void requireProductRoom(size_t level, const char* what) {
  // Every product here is rescaled, dropping one prime; at level 0 only the bottom prime is left.
  if (level == 0) throw LogicError(std::string(what) + ": no modulus is left for another product");
}

}  // namespace

double Ctxt::errorEstimate() const {
  requireNonEmpty("errorEstimate");
  // Example: N = 8192 and scale 2^40 give 65536 / 2^40 = 2^-24, about 6e-8.
  const double n = static_cast<double>(getContext().ckks().ctx->polyDegree());
  // Encryption and rescaling leave an error of a few times N in the
  // coefficients' units, which is divided by the scale in the slots.
  return 8.0 * n / ck_.scale();
}

void Ctxt::ckksAdd(const Ctxt& other, bool negative) {
  const CkksRing& ring = getContext().ckks();
  // Adding into an empty ciphertext takes a copy of the other operand, negated for subtraction, so
  // sums can start empty.
  if (ck_.empty()) {
    engine::Ciphertext c = other.ck_;
    if (negative) ring.evaluator->negate(c);
    ck_ = std::move(c);
    return;
  }
  // Exact equality of level and scale selects the fast path; otherwise copies are aligned and ck_
  // is replaced only at the end.
  if (ck_.level() == other.ck_.level() && ck_.scale() == other.ck_.scale()) {
    // Aligned already: in place (the engine changes nothing when it refuses).
    translated([&] {
      if (negative) {
        ring.evaluator->sub(ck_, other.ck_);
      } else {
        ring.evaluator->add(ck_, other.ck_);
      }
    });
    return;
  }
  engine::Ciphertext a = ck_, b = other.ck_;
  translated([&] {
    ring.scales->alignForAdd(*ring.evaluator, a, b);
    if (negative) {
      ring.evaluator->sub(a, b);
    } else {
      ring.evaluator->add(a, b);
    }
  });
  ck_ = std::move(a);
}

void Ctxt::ckksMultiply(const Ctxt& other, bool relinearize) {
  const CkksRing& ring = getContext().ckks();
  // The fast path needs two parts each, equal levels and both scales exactly the level's scale.
  const size_t level = ck_.level();
  if (ck_.size() == 2 && other.ck_.size() == 2 && other.ck_.level() == level &&
      ring.scales->isLevelScale(ck_.scale(), level) && ring.scales->isLevelScale(other.ck_.scale(), level)) {
    // Aligned already: in place (the engine checks before it changes anything).
    requireProductRoom(level, relinearize ? "multiplyBy" : "multLowLvl");
    // Squaring is used when other is this, so multiply never sees one ciphertext as both operands.
    // Without relinearization (multLowLvl) the three-part product is not rescaled yet.
    translated([&] {
      if (&other == this) {
        ring.evaluator->square(ck_);
      } else {
        ring.evaluator->multiply(ck_, other.ck_);
      }
      if (relinearize) {
        ring.evaluator->relinearize(ck_, key_->ckksKeys().relin);
        ring.evaluator->rescale(ck_);
      }
    });
    return;
  }
  // Slow path: relinearized copies are aligned first, and the room check uses the aligned level,
  // which may be lower than either input's.
  engine::Ciphertext a = relinearized(ring, *key_, ck_);
  engine::Ciphertext b = relinearized(ring, *key_, other.ck_);
  translated([&] { ring.scales->alignForMultiply(*ring.evaluator, a, b); });
  requireProductRoom(a.level(), relinearize ? "multiplyBy" : "multLowLvl");
  translated([&] {
    ring.evaluator->multiply(a, b);
    if (relinearize) {
      ring.evaluator->relinearize(a, key_->ckksKeys().relin);
      ring.evaluator->rescale(a);
    }
  });
  ck_ = std::move(a);
}

void Ctxt::ckksReLinearize() {
  const CkksRing& ring = getContext().ckks();
  engine::Ciphertext a = relinearized(ring, *key_, ck_);
  translated([&] {
    // A product left by multLowLvl still awaits its rescale; doing it here gives the same result
    // as multiplyBy.
    if (ring.scales->hasPendingRescale(a)) ring.evaluator->rescale(a);
  });
  ck_ = std::move(a);
}

void Ctxt::ckksMultByConstant(const EncodedPtxt& p) {
  const CkksRing& ring = getContext().ckks();
  engine::Ciphertext a;
  // The operand is relinearized and passed through settled before its level is checked; the
  // constant is encoded at its scale and level, and the rescale uses one level.
  translated([&] { a = ring.scales->settled(*ring.evaluator, relinearized(ring, *key_, ck_)); });
  requireProductRoom(a.level(), "multByConstant");
  translated([&] {
    engine::Plaintext pt;
    ring.encoder->encode(p.slots(), a.scale(), a.level(), pt);
    ring.evaluator->multiplyPlain(a, pt);
    ring.evaluator->rescale(a);
  });
  ck_ = std::move(a);
}

void Ctxt::ckksAddConstant(const EncodedPtxt& p, bool negative) {
  const CkksRing& ring = getContext().ckks();
  engine::Ciphertext a;
  translated([&] {
    // The constant is encoded at the ciphertext's own scale and level, so addition needs no
    // rescale and uses no level.
    a = ring.scales->settled(*ring.evaluator, ck_);
    engine::Plaintext pt;
    ring.encoder->encode(p.slots(), a.scale(), a.level(), pt);
    if (negative) {
      ring.evaluator->subPlain(a, pt);
    } else {
      ring.evaluator->addPlain(a, pt);
    }
  });
  ck_ = std::move(a);
}

void Ctxt::multByConstant(const Ptxt<CKKS>& p) {
  EncodedPtxt e;
  // Default encoding, then the EncodedPtxt overload.
  p.encode(e);
  multByConstant(e);
}

void Ctxt::addConstant(const Ptxt<CKKS>& p, bool negative) {
  EncodedPtxt e;
  // Default encoding, then the EncodedPtxt overload with the same sign.
  p.encode(e);
  addConstant(e, negative);
}

void Ctxt::multByConstant(double c) {
  requireNonEmpty("multByConstant");
  const CkksRing& ring = getContext().ckks();
  // A non-finite constant throws before any copy is made.
  if (!std::isfinite(c)) throw LogicError("multByConstant: the constant is not finite");
  engine::Ciphertext a;
  translated([&] { a = ring.scales->settled(*ring.evaluator, relinearized(ring, *key_, ck_)); });
  requireProductRoom(a.level(), "multByConstant");
  translated([&] {
    // The scalar is scaled by the level's scale and then rescaled, using one level like a
    // plaintext product.
    ring.evaluator->multiplyScalar(a, c, ring.scales->scale(a.level()));
    ring.evaluator->rescale(a);
  });
  ck_ = std::move(a);
}

void Ctxt::addConstant(double c) {
  requireNonEmpty("addConstant");
  const CkksRing& ring = getContext().ckks();
  if (!std::isfinite(c)) throw LogicError("addConstant: the constant is not finite");
  engine::Ciphertext a;
  translated([&] {
    a = ring.scales->settled(*ring.evaluator, ck_);
    // The scalar is added at the ciphertext's scale; no level is used.
    ring.evaluator->addScalar(a, c);
  });
  ck_ = std::move(a);
}

void Ctxt::ckksMultByInteger(long c) {
  const CkksRing& ring = getContext().ckks();
  engine::Ciphertext a = ck_;
  // An integer product needs no rescale, so level and scale stay; ck_ changes only if the engine
  // succeeds.
  translated([&] { ring.evaluator->multiplyInteger(a, c); });
  ck_ = std::move(a);
}

// Square and multiply over the bits of e: e = 5 (binary 101) sets acc = x, squares base to x^2 and
// x^4, then multiplies acc by x^4, three products in all. With e <= 0 the loop does not run and
// the empty acc is assigned.
void Ctxt::ckksPower(long e) {
  Ctxt base = *this;
  Ctxt acc(*key_);
  bool started = false;
  while (e > 0) {
    if (e & 1) {
      if (started) {
        acc.multiplyBy(base);
      } else {
        acc = base;
        started = true;
      }
    }
    e >>= 1;
    // base is squared only while bits remain, so no unused square is spent.
    if (e > 0) base.multiplyBy(base);
  }
  *this = acc;
}

void Ctxt::ckksRotate(long k) {
  const CkksRing& ring = getContext().ckks();
  const long slots = static_cast<long>(ring.ctx->slotCount());
  // k is brought into [0, slots): k = -3 with 8 slots gives 5.
  const long steps = ((k % slots) + slots) % slots;
  if (steps == 0) return;
  // HElib's rotation by k moves slot i to slot i + k: a right rotation.
  const long left = steps > slots / 2 ? slots - steps : -steps;
  // left is the engine's step: a right move by steps equals -steps, or slots - steps when that is
  // smaller, e.g. 8 slots and steps 5 give left 3, steps 2 give -2. A two-part ciphertext rotates
  // in place; a three-part one is first relinearized into a copy.
  if (ck_.size() == 2) {
    // In place: the engine checks the keys before it changes anything.
    translated([&] { ring.evaluator->rotate(ck_, left, key_->ckksKeys().galois); });
    return;
  }
  engine::Ciphertext a = relinearized(ring, *key_, ck_);
  translated([&] { ring.evaluator->rotate(a, left, key_->ckksKeys().galois); });
  ck_ = std::move(a);
}

void Ctxt::complexConj() {
  requireNonEmpty("complexConj");
  const CkksRing& ring = getContext().ckks();
  // The key is checked up front so a missing addFrbMatrices gives this message.
  if (!key_->ckksKeys().galois.has(ring.ctx->conjugationElement())) {
    throw LogicError("complexConj: the public key has no conjugation key (addFrbMatrices)");
  }
  // Conjugation runs on a relinearized copy; ck_ changes only on success.
  engine::Ciphertext a = relinearized(ring, *key_, ck_);
  translated([&] { ring.evaluator->conjugate(a, key_->ckksKeys().galois); });
  ck_ = std::move(a);
}

void Ctxt::writeCkks(std::ostream& out) const {
  engine::ByteWriter w;
  ck_.save(w);
  // One Ciphertext frame; readCkks bounds it by ciphertextBound.
  engine::saveObject(out, engine::ObjectType::Ciphertext, w.data());
}

void Ctxt::readCkks(std::istream& in) {
  const engine::CkksContext& c = *getContext().ckks().ctx;
  // The frame is bounded by ciphertextBound, loaded against this context into a local and assigned
  // only after a complete parse with no trailing bytes.
  const std::vector<uint8_t> body = engine::loadObject(in, engine::ObjectType::Ciphertext, ciphertextBound(c));
  engine::ByteReader r(body);
  engine::Ciphertext ct = engine::Ciphertext::load(c, r);
  r.expectEnd();
  ck_ = std::move(ct);
}

}  // namespace tilecrypt::helib
