/*
 * Implements HElib-style contexts, plaintexts, keys and ciphertexts over the engine's BGV scheme,
 * with a CKKS path chosen by a plaintext prime of -1. ContextBuilder validates parameters and
 * shares the engine's ring tables among live contexts with equal parameters. Context holds either
 * a BGV or a CKKS ring and answers queries for the one it holds. Ptxt stores raw slot values and
 * reduces them modulo p^r whenever they are read, encoded, compared or written. PubKey and SecKey
 * hold the keys and a BGV evaluator; each Ctxt points to its PubKey and sends each operation
 * either through translated to that evaluator or to its CKKS helpers.
 */
#include "platform/helib/Helib.h"

#include <nlohmann/json.hpp>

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
#include "engine/Security.h"
#include "engine/Serialization.h"
#include "platform/helib/HelibInternal.h"

namespace tilecrypt::helib {

namespace eb = engine::bgv;

namespace {

// Frame tag of a saved context.
constexpr uint16_t kContextTag = 0x410;
// The body is two u64 and three u32, 28 bytes, so 64 is a loose cap.
constexpr size_t kMaxContextBytes = 64;
// JSON plaintexts with more than 2^20 slots are rejected.
constexpr size_t kMaxJsonSlots = size_t{1} << 20;
// The plaintext prime a saved CKKS context carries (-1 as 64 bits).
constexpr uint64_t kCkksP = ~uint64_t{0};

// Rejects values above LONG_MAX, which would turn negative when cast: 2^63 throws, 2^63-1 passes.
long checkedLong(uint64_t v, const char* what) {
  if (v > static_cast<uint64_t>(std::numeric_limits<long>::max())) throw LogicError(std::string(what) + " out of range");
  return static_cast<long>(v);
}

using detail::translated;

}  // namespace

// ---- ContextBuilder<BGV> ----

ContextBuilder<BGV>& ContextBuilder<BGV>::m(long v) { m_ = v; return *this; }
ContextBuilder<BGV>& ContextBuilder<BGV>::p(long v) { p_ = v; return *this; }
ContextBuilder<BGV>& ContextBuilder<BGV>::r(long v) { r_ = v; return *this; }
ContextBuilder<BGV>& ContextBuilder<BGV>::c(long v) { c_ = v; return *this; }
ContextBuilder<BGV>& ContextBuilder<BGV>::bits(long v) { bits_ = v; return *this; }

Context* ContextBuilder<BGV>::buildPtr() const {
  // p of -1 selects CKKS, and the BGV range checks below do not apply.
  if (p_ == -1) return detail::buildCkksContext(m_, r_, c_, bits_);
  // Accepted ranges: m at least 3, p at least 2, r and c in 1..64, bits in 1..2^20.
  if (m_ < 3 || p_ < 2 || r_ < 1 || r_ > 64 || c_ < 1 || c_ > 64 || bits_ < 1 || bits_ > 1 << 20) {
    throw LogicError("invalid BGV parameters: m=" + std::to_string(m_) + " p=" + std::to_string(p_) +
                     " r=" + std::to_string(r_) + " c=" + std::to_string(c_) + " bits=" + std::to_string(bits_));
  }
  eb::BgvParameters params;
  params.m = static_cast<uint64_t>(m_);
  params.p = static_cast<uint64_t>(p_);
  params.r = static_cast<unsigned>(r_);
  params.bits = static_cast<unsigned>(bits_);
  params.c = static_cast<unsigned>(c_);
  // Contexts of the same parameters share the engine's immutable tables
  // while any of them lives, so loading a saved context does not rebuild them.
  static std::mutex mutex;
  // The map holds weak pointers, so it never keeps a ring alive: once every Context using those
  // parameters is gone, lock returns null and the ring is built again.
  static std::map<std::tuple<uint64_t, uint64_t, unsigned, unsigned, unsigned>, std::weak_ptr<const eb::BgvContext>>
      rings;
  const auto key = std::make_tuple(params.m, params.p, params.r, params.bits, params.c);
  // The lock is held through creation, so two threads asking for the same parameters end up with
  // one ring.
  std::lock_guard<std::mutex> lock(mutex);
  eb::BgvContextPtr ring = rings[key].lock();
  if (!ring) {
    ring = translated([&] { return eb::BgvContext::create(params); });
    detail::forgetExpired(rings);
    rings[key] = ring;
  }
  // The caller owns the returned Context.
  return new Context(std::move(ring));
}

// ---- EncryptedArray ----

long EncryptedArray::size() const { return context_->getNSlots(); }
long EncryptedArray::dimension() const {
  // A CKKS context has a single dimension covering all slots; BGV takes its dimensions from the
  // engine's slot structure.
  if (context_->isCKKS()) return 1;
  return static_cast<long>(context_->bgv()->slots().dimensionCount());
}
long EncryptedArray::sizeOfDimension(long i) const {
  if (i < 0 || i >= dimension()) throw LogicError("no such dimension");
  if (context_->isCKKS()) return size();
  return static_cast<long>(context_->bgv()->slots().dimensionSize(static_cast<size_t>(i)));
}
bool EncryptedArray::nativeDimension(long i) const {
  if (i < 0 || i >= dimension()) throw LogicError("no such dimension");
  if (context_->isCKKS()) return true;
  return context_->bgv()->slots().isGood(static_cast<size_t>(i));
}

// Rejects foreign and empty ciphertexts before dispatching; BGV rotates with the evaluator of the
// ciphertext's own key.
void EncryptedArray::rotate(Ctxt& ctxt, long k) const {
  if (ctxt.getContext() != *context_) throw LogicError("the ciphertext belongs to another context");
  if (ctxt.isEmpty()) throw LogicError("cannot rotate an empty ciphertext");
  if (context_->isCKKS()) return ctxt.ckksRotate(k);
  translated([&] { ctxt.getPubKey().evaluator().rotate(ctxt.engineCiphertext(), k); });
}

void EncryptedArray::rotate1D(Ctxt& ctxt, long dim, long k) const {
  if (ctxt.getContext() != *context_) throw LogicError("the ciphertext belongs to another context");
  if (ctxt.isEmpty()) throw LogicError("cannot rotate an empty ciphertext");
  if (dim < 0 || dim >= dimension()) throw LogicError("no such dimension");
  // On CKKS the only valid dim is 0, and the rotation runs over the whole slot vector.
  if (context_->isCKKS()) return ctxt.ckksRotate(k);
  translated([&] { ctxt.getPubKey().evaluator().rotate1D(ctxt.engineCiphertext(), static_cast<size_t>(dim), k); });
}

// ---- Context ----

Context::Context(eb::BgvContextPtr bgv) : bgv_(std::move(bgv)), ea_(std::make_unique<EncryptedArray>(*this)) {}

// Like the BGV constructor, builds an array that refers back to this Context, here the CKKS
// variant.
Context::Context(std::shared_ptr<const CkksRing> ckks)
    : ckks_(std::move(ckks)), ea_(std::make_unique<EncryptedArrayCx>(*this)) {}

const eb::BgvContextPtr& Context::bgv() const {
  if (!bgv_) throw LogicError("this operation needs a BGV context");
  return bgv_;
}

const CkksRing& Context::ckks() const {
  if (!ckks_) throw LogicError("this operation needs a CKKS context");
  return *ckks_;
}

// BGV compares by sameParameters, CKKS by parameters and scale list; a BGV context never equals a
// CKKS one.
bool Context::operator==(const Context& o) const {
  if (this == &o) return true;
  if (bgv_ && o.bgv_) return bgv_->sameParameters(*o.bgv_);
  if (ckks_ && o.ckks_) {
    return ckks_->ctx->params() == o.ckks_->ctx->params() && ckks_->scales->scales() == o.ckks_->scales->scales();
  }
  return false;
}

long Context::getM() const { return ckks_ ? ckks_->m : static_cast<long>(bgv_->m()); }
// CKKS reports -1 for p and p^r and 1 for ordP.
long Context::getP() const { return ckks_ ? -1 : static_cast<long>(bgv_->parameters().p); }
long Context::getR() const { return ckks_ ? ckks_->r : static_cast<long>(bgv_->parameters().r); }
long Context::getPPowR() const { return ckks_ ? -1 : static_cast<long>(bgv_->t()); }
long Context::getNSlots() const {
  return ckks_ ? static_cast<long>(ckks_->ctx->slotCount()) : static_cast<long>(bgv_->slots().slotCount());
}
long Context::getOrdP() const { return ckks_ ? 1 : static_cast<long>(bgv_->slots().ordP()); }
// Rounded sum of the moduli's bit sizes: three 50-bit CKKS data moduli give 150. BGV uses the log2
// of the full chain.
long Context::bitSizeOfQ() const {
  if (ckks_) {
    double bits = 0;
    for (uint64_t q : ckks_->ctx->params().dataModuli) bits += std::log2(static_cast<double>(q));
    return static_cast<long>(bits + 0.5);
  }
  return static_cast<long>(bgv_->log2Modulus(bgv_->chainLength()) + 0.5);
}
double Context::securityLevel() const {
  if (ckks_) {
    return engine::estimateSecurityBits(static_cast<double>(ckks_->ctx->polyDegree()),
                                        ckks_->ctx->params().totalModulusBits());
  }
  return bgv_->securityLevel();
}

// Layout: m and p as u64, then r, bits and c as u32; CKKS writes kCkksP for p so readBuilderFrom
// can restore -1.
void Context::writeTo(std::ostream& out) const {
  engine::ByteWriter w;
  if (ckks_) {
    w.u64(static_cast<uint64_t>(ckks_->m));
    w.u64(kCkksP);
    w.u32(static_cast<uint32_t>(ckks_->r));
    w.u32(static_cast<uint32_t>(ckks_->bits));
    w.u32(static_cast<uint32_t>(ckks_->c));
  } else {
    const eb::BgvParameters& p = bgv_->parameters();
    w.u64(p.m);
    w.u64(p.p);
    w.u32(p.r);
    w.u32(p.bits);
    w.u32(p.c);
  }
  engine::saveObject(out, kContextTag, w.data());
}

// Rebuilds through the builder, so loading goes through the same validation and ring sharing as
// building.
Context* Context::readPtrFrom(std::istream& in) { return readBuilderFrom(in).buildPtr(); }

ContextBuilder<BGV> Context::readBuilderFrom(std::istream& in) {
  const std::vector<uint8_t> body = engine::loadObject(in, kContextTag, kMaxContextBytes);
  engine::ByteReader r(body);
  ContextBuilder<BGV> b;
  b.m(checkedLong(r.u64(), "m"));
  const uint64_t p = r.u64();
  // A p of all ones maps back to -1; any other p above LONG_MAX throws.
  b.p(p == kCkksP ? -1 : checkedLong(p, "p"));
  b.r(r.u32());
  // Fields are read in write order (r, bits, c); bits is held so the setters can be chained
  // afterwards.
  const long bits = r.u32();
  b.c(r.u32()).bits(bits);
  r.expectEnd();
  return b;
}

// ---- EncodedPtxt / Ptxt<BGV> ----

const Context& EncodedPtxt::getContext() const {
  if (!context_) throw LogicError("the encoded plaintext is empty");
  return *context_;
}

// Starts with one zero per slot of the context.
Ptxt<BGV>::Ptxt(const Context& context) : context_(&context), slots_(static_cast<size_t>(context.getNSlots()), 0) {}

Ptxt<BGV>::Ptxt(const Context& context, const std::vector<long>& values) : Ptxt(context) { setData(values); }

const Context& Ptxt<BGV>::getContext() const {
  if (!context_) throw LogicError("the plaintext has no context");
  return *context_;
}

// C++ % keeps the dividend's sign, so a negative remainder is lifted: with t = 7, -3 gives 4.
long Ptxt<BGV>::reduced(long v) const {
  const long t = context_->getPPowR();
  const long r = v % t;
  return r < 0 ? r + t : r;
}

// The mutable form returns the stored value unreduced; the const form and every output reduce it,
// so any long may be stored here.
long& Ptxt<BGV>::operator[](long i) {
  if (i < 0 || i >= size()) throw LogicError("slot index out of range");
  return slots_[static_cast<size_t>(i)];
}

long Ptxt<BGV>::operator[](long i) const {
  if (i < 0 || i >= size()) throw LogicError("slot index out of range");
  return reduced(slots_[static_cast<size_t>(i)]);
}

// Fewer values than slots pad with zeros; more throw before any slot changes. With t = 7, {9, -1}
// becomes {2, 6, 0, ...}.
void Ptxt<BGV>::setData(const std::vector<long>& values) {
  getContext();
  if (values.size() > slots_.size()) throw LogicError("more values than slots");
  std::vector<long> s(slots_.size(), 0);
  for (size_t i = 0; i < values.size(); ++i) s[i] = reduced(values[i]);
  slots_ = std::move(s);
}

Ptxt<BGV>& Ptxt<BGV>::negate() {
  getContext();
  // Reduces, negates, then reduces again: with t = 7, 3 becomes 4 and 0 stays 0.
  for (long& v : slots_) v = reduced(-reduced(v));
  return *this;
}

// Encodes reduced values and records the context, so the EncodedPtxt can later be checked against
// other objects.
void Ptxt<BGV>::encode(EncodedPtxt& out) const {
  const Context& ctx = getContext();
  std::vector<int64_t> v(slots_.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = reduced(slots_[i]);
  out.poly_ = eb::BgvEncoder(ctx.bgv()).encode(v);
  out.context_ = &ctx;
}

void Ptxt<BGV>::decodeSetData(const eb::BgvPlaintext& poly) {
  const std::vector<uint64_t> v = eb::BgvEncoder(getContext().bgv()).decode(poly);
  for (size_t i = 0; i < v.size(); ++i) slots_[i] = static_cast<long>(v[i]);
}

// Writes {"scheme":"BGV","slots":[...]} with every value reduced into 0..p^r-1.
void Ptxt<BGV>::writeToJSON(std::ostream& out) const {
  getContext();
  nlohmann::json j;
  j["scheme"] = "BGV";
  j["slots"] = nlohmann::json::array();
  for (size_t i = 0; i < slots_.size(); ++i) j["slots"].push_back(reduced(slots_[i]));
  out << j.dump();
}

// Parse errors become LogicError. The slot count must match the context exactly, and every slot
// must be an integer in 0..p^r-1.
Ptxt<BGV> Ptxt<BGV>::readFromJSON(std::istream& in, const Context& context) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw LogicError(std::string("invalid plaintext JSON: ") + e.what());
  }
  if (!j.is_object() || j.value("scheme", "") != "BGV" || !j.contains("slots") || !j["slots"].is_array()) {
    throw LogicError("invalid plaintext JSON: expected a BGV plaintext with slots");
  }
  const nlohmann::json& s = j["slots"];
  if (s.size() != static_cast<size_t>(context.getNSlots()) || s.size() > kMaxJsonSlots) {
    throw LogicError("plaintext JSON has " + std::to_string(s.size()) + " slots, the context " +
                     std::to_string(context.getNSlots()));
  }
  Ptxt<BGV> p(context);
  for (size_t i = 0; i < s.size(); ++i) {
    if (!s[i].is_number_integer()) throw LogicError("plaintext JSON slot is not an integer");
    const long v = s[i].get<long>();
    if (v < 0 || v >= context.getPPowR()) throw LogicError("plaintext JSON slot out of range");
    p.slots_[i] = v;
  }
  return p;
}

// Two context-less plaintexts are equal and one alone is not. Values compare after reduction, so 9
// equals 2 when t = 7.
bool Ptxt<BGV>::operator==(const Ptxt& o) const {
  if (!context_ || !o.context_) return context_ == o.context_;
  if (*context_ != *o.context_ || slots_.size() != o.slots_.size()) return false;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (reduced(slots_[i]) != o.reduced(o.slots_[i])) return false;
  }
  return true;
}

// ---- keys ----

PubKey::PubKey(const Context& context) : context_(&context) {
  // BGV shares keys_ with the evaluator, so keys added to keys_ later are seen by it.
  if (context.isCKKS()) {
    ckKeys_ = std::make_shared<CkksKeys>();
  } else {
    keys_ = std::make_shared<eb::BgvEvalKeys>();
    evaluator_ = std::make_shared<eb::BgvEvaluator>(context.bgv(), keys_);
  }
}

void PubKey::Encrypt(Ctxt& out, const Ptxt<BGV>& ptxt) const {
  EncodedPtxt e;
  ptxt.encode(e);
  Encrypt(out, e);
}

// Both the plaintext and the output must belong to this context; each call draws from a fresh
// Prng.
void PubKey::Encrypt(Ctxt& out, const EncodedPtxt& ptxt) const {
  if (pk_.empty()) throw LogicError("the public key is empty (GenSecKey was not called)");
  if (ptxt.getContext() != *context_ || out.getContext() != *context_) {
    throw LogicError("Encrypt: the plaintext or ciphertext belongs to another context");
  }
  engine::Prng prng;
  eb::BgvCiphertext ct = eb::encrypt(*context_->bgv(), pk_, ptxt.poly(), prng);
  out.engineCiphertext() = std::move(ct);
}

bool PubKey::haveKeySWmatrix(long g) const {
  // The element is reduced modulo m before lookup, so g and g+m name the same key.
  const uint64_t e = detail::galoisModM(g, context_->getM());
  if (context_->isCKKS()) return ckKeys_->galois.has(static_cast<uint32_t>(e));
  return keys_->hasGalois(e);
}

// Stream layout: BGV public key, then evaluation keys; readPublicPart reads them in that order.
void PubKey::writeTo(std::ostream& out) const {
  if (context_->isCKKS()) return writeCkks(out);
  if (pk_.empty()) throw LogicError("the public key is empty");
  pk_.save(out, *context_->bgv());
  keys_->save(out, *context_->bgv());
}

void PubKey::readPublicPart(std::istream& in) {
  if (context_->isCKKS()) return readCkks(in);
  // Both parts load into locals before assignment, so a failed read leaves the key unchanged.
  eb::BgvPublicKey pk = eb::BgvPublicKey::load(in, *context_->bgv());
  eb::BgvEvalKeys keys = eb::BgvEvalKeys::load(in, *context_->bgv());
  pk_ = std::move(pk);
  *keys_ = std::move(keys);
}

PubKey PubKey::readFrom(std::istream& in, const Context& context) {
  PubKey k(context);
  k.readPublicPart(in);
  return k;
}

SecKey::SecKey(const Context& context) : PubKey(context) {}

// Both arguments are ignored. Galois keys are cleared, so keys made from an earlier secret do not
// remain next to the new one.
void SecKey::GenSecKey(long, long) {
  if (context_->isCKKS()) {
    const CkksRing& ring = context_->ckks();
    engine::KeyGenerator gen(ring.ctx);
    engine::PublicKey pk = gen.createPublicKey();
    engine::RelinKeys relin = gen.createRelinKeys();
    setCkksSecretKey(gen.secretKey());
    setCkksPublicKey(std::move(pk));
    ckKeys_->galois = engine::GaloisKeys();
    ckKeys_->relin = std::move(relin);
    return;
  }
  const eb::BgvContext& ctx = *context_->bgv();
  engine::Prng prng;
  // One Prng feeds the secret, public and relinearisation keys.
  eb::BgvSecretKey sk = eb::BgvSecretKey::generate(ctx, prng);
  eb::BgvKeyGenerator gen(context_->bgv(), sk);
  eb::BgvPublicKey pk = gen.publicKey(prng);
  auto relin = gen.relinKey(prng);
  sk_ = std::move(sk);
  pk_ = std::move(pk);
  keys_->galois.clear();
  keys_->relin = std::move(relin);
}

void SecKey::addKeys(size_t bound) {
  if (context_->isCKKS()) return addCkksRotationKeys();
  // BGV key addition needs the secret from GenSecKey.
  if (sk_.empty()) throw LogicError("addSome1DMatrices: the secret key was not generated");
  engine::Prng prng;
  eb::BgvKeyGenerator(context_->bgv(), sk_).addSome1DMatrices(*keys_, bound, prng);
}

void SecKey::addFrobeniusKeys() {
  if (context_->isCKKS()) return addCkksConjugationKey();
  if (sk_.empty()) throw LogicError("addFrbMatrices: the secret key was not generated");
  engine::Prng prng;
  eb::BgvKeyGenerator(context_->bgv(), sk_).addFrbMatrices(*keys_, prng);
}

void addSome1DMatrices(SecKey& key, long bound, long) {
  // The bound must be at least 1; the third argument is ignored.
  if (bound < 1) throw LogicError("addSome1DMatrices: the bound must be positive");
  key.addKeys(static_cast<size_t>(bound));
}

void addFrbMatrices(SecKey& key, long) { key.addFrobeniusKeys(); }

void SecKey::Decrypt(eb::BgvPlaintext& out, const Ctxt& ctxt) const {
  // Checks run in order: secret present, same context, non-empty ciphertext.
  if (sk_.empty()) throw LogicError("Decrypt: the secret key was not generated");
  if (ctxt.getContext() != *context_) throw LogicError("Decrypt: the ciphertext belongs to another context");
  if (ctxt.isEmpty()) throw LogicError("Decrypt: the ciphertext is empty");
  out = eb::decrypt(*context_->bgv(), sk_, ctxt.engineCiphertext());
}

void SecKey::Decrypt(Ptxt<BGV>& out, const Ctxt& ctxt) const {
  eb::BgvPlaintext poly;
  Decrypt(poly, ctxt);
  // Decodes into a fresh plaintext and moves it into out.
  Ptxt<BGV> p(*context_);
  p.decodeSetData(poly);
  out = std::move(p);
}

// Secret part first, then the public part; readFrom reads them in that order.
void SecKey::writeTo(std::ostream& out) const {
  if (context_->isCKKS()) {
    writeCkksSecret(out);
  } else {
    if (sk_.empty()) throw LogicError("the secret key was not generated");
    sk_.save(out, *context_->bgv());
  }
  PubKey::writeTo(out);
}

SecKey SecKey::readFrom(std::istream& in, const Context& context) {
  SecKey k(context);
  if (context.isCKKS()) {
    k.readCkksSecret(in);
  } else {
    k.sk_ = eb::BgvSecretKey::load(in, *context.bgv());
  }
  k.readPublicPart(in);
  return k;
}

// ---- Ctxt ----

Ctxt::Ctxt(const PubKey& key, long) : key_(&key) {}

// Copies the key pointer and both ciphertext forms; self-assignment is skipped.
Ctxt& Ctxt::operator=(const Ctxt& o) {
  if (this != &o) {
    key_ = o.key_;
    ct_ = o.ct_;
    ck_ = o.ck_;
  }
  return *this;
}

// Tests the form matching the context's scheme.
bool Ctxt::isEmpty() const { return ckks() ? ck_.empty() : ct_.empty(); }

long Ctxt::getPtxtSpace() const { return getContext().getPPowR(); }

double Ctxt::capacity() const {
  requireNonEmpty("capacity");
  if (ckks()) {
    const engine::CkksContext& c = *getContext().ckks().ctx;
    double bits = 0;
    // CKKS capacity is the bits of the moduli up to the level minus log2 of the scale: 60+40+40
    // bits at scale 2^40 gives 100.
    for (size_t i = 0; i <= ck_.level(); ++i) bits += std::log2(static_cast<double>(c.modulus(i).value()));
    return bits - std::log2(ck_.scale());
  }
  return key_->evaluator().capacity(ct_);
}

// Checks only the other ciphertext; callers check this one where it matters.
void Ctxt::requireSameContext(const Ctxt& o) const {
  if (o.getContext() != getContext()) throw LogicError("the ciphertexts belong to different contexts");
  if (o.isEmpty()) throw LogicError("the other ciphertext is empty");
}

void Ctxt::requireNonEmpty(const char* what) const {
  if (isEmpty()) throw LogicError(std::string(what) + ": the ciphertext is empty");
}

void Ctxt::addCtxt(const Ctxt& other, bool negative) {
  requireSameContext(other);
  if (ckks()) return ckksAdd(other, negative);
  // An empty BGV ciphertext takes a copy of other, negated if needed, so an empty one can start a
  // running sum.
  if (isEmpty()) {
    eb::BgvCiphertext c = other.ct_;
    if (negative) key_->evaluator().negate(c);
    ct_ = std::move(c);
    return;
  }
  translated([&] {
    if (negative) {
      key_->evaluator().sub(ct_, other.ct_);
    } else {
      key_->evaluator().add(ct_, other.ct_);
    }
  });
}

void Ctxt::multiplyBy(const Ctxt& other) {
  requireNonEmpty("multiplyBy");
  requireSameContext(other);
  if (ckks()) return ckksMultiply(other, true);
  translated([&] { key_->evaluator().multiply(ct_, other.ct_); });
}

// Works on a copy of other and relinearises any three-part operand first, so multiplyRaw gets
// two-part inputs and other is unchanged; the bool is ignored.
void Ctxt::multLowLvl(const Ctxt& other, bool) {
  requireNonEmpty("multLowLvl");
  requireSameContext(other);
  if (ckks()) return ckksMultiply(other, false);
  translated([&] {
    eb::BgvCiphertext b = other.ct_;
    if (b.size() == 3) key_->evaluator().relinearize(b);
    if (ct_.size() == 3) key_->evaluator().relinearize(ct_);
    key_->evaluator().multiplyRaw(ct_, b);
  });
}

void Ctxt::reLinearize(long) {
  requireNonEmpty("reLinearize");
  if (ckks()) return ckksReLinearize();
  translated([&] { key_->evaluator().relinearize(ct_); });
}

void Ctxt::negate() {
  requireNonEmpty("negate");
  if (ckks()) return getContext().ckks().evaluator->negate(ck_);
  key_->evaluator().negate(ct_);
}

void Ctxt::multByConstant(const ZZ& c) {
  if (ckks()) {
    // Constants above 62 bits are refused before conversion to long.
    if (!NTL::IsZero(c) && NTL::NumBits(c) > 62) throw LogicError("multByConstant: the constant is too large");
    return multByConstant(NTL::conv<long>(c));
  }
  const long t = getContext().getPPowR();
  // BGV reduces the constant modulo p^r first, so it fits a long.
  multByConstant(NTL::rem(c, t));
}

void Ctxt::multByConstant(long c) {
  requireNonEmpty("multByConstant");
  if (ckks()) return ckksMultByInteger(c);
  translated([&] { key_->evaluator().multiplyConstant(ct_, c); });
}

void Ctxt::multByConstant(const EncodedPtxt& p) {
  requireNonEmpty("multByConstant");
  if (p.getContext() != getContext()) throw LogicError("the plaintext belongs to another context");
  if (ckks()) return ckksMultByConstant(p);
  translated([&] { key_->evaluator().multiplyPlain(ct_, p.poly()); });
}

void Ctxt::multByConstant(const Ptxt<BGV>& p) {
  EncodedPtxt e;
  p.encode(e);
  multByConstant(e);
}

void Ctxt::addConstant(const ZZ& c) {
  if (ckks()) {
    if (!NTL::IsZero(c) && NTL::NumBits(c) > 62) throw LogicError("addConstant: the constant is too large");
    return addConstant(static_cast<double>(NTL::conv<long>(c)));
  }
  const long t = getContext().getPPowR();
  addConstant(NTL::rem(c, t));
}

void Ctxt::addConstant(long c) {
  // On CKKS the double overload does the work.
  if (ckks()) return addConstant(static_cast<double>(c));
  requireNonEmpty("addConstant");
  translated([&] { key_->evaluator().addConstant(ct_, c); });
}

void Ctxt::addConstant(const EncodedPtxt& p, bool negative) {
  requireNonEmpty("addConstant");
  if (p.getContext() != getContext()) throw LogicError("the plaintext belongs to another context");
  if (ckks()) return ckksAddConstant(p, negative);
  translated([&] {
    if (negative) {
      key_->evaluator().subPlain(ct_, p.poly());
    } else {
      key_->evaluator().addPlain(ct_, p.poly());
    }
  });
}

void Ctxt::addConstant(const Ptxt<BGV>& p, bool negative) {
  EncodedPtxt e;
  p.encode(e);
  addConstant(e, negative);
}

void Ctxt::power(long e) {
  requireNonEmpty("power");
  // Exponents below 1 are refused.
  if (e < 1) throw LogicError("power: the exponent must be at least 1 (got " + std::to_string(e) + ")");
  if (ckks()) return ckksPower(e);
  translated([&] { key_->evaluator().power(ct_, e); });
}

void Ctxt::smartAutomorph(long g) {
  requireNonEmpty("smartAutomorph");
  if (ckks()) throw LogicError("smartAutomorph needs a BGV context");
  const long m = getContext().getM();
  // g is normalised into 0..m-1: with m = 7, -2 becomes 5.
  translated([&] { key_->evaluator().automorphism(ct_, static_cast<uint64_t>(((g % m) + m) % m)); });
}

void Ctxt::frobeniusAutomorph(long j) {
  requireNonEmpty("frobeniusAutomorph");
  if (ckks()) {
    // On CKKS slots the Frobenius map is complex conjugation.
    if (j % 2 != 0) complexConj();
    return;
  }
  translated([&] { key_->evaluator().frobenius(ct_, j); });
}

void Ctxt::writeTo(std::ostream& out) const {
  requireNonEmpty("writeTo");
  if (ckks()) return writeCkks(out);
  ct_.save(out, *getContext().bgv());
}

void Ctxt::read(std::istream& in) {
  if (ckks()) return readCkks(in);
  ct_ = eb::BgvCiphertext::load(in, *getContext().bgv());
}

// Every input must share out's context and be non-empty. The product uses the first input's key
// evaluator and is built in a local before being moved into out.
void totalProduct(Ctxt& out, const std::vector<Ctxt>& v) {
  if (v.empty()) throw LogicError("totalProduct of an empty list");
  if (out.getContext().isCKKS()) return detail::ckksTotalProduct(out, v);
  std::vector<const eb::BgvCiphertext*> in;
  for (const Ctxt& c : v) {
    if (c.getContext() != out.getContext()) throw LogicError("totalProduct: ciphertexts of different contexts");
    if (c.isEmpty()) throw LogicError("totalProduct: an input is empty");
    in.push_back(&c.engineCiphertext());
  }
  eb::BgvCiphertext r;
  translated([&] { v.front().getPubKey().evaluator().totalProduct(r, in); });
  out.engineCiphertext() = std::move(r);
}

}  // namespace tilecrypt::helib
