/*
 * Validates, serializes and manages key objects over a context's key basis or top level. Every
 * load reads the parameter id first and rejects a mismatch before sizing any polynomial, then
 * reads rows through readRows, which checks each coefficient against its prime and marks the row
 * as NTT form. Public and key switching keys write the seed of their uniform part in place of
 * those polynomials when they have one, and load expands it again with the same sampler used at
 * generation. A KeySwitchKey can drop its uniform parts and keep only the seed, regenerating them
 * on demand. SecretKey zeroes its polynomial before assignment replaces it and on destruction.
 */
#include "engine/Keys.h"

#include <stdexcept>
#include <string>

#include "engine/PolyOps.h"

namespace tilecrypt::engine {

namespace {

void writeId(ByteWriter& w, const ParmsId& id) {
  for (uint64_t v : id) w.u64(v);
}

ParmsId readId(ByteReader& r) {
  ParmsId id;
  for (auto& v : id) v = r.u64();
  return id;
}

// p must already have its final shape: the word count read comes from p itself, not from the
// stream.
void readRows(ByteReader& r, RnsPoly& p, const CkksContext& ctx, const std::vector<size_t>& primes) {
  r.array(p.data(), p.wordCount());
  polyops::checkReduced(ctx, p, primes);
  p.setNtt(true);
}

// Words in one polynomial spanning all key-basis primes, the largest a single key part can be.
size_t keyPolyWords(const CkksContext& ctx) { return ctx.keyBasisSize() * ctx.polyDegree(); }

}  // namespace

// ---- SecretKey ----

void SecretKey::wipe() {
  // An empty key has no buffer, so there is nothing to zero.
  if (poly_.wordCount()) secureZero(poly_.data(), poly_.wordCount() * sizeof(uint64_t));
}

SecretKey::~SecretKey() { wipe(); }

SecretKey& SecretKey::operator=(const SecretKey& other) {
  // Without the self check, wipe() would zero the very data about to be copied back.
  if (this != &other) {
    wipe();
    poly_ = other.poly_;
    parmsId_ = other.parmsId_;
  }
  return *this;
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Same guard as copy assignment: a self move would otherwise wipe the key and keep nothing.
  if (this != &other) {
    wipe();
    poly_ = std::move(other.poly_);
    parmsId_ = other.parmsId_;
  }
  return *this;
}

void SecretKey::checkValid(const CkksContext& ctx) const {
  if (empty() || parmsId_ != ctx.keyParmsId() || poly_.rows() != ctx.keyBasisSize() ||
      poly_.degree() != ctx.polyDegree()) {
    throw std::invalid_argument("secret key is empty or does not belong to these parameters");
  }
}

void SecretKey::save(ByteWriter& w) const {
  writeId(w, parmsId_);
  w.array(poly_.data(), poly_.wordCount());
}

SecretKey SecretKey::load(const CkksContext& ctx, ByteReader& r) {
  SecretKey k;
  k.parmsId_ = readId(r);
  // Checking the id before resize keeps a foreign stream from setting the buffer size.
  if (k.parmsId_ != ctx.keyParmsId()) throw std::runtime_error("secret key in stream does not belong to these parameters");
  k.poly_.resize(ctx.polyDegree(), ctx.keyBasisSize());
  readRows(r, k.poly_, ctx, polyops::keyPrimes(ctx));
  return k;
}

// The mode is ignored and the body is wiped after encoding, since it holds the secret in plain
// words.
std::vector<uint8_t> SecretKey::toBytes(Compression) const {
  ByteWriter w;
  save(w);
  std::vector<uint8_t> body = w.take();
  std::vector<uint8_t> out = encodeObject(ObjectType::SecretKey, body, Compression::None);
  secureZero(body.data(), body.size());
  return out;
}

SecretKey SecretKey::fromBytes(const CkksContext& ctx, const void* data, size_t size) {
  std::vector<uint8_t> body = decodeObject(data, size, static_cast<uint16_t>(ObjectType::SecretKey),
                                           keyPolyWords(ctx) * 8 + 64);
  // The decoded body is zeroed both after a successful load and before rethrowing a failure.
  try {
    ByteReader r(body);
    SecretKey k = load(ctx, r);
    r.expectEnd();
    secureZero(body.data(), body.size());
    return k;
  } catch (...) {
    secureZero(body.data(), body.size());
    throw;
  }
}

// ---- PublicKey ----

bool PublicKey::overKeyBasis(const CkksContext& ctx) const {
  // Without special primes the key basis holds no extra primes, so such a key is always treated as
  // a top-level key.
  return ctx.specialCount() > 0 && parmsId_ == ctx.keyParmsId();
}

std::vector<size_t> PublicKey::primes(const CkksContext& ctx) const {
  return overKeyBasis(ctx) ? polyops::keyPrimes(ctx) : polyops::levelPrimes(ctx.topLevel());
}

void PublicKey::checkValid(const CkksContext& ctx) const {
  // Two layouts are accepted: the top level's data primes or the full key basis, each with its own
  // row count.
  const bool known = parmsId_ == ctx.parmsId(ctx.topLevel()) || overKeyBasis(ctx);
  const size_t rows = overKeyBasis(ctx) ? ctx.keyBasisSize() : ctx.levelCount();
  if (empty() || !known || b_.rows() != rows || a_.rows() != rows || b_.degree() != ctx.polyDegree() ||
      a_.degree() != ctx.polyDegree()) {
    throw std::invalid_argument("public key is empty or does not belong to these parameters");
  }
}

void PublicKey::save(ByteWriter& w) const {
  writeId(w, parmsId_);
  // Layout: id, seed flag, b, then either the seed bytes or a; load reads the same order.
  w.boolean(seed_.has_value());
  w.array(b_.data(), b_.wordCount());
  if (seed_) w.bytes(seed_->data(), seed_->size());
  else w.array(a_.data(), a_.wordCount());
}

PublicKey PublicKey::load(const CkksContext& ctx, ByteReader& r) {
  PublicKey k;
  k.parmsId_ = readId(r);
  if (k.parmsId_ != ctx.parmsId(ctx.topLevel()) && !k.overKeyBasis(ctx)) {
    throw std::runtime_error("public key in stream does not belong to these parameters");
  }
  const bool seeded = r.boolean();
  const auto primes = k.primes(ctx);
  k.b_.resize(ctx.polyDegree(), primes.size());
  k.a_.resize(ctx.polyDegree(), primes.size());
  readRows(r, k.b_, ctx, primes);
  if (seeded) {
    Seed s;
    r.bytes(s.data(), s.size());
    Prng prng(s);
    // a is regenerated over the same primes, in the same order, that createPublicKey sampled, so
    // it matches the original a.
    polyops::sampleUniform(ctx, prng, k.a_, primes);
    k.seed_ = s;
  } else {
    readRows(r, k.a_, ctx, primes);
  }
  return k;
}

std::vector<uint8_t> PublicKey::toBytes(Compression mode) const {
  ByteWriter w;
  save(w);
  return encodeObject(ObjectType::PublicKey, w.data(), mode);
}

// Bound for an unseeded key: two key-basis polynomials plus 128 bytes for the id, flag and
// framing; a seeded key is smaller.
size_t PublicKey::maxBodySize(const CkksContext& ctx) { return 2 * keyPolyWords(ctx) * 8 + 128; }

PublicKey PublicKey::fromBytes(const CkksContext& ctx, const void* data, size_t size) {
  std::vector<uint8_t> body =
      decodeObject(data, size, static_cast<uint16_t>(ObjectType::PublicKey), maxBodySize(ctx));
  ByteReader r(body);
  PublicKey k = load(ctx, r);
  r.expectEnd();
  return k;
}

// ---- KeySwitchKey ----

void KeySwitchKey::resize(const CkksContext& ctx) {
  // Allocates dnum key-basis polynomials for each part and clears the seed and dropped state, as
  // load expects before reading rows.
  b_.assign(ctx.dnum(), RnsPoly(ctx.polyDegree(), ctx.keyBasisSize()));
  a_.assign(ctx.dnum(), RnsPoly(ctx.polyDegree(), ctx.keyBasisSize()));
  parmsId_ = ctx.keyParmsId();
  seed_.reset();
  dropped_ = false;
}

void KeySwitchKey::assign(const CkksContext& ctx, std::vector<RnsPoly>&& b, std::vector<RnsPoly>&& a,
                          const Seed& seed) {
  // Every part is checked before any is moved, so on failure the caller's vectors are left
  // untouched.
  bool ok = b.size() == ctx.dnum() && a.size() == ctx.dnum();
  for (size_t d = 0; ok && d < b.size(); ++d) {
    for (const RnsPoly* p : {&b[d], &a[d]}) {
      ok = ok && p->rows() == ctx.keyBasisSize() && p->degree() == ctx.polyDegree() && p->isNtt();
    }
  }
  if (!ok) throw std::invalid_argument("key switching key parts do not match the parameters");
  b_ = std::move(b);
  a_ = std::move(a);
  parmsId_ = ctx.keyParmsId();
  seed_ = seed;
  dropped_ = false;
}

void KeySwitchKey::expandUniform(const CkksContext& ctx, const Seed& seed, std::vector<RnsPoly>& a) {
  Prng prng(seed);
  const auto primes = polyops::keyPrimes(ctx);
  for (auto& p : a) polyops::sampleUniform(ctx, prng, p, primes);
}

const RnsPoly& KeySwitchKey::a(size_t d) const {
  // While dropped, a_ holds empty polynomials; callers needing the uniform parts go through
  // uniformParts instead.
  if (dropped_) throw std::logic_error("the uniform parts of this key are held as a seed");
  return a_[d];
}

RnsPoly& KeySwitchKey::mutableB(size_t d) {
  if (dropped_) throw std::logic_error("restore the uniform parts of this key before changing it");
  // After any write access the key has no seed, so save writes a_ in full and dropUniform refuses
  // the key.
  seed_.reset();
  return b_[d];
}

RnsPoly& KeySwitchKey::mutableA(size_t d) {
  if (dropped_) throw std::logic_error("restore the uniform parts of this key before changing it");
  seed_.reset();
  return a_[d];
}

void KeySwitchKey::dropUniform(const CkksContext& ctx) {
  checkValid(ctx);
  // Without a seed the dropped parts could never be regenerated.
  if (!seed_) throw std::invalid_argument("only a key made from a seed can drop its uniform parts");
  // Assigning an empty RnsPoly releases each uniform part's memory.
  for (auto& p : a_) p = RnsPoly();
  dropped_ = true;
}

void KeySwitchKey::restoreUniform(const CkksContext& ctx) {
  if (!dropped_) return;
  checkValid(ctx);
  // Expansion fills fresh buffers first; a_ and dropped_ change only after it finishes.
  std::vector<RnsPoly> a(b_.size(), RnsPoly(ctx.polyDegree(), ctx.keyBasisSize()));
  expandUniform(ctx, *seed_, a);
  a_ = std::move(a);
  dropped_ = false;
}

const std::vector<RnsPoly>& KeySwitchKey::uniformParts(const CkksContext& ctx, std::vector<RnsPoly>& scratch) const {
  if (!dropped_) return a_;
  // scratch can be reused across calls: polynomials are resized only when their shape differs. The
  // returned reference points into scratch and stays valid only while scratch is unchanged.
  scratch.resize(b_.size());
  for (auto& p : scratch) {
    if (p.rows() != ctx.keyBasisSize() || p.degree() != ctx.polyDegree()) p.resize(ctx.polyDegree(), ctx.keyBasisSize());
  }
  expandUniform(ctx, *seed_, scratch);
  return scratch;
}

size_t KeySwitchKey::wordCount() const {
  size_t words = 0;
  for (const auto& p : b_) words += p.wordCount();
  for (const auto& p : a_) words += p.wordCount();
  return words;
}

void KeySwitchKey::checkValid(const CkksContext& ctx) const {
  bool ok = !empty() && parmsId_ == ctx.keyParmsId() && b_.size() == ctx.dnum() && a_.size() == ctx.dnum() &&
            (!dropped_ || seed_.has_value());
  for (size_t d = 0; ok && d < b_.size(); ++d) {
    // The ok in the loop condition stops at the first mismatch; a dropped key skips the a_ shape
    // check because its parts are empty.
    ok = b_[d].rows() == ctx.keyBasisSize() && b_[d].degree() == ctx.polyDegree() &&
         (dropped_ || (a_[d].rows() == ctx.keyBasisSize() && a_[d].degree() == ctx.polyDegree()));
  }
  if (!ok) throw std::invalid_argument("key switching key is empty or does not belong to these parameters");
}

// Layout: id, digit count, seed flag, optional seed, then per digit b and, only without a seed, a;
// a dropped key therefore still saves completely.
void KeySwitchKey::save(ByteWriter& w) const {
  writeId(w, parmsId_);
  w.u64(b_.size());
  w.boolean(seed_.has_value());
  if (seed_) w.bytes(seed_->data(), seed_->size());
  for (size_t d = 0; d < b_.size(); ++d) {
    w.array(b_[d].data(), b_[d].wordCount());
    if (!seed_) w.array(a_[d].data(), a_[d].wordCount());
  }
}

KeySwitchKey KeySwitchKey::load(const CkksContext& ctx, ByteReader& r) {
  KeySwitchKey k;
  ParmsId id = readId(r);
  if (id != ctx.keyParmsId()) throw std::runtime_error("key switching key in stream does not belong to these parameters");
  uint64_t digits = r.u64();
  // The digit count is checked against dnum before resize allocates anything.
  if (digits != ctx.dnum()) throw std::runtime_error("key switching key in stream has a wrong number of digits");
  const bool seeded = r.boolean();
  // resize allocates a_ even for a seeded stream; expandUniform fills it once all b rows are read.
  k.resize(ctx);
  std::optional<Seed> seed;
  if (seeded) {
    Seed s;
    r.bytes(s.data(), s.size());
    seed = s;
  }
  const auto primes = polyops::keyPrimes(ctx);
  for (size_t d = 0; d < digits; ++d) {
    readRows(r, k.b_[d], ctx, primes);
    if (!seeded) readRows(r, k.a_[d], ctx, primes);
  }
  if (seed) {
    expandUniform(ctx, *seed, k.a_);
    k.seed_ = seed;
  }
  return k;
}

size_t KeySwitchKey::maxBodySize(const CkksContext& ctx) {
  // Bound for an unseeded key: dnum pairs of key-basis polynomials plus 256 bytes for header and
  // seed.
  return 2 * ctx.dnum() * keyPolyWords(ctx) * 8 + 256;
}

// ---- RelinKeys ----

std::vector<uint8_t> RelinKeys::toBytes(Compression mode) const {
  ByteWriter w;
  key_.save(w);
  return encodeObject(ObjectType::RelinKeys, w.data(), mode);
}

RelinKeys RelinKeys::fromBytes(const CkksContext& ctx, const void* data, size_t size) {
  std::vector<uint8_t> body = decodeObject(data, size, static_cast<uint16_t>(ObjectType::RelinKeys),
                                           KeySwitchKey::maxBodySize(ctx));
  ByteReader r(body);
  RelinKeys k;
  k.key_ = KeySwitchKey::load(ctx, r);
  r.expectEnd();
  return k;
}

// ---- GaloisKeys ----

const KeySwitchKey& GaloisKeys::key(uint32_t galoisElement) const {
  auto it = keys_.find(galoisElement);
  if (it == keys_.end()) {
    throw std::invalid_argument("no Galois key for element " + std::to_string(galoisElement));
  }
  return it->second;
}

std::vector<uint32_t> GaloisKeys::elements() const {
  std::vector<uint32_t> v;
  for (const auto& kv : keys_) v.push_back(kv.first);
  return v;
}

// Keys are written in the map's ascending element order, each prefixed by its element.
std::vector<uint8_t> GaloisKeys::toBytes(Compression mode) const {
  ByteWriter w;
  w.u64(keys_.size());
  for (const auto& kv : keys_) {
    w.u32(kv.first);
    kv.second.save(w);
  }
  return encodeObject(ObjectType::GaloisKeys, w.data(), mode);
}

GaloisKeys GaloisKeys::fromBytes(const CkksContext& ctx, const void* data, size_t size) {
  // At most one key per odd element below 2N.
  const size_t maxKeys = ctx.polyDegree();
  std::vector<uint8_t> body = decodeObject(data, size, static_cast<uint16_t>(ObjectType::GaloisKeys),
                                           maxKeys * KeySwitchKey::maxBodySize(ctx) + 16);
  ByteReader r(body);
  const uint64_t count = r.u64();
  if (count > maxKeys) throw std::runtime_error("Galois keys in stream: too many keys");
  GaloisKeys g;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t elt = r.u32();
    // Even, out-of-range or repeated elements fail here, so the map never silently replaces a key
    // from the stream.
    if ((elt & 1) == 0 || elt >= 2 * ctx.polyDegree() || g.has(elt)) {
      throw std::runtime_error("Galois keys in stream: invalid or repeated element " + std::to_string(elt));
    }
    g.keys_[elt] = KeySwitchKey::load(ctx, r);
  }
  r.expectEnd();
  return g;
}

void GaloisKeys::dropUniform(const CkksContext& ctx) {
  // Checking every key first means a key that fails validation throws before any key has dropped
  // its parts.
  for (auto& [g, k] : keys_) k.checkValid(ctx);
  for (auto& [g, k] : keys_) k.dropUniform(ctx);
}

size_t GaloisKeys::wordCount() const {
  size_t words = 0;
  for (const auto& [g, k] : keys_) words += k.wordCount();
  return words;
}

}  // namespace tilecrypt::engine
