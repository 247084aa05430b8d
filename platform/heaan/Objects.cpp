/*
 * Wraps the engine's CKKS objects as HEaaN-style messages, plaintexts, ciphertexts, secret keys,
 * key packs and a key generator, each with its own framed byte layout. Each save writes a version
 * field and the engine object's bytes into a tagged frame. Each load reads that frame under a size
 * bound taken from the context, checks the version and any trailing bytes, and assigns members
 * only after parsing succeeds, so a throw leaves the object untouched. A secret key is rebuilt
 * from its seed, which also yields the derived seed for the sparse bootstrapping secret.
 * KeyGenerator fills either its own KeyPack or the caller's, skipping Galois elements already
 * present.
 */
#include "platform/heaan/Objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "engine/Blake2.h"
#include "engine/PolyOps.h"
#include "engine/Sampling.h"
#include "engine/Serialization.h"
#include "platform/heaan/Format.h"

namespace tilecrypt::heaan {

namespace format {

void writeOwnerOnlyFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw std::runtime_error("HEaaN: cannot create " + path);
  // O_CREAT's mode only applies when the file is newly created, and umask can narrow it, so fchmod
  // also forces owner read/write on a file that already existed, before any byte is written.
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes at `done` until every byte is
  // out; a return of 0 or -1 ends it as a failure.
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // close runs even after a failed write, so the descriptor is released; a close error also counts
  // as failure, and one exception covers every failure path.
  if (::close(fd) != 0) ok = false;
  if (!ok) throw std::runtime_error("HEaaN: cannot write " + path);
}

}  // namespace format

namespace {

// Context is tested through its boolean conversion, so a null context is rejected before any
// member dereferences it.
void requireContext(const Context& c) {
  if (!c) throw std::invalid_argument("HEaaN: null context");
}

// Largest body of one polynomial object of the context (all primes, three
// polynomials) plus room for its header fields.
size_t polyObjectBound(const Context& c) {
  // Counts 8 bytes per 64-bit word. For example, degree 16384 with 3 key primes gives 16384*3*8*3
  // = 1,179,648, plus 4096 = 1,183,744 bytes as the largest frame accepted.
  return c->engine()->polyDegree() * c->engine()->keyBasisSize() * 8 * 3 + 4096;
}

void writeFramed(std::ostream& out, uint16_t tag, const std::vector<uint8_t>& body) {
  engine::saveObject(out, tag, body);
}

// Scans the raw words of every prime row; zero stays all zero under the RNS and NTT maps, so the
// test holds whatever form the polynomial is in.
bool allZero(const engine::RnsPoly& p) {
  return std::all_of(p.data(), p.data() + p.wordCount(), [](uint64_t w) { return w == 0; });
}

}  // namespace

// ---- Message ----

Message::Message(int logSlots, std::complex<double> fill) {
  // The count is a power of two: logSlots 3 gives 8 slots all equal to fill, and 16 gives the
  // largest, 65536.
  if (logSlots < 0 || logSlots > 16) throw std::invalid_argument("HEaaN::Message: log of the slot count must be in 0..16");
  data_.assign(size_t{1} << logSlots, fill);
}

// ---- Plaintexts and ciphertexts ----

namespace detail {

template <class Inner>
LevelledObject<Inner>::LevelledObject(const Context& context, uint16_t tag, const char* name)
    : context_(context), tag_(tag), name_(name) {
  // tag_ and name_ choose the frame tag and the error text, which lets one template serve both
  // plaintexts and ciphertexts.
  requireContext(context_);
}

template <class Inner>
double LevelledObject<Inner>::getCurrentScaleFactor() const {
  // The engine keeps the scale as a plain factor, so a scale of 2^40 reports 40.
  return std::log2(inner_.scale());
}

template <class Inner>
void LevelledObject<Inner>::save(std::ostream& out) const {
  if (empty()) throw std::invalid_argument(std::string("HEaaN::") + name_ + "::save: empty object");
  // Body layout: u16 version, i32 rescale counter, then the engine object's own bytes; load reads
  // these fields in the same order.
  engine::ByteWriter w;
  w.u16(format::kVersion);
  w.i32(rescaleCounter_);
  inner_.save(w);
  writeFramed(out, tag_, w.data());
}

template <class Inner>
void LevelledObject<Inner>::load(std::istream& in) {
  const std::string where = std::string("HEaaN::") + name_ + "::load";
  // The context-derived bound caps how large a frame may be before its body is read.
  const std::vector<uint8_t> body = engine::loadObject(in, tag_, polyObjectBound(context_));
  engine::ByteReader r(body);
  if (r.u16() != format::kVersion) throw std::runtime_error(where + ": unknown format version");
  const int32_t counter = r.i32();
  // Parses into a local and validates it before touching members, so a failed load keeps the
  // previous object and counter.
  Inner loaded = Inner::load(*context_->engine(), r);
  r.expectEnd();
  // A counter may run up to one past the level: at level 2, values 0..3 are accepted.
  if (counter < 0 || counter > static_cast<int32_t>(loaded.level()) + 1)
    throw std::runtime_error(where + ": rescale counter out of range");
  inner_ = std::move(loaded);
  rescaleCounter_ = counter;
}

// Explicit instantiations that match the header's extern template declarations, so the member
// definitions above are emitted once, here.
template class LevelledObject<engine::Plaintext>;
template class LevelledObject<engine::Ciphertext>;

}  // namespace detail

Plaintext::Plaintext(const Context& context) : LevelledObject(context, format::kPlaintextTag, "Plaintext") {}

// A plaintext counts as zero when every word of its polynomial is zero.
bool Plaintext::isZero() const { return allZero(inner().poly()); }

Ciphertext::Ciphertext(const Context& context, bool isExtended)
    : LevelledObject(context, format::kCiphertextTag, "Ciphertext") {
  // The flag is accepted only as false; true throws before the object can be used.
  if (isExtended) throw std::invalid_argument("HEaaN::Ciphertext: extended ciphertexts are not offered");
}

const uint64_t* Ciphertext::getPolyData(size_t poly, size_t prime) const {
  // Levels count from 0, so `prime` may equal the level: at level 2, rows 0, 1 and 2 are valid.
  if (poly >= inner().size() || prime > inner().level())
    throw std::out_of_range("HEaaN::Ciphertext::getPolyData: index out of range");
  return inner().poly(poly).row(prime);
}

// A ciphertext with no polynomials leaves the loop unentered and counts as zero.
bool Ciphertext::isZero() const {
  for (size_t i = 0; i < inner().size(); ++i)
    if (!allZero(inner().poly(i))) return false;
  return true;
}

// ---- SecretKey ----

namespace {
// Form byte written after the seed: a full key also carries the engine key's bytes, while a seed
// key carries only the seed and is rebuilt by expand on load.
constexpr uint8_t kFullKey = 1;
constexpr uint8_t kSeedKey = 2;
}  // namespace

// The key depends on the seed alone, so keeping seed_ is enough to rebuild it later.
SecretKey::SecretKey(const Context& context) : context_(context) {
  requireContext(context_);
  seed_ = engine::freshSeed();
  expand();
}

// Draws n ternary coefficients from a PRNG seeded with seed_, so the same seed always gives the
// same key. It then reduces them into the key primes, moves them to NTT form, wipes the signed
// copy and tags the result with the key parms id.
void SecretKey::expand() {
  const engine::CkksContext& c = *context_->engine();
  const size_t n = c.polyDegree();
  engine::Prng prng(seed_);
  std::vector<int64_t> s(n);
  engine::sampleTernary(prng, s.data(), n);
  const auto primes = engine::polyops::keyPrimes(c);
  engine::RnsPoly p(n, primes.size(), false);
  engine::polyops::fromSigned(c, s.data(), p, primes);
  engine::polyops::forwardNtt(c, p, primes);
  engine::secureZero(s.data(), s.size() * sizeof(int64_t));
  engine::SecretKey key;
  key.poly() = std::move(p);
  key.setParmsId(c.keyParmsId());
  inner_ = std::move(key);
}

// Reads version, seed and form byte. The seed is read in both forms because derivedSeed needs it
// even when the full key bytes are present.
SecretKey::SecretKey(const Context& context, std::istream& in) : context_(context) {
  requireContext(context_);
  std::vector<uint8_t> body = engine::loadObject(in, format::kSecretKeyTag, polyObjectBound(context_));
  engine::ByteReader r(body);
  if (r.u16() != format::kVersion) throw std::runtime_error("HEaaN::SecretKey: unknown format version");
  r.bytes(seed_.data(), seed_.size());
  const uint8_t form = r.u8();
  if (form == kSeedKey) {
    r.expectEnd();
    expand();
  } else if (form == kFullKey) {
    inner_ = engine::SecretKey::load(*context_->engine(), r);
    r.expectEnd();
  } else {
    throw std::runtime_error("HEaaN::SecretKey: unknown key form");
  }
  engine::secureZero(body.data(), body.size());
}

// Blake2b keyed with the secret seed over the label: different labels give unrelated seeds, and
// the same key always reproduces each one.
engine::Seed SecretKey::derivedSeed(const std::string& label) const {
  engine::Seed out;
  engine::Blake2b::hash(out.data(), out.size(), label.data(), label.size(), seed_.data(), seed_.size());
  return out;
}

void SecretKey::save(std::ostream& out) const {
  engine::ByteWriter w;
  w.u16(format::kVersion);
  w.bytes(seed_.data(), seed_.size());
  w.u8(kFullKey);
  inner_.save(w);
  std::vector<uint8_t> body = w.take();
  writeFramed(out, format::kSecretKeyTag, body);
  engine::secureZero(body.data(), body.size());
}

// Writes only version, seed and form byte; the loading constructor re-expands the key from the
// seed.
void SecretKey::saveSeedOnly(std::ostream& out) const {
  engine::ByteWriter w;
  w.u16(format::kVersion);
  w.bytes(seed_.data(), seed_.size());
  w.u8(kSeedKey);
  std::vector<uint8_t> body = w.take();
  writeFramed(out, format::kSecretKeyTag, body);
  engine::secureZero(body.data(), body.size());
}

// Builds the same body as save(std::ostream&) but frames it in memory, so the whole frame passes
// through writeOwnerOnlyFile and is wiped afterwards.
void SecretKey::save(const std::string& path) const {
  engine::ByteWriter w;
  w.u16(format::kVersion);
  w.bytes(seed_.data(), seed_.size());
  w.u8(kFullKey);
  inner_.save(w);
  std::vector<uint8_t> frame = engine::encodeObject(format::kSecretKeyTag, w.data());
  format::writeOwnerOnlyFile(path, frame);
  engine::secureZero(frame.data(), frame.size());
}

// ---- KeyPack ----

KeyPack::KeyPack(const Context& context) : context_(context) { requireContext(context_); }

namespace {
// Kind byte at the start of each key record in a key pack stream.
constexpr uint8_t kEncKey = 1, kMultKey = 2, kGaloisKey = 3, kEncapsulationKeys = 4;
}

// Writes a head frame holding the version and the record count, then one kKeyTag frame per key:
// kind, element (0 except for Galois keys) and a blob of engine bytes. Galois keys go one element
// per record; with both encryption and multiplication keys and 4 elements, the count is 6.
void KeyPack::save(std::ostream& out) const {
  engine::ByteWriter head;
  head.u16(format::kVersion);
  const std::vector<uint32_t> elements = rotKeys.elements();
  head.u32(static_cast<uint32_t>((hasEncKey() ? 1 : 0) + (hasMultKey() ? 1 : 0) + (hasBootstrapKeys() ? 1 : 0) +
                                 elements.size()));
  writeFramed(out, format::kKeyPackTag, head.data());
  auto put = [&](uint8_t kind, uint32_t element, const std::vector<uint8_t>& bytes) {
    engine::ByteWriter w;
    w.u8(kind);
    w.u32(element);
    w.blob(bytes);
    writeFramed(out, format::kKeyTag, w.data());
  };
  if (hasEncKey()) put(kEncKey, 0, encKey.toBytes());
  if (hasMultKey()) put(kMultKey, 0, multKey.toBytes());
  if (hasBootstrapKeys()) put(kEncapsulationKeys, 0, encapsulation.toBytes());
  for (uint32_t g : elements) {
    engine::GaloisKeys one;
    one.set(g, rotKeys.key(g));
    put(kGaloisKey, g, one.toBytes());
  }
}

void KeyPack::load(std::istream& in) {
  const engine::CkksContext& c = *context_->engine();
  // The head is only the version and count (6 bytes), so 64 is a loose cap.
  const std::vector<uint8_t> headBody = engine::loadObject(in, format::kKeyPackTag, 64);
  engine::ByteReader head(headBody);
  if (head.u16() != format::kVersion) throw std::runtime_error("HEaaN::KeyPack::load: unknown format version");
  const uint32_t count = head.u32();
  head.expectEnd();
  // At most the encryption, multiplication and bootstrapping keys and one
  // key per Galois element.
  if (count > c.polyDegree() + 3) throw std::runtime_error("HEaaN::KeyPack::load: too many keys");
  // The raiser exists only for bootstrappable contexts. It sizes and parses encapsulation keys
  // against its low context; without it such records fall through to the "unknown" error.
  std::unique_ptr<engine::ModulusRaiser> raiser;
  if (context_->bootstrapPlan()) raiser = std::make_unique<engine::ModulusRaiser>(context_->engine());
  // The blob may reach keyBound; the frame bound adds 64 for the kind, element and blob length
  // fields.
  const size_t keyBound =
      std::max(engine::KeySwitchKey::maxBodySize(c),
               raiser ? engine::EncapsulationKeys::maxBodySize(c, *raiser->lowContext()) : size_t{0}) +
      4096;
  // Keys collect in locals and are moved into the pack only after every record parses, which keeps
  // a failed load from changing the pack.
  engine::PublicKey enc;
  engine::RelinKeys mult;
  engine::GaloisKeys rot;
  engine::EncapsulationKeys encapsulationKeys;
  for (uint32_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> body = engine::loadObject(in, format::kKeyTag, keyBound + 64);
    engine::ByteReader r(body);
    const uint8_t kind = r.u8();
    const uint32_t element = r.u32();
    const std::vector<uint8_t> bytes = r.blob(keyBound);
    r.expectEnd();
    // Each kind is accepted once and each Galois element once; a second record of either fails as
    // repeated.
    if (kind == kEncKey && enc.empty()) {
      enc = engine::PublicKey::fromBytes(c, bytes.data(), bytes.size());
    } else if (kind == kMultKey && mult.empty()) {
      mult = engine::RelinKeys::fromBytes(c, bytes.data(), bytes.size());
    } else if (kind == kEncapsulationKeys && raiser && encapsulationKeys.empty()) {
      encapsulationKeys = engine::EncapsulationKeys::fromBytes(c, *raiser->lowContext(), bytes.data(), bytes.size());
    } else if (kind == kGaloisKey && !rot.has(element)) {
      engine::GaloisKeys one = engine::GaloisKeys::fromBytes(c, bytes.data(), bytes.size());
      // A Galois record must hold exactly the key named by its element field.
      if (one.size() != 1 || !one.has(element)) throw std::runtime_error("HEaaN::KeyPack::load: key does not match its element");
      rot.set(element, one.key(element));
    } else {
      throw std::runtime_error("HEaaN::KeyPack::load: unknown or repeated key");
    }
  }
  // All four members are replaced, so a key absent from the stream leaves its member empty.
  encKey = std::move(enc);
  multKey = std::move(mult);
  rotKeys = std::move(rot);
  encapsulation = std::move(encapsulationKeys);
}

// ---- KeyGenerator ----

namespace {
// Label for derivedSeed; any other label yields a different sparse seed and thus different
// encapsulation keys for the same secret key.
const char kSparseSeedLabel[] = "HEaaN stand-in sparse secret of bootstrapping v1";
}  // namespace

// own_ is always built, and pack_ points at it here; copying is deleted because a copy's pack_
// would still point into the source's own_.
KeyGenerator::KeyGenerator(const Context& context, const SecretKey& secretKey)
    : context_(context),
      sparseSeed_(secretKey.derivedSeed(kSparseSeedLabel)),
      gen_(context->engine(), secretKey.inner()),
      own_(context),
      pack_(&own_) {}

KeyGenerator::KeyGenerator(const Context& context, const SecretKey& secretKey, KeyPack& pack)
    : context_(context),
      sparseSeed_(secretKey.derivedSeed(kSparseSeedLabel)),
      gen_(context->engine(), secretKey.inner()),
      own_(context),
      pack_(&pack) {
  if (pack.context() != context) throw std::invalid_argument("HEaaN::KeyGenerator: key pack of another context");
}

void KeyGenerator::genEncKey() { pack_->encKey = gen_.createPublicKey(); }
void KeyGenerator::genMultKey() { pack_->multKey = gen_.createRelinKeys(); }

void KeyGenerator::addGalois(uint32_t element) {
  // An element already in the pack is skipped, so repeated or overlapping requests generate
  // nothing new.
  if (pack_->rotKeys.has(element)) return;
  engine::GaloisKeys k = gen_.createGaloisKeys({element});
  pack_->rotKeys.set(element, k.key(element));
}

void KeyGenerator::genConjKey() { addGalois(context_->engine()->conjugationElement()); }

void KeyGenerator::genRotKeyBundle() {
  const long slots = static_cast<long>(context_->slotCount());
  // Powers of two below the slot count: with 8192 slots, steps 1, 2, ..., 4096 give 13 keys.
  for (long step = 1; step < slots; step *= 2) addGalois(context_->engine()->galoisElementForStep(step));
}

void KeyGenerator::genLeftRotKey(long step) {
  const long slots = static_cast<long>(context_->slotCount());
  // Normalises into 0..slots-1: with 8 slots, step -3 gives 5 and step 8 gives 0, which needs no
  // key.
  const long s = ((step % slots) + slots) % slots;
  if (s == 0) return;
  addGalois(context_->engine()->galoisElementForStep(s));
}

void KeyGenerator::genRightRotKey(long step) {
  const long slots = static_cast<long>(context_->slotCount());
  // A right rotation by k equals a left rotation by slots-k: with 8 slots, right 3 becomes left 5,
  // and right 0 becomes left 8, which normalises to 0.
  genLeftRotKey(slots - ((step % slots) + slots) % slots);
}

void KeyGenerator::genRotKeysForBootstrap(int logSlots, bool isComplex) {
  const engine::BootstrapPlan* plan = context_->bootstrapPlan();
  if (!plan) throw std::invalid_argument("HEaaN::KeyGenerator::genRotKeysForBootstrap: the context cannot bootstrap");
  if (isComplex || logSlots != getLogFullSlots(context_))
    throw std::invalid_argument("HEaaN::KeyGenerator::genRotKeysForBootstrap: only full slots are offered");
  const long slots = static_cast<long>(context_->slotCount());
  // Plan steps are normalised as in genLeftRotKey, and zero steps are skipped.
  for (long step : plan->rotationSteps()) {
    const long s = ((step % slots) + slots) % slots;
    if (s != 0) addGalois(context_->engine()->galoisElementForStep(s));
  }
  genConjKey();
  // Encapsulation keys are made only once per pack, from sparseSeed_ and the plan's Hamming
  // weight, so the same secret key always gives the same sparse secret.
  if (pack_->encapsulation.empty())
    pack_->encapsulation =
        engine::ModulusRaiser(context_->engine()).createKeys(gen_.secretKey(), sparseSeed_, plan->hammingWeight());
}

void KeyGenerator::save(const std::string& directory) const {
  std::ofstream out(directory + "/keypack.bin", std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("HEaaN::KeyGenerator::save: cannot create " + directory + "/keypack.bin");
  pack_->save(out);
  // Flushes before checking the stream, so buffered write errors show up as an exception here.
  out.flush();
  if (!out) throw std::runtime_error("HEaaN::KeyGenerator::save: cannot write " + directory + "/keypack.bin");
}

}  // namespace tilecrypt::heaan
