/*
 * Wraps an underlying engine's encoder, encryptor, decryptor, evaluator and bootstrapper behind
 * checked operations on Message, Plaintext and Ciphertext objects that each carry a Context and a
 * rescale counter. Each operation first checks that its operands share the object's context and
 * are non-empty. It then works on a copy or a local and moves the result into the output only at
 * the end, so a thrown error leaves the output untouched and the output may alias an input.
 * HomEvaluator tracks pending rescales through the counter: products set it to 1, rescale lowers
 * it, inverseRescale raises it, and products and bootstraps settle or refuse counters above zero.
 * Bootstrapper borrows the HomEvaluator's key pack and needs makeBootConstants before any
 * bootstrap call.
 */
#include "platform/heaan/Evaluator.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/MessageOps.h"
#include "engine/Modular.h"

namespace tilecrypt::heaan {

namespace {

// Every validation failure in this file surfaces as std::invalid_argument with one common prefix,
// which is what the header promises callers.
[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("HEaaN: " + what); }

// Two objects may be combined only when their contexts compare equal; nearly every operation runs
// this on each operand and on the output.
void sameContext(const Context& a, const Context& b) {
  if (a != b) fail("operands of different contexts");
}

// The cast to size_t happens only after checkLevel returns, so the levels this yields are exactly
// those checkLevel accepts.
size_t levelOf(const Context& c, int level) {
  c->checkLevel(level);
  return static_cast<size_t>(level);
}

// Partially filled messages are refused, not padded: an 8-slot message in a 16-slot context fails
// here.
void checkMessage(const Context& c, const Message& m) {
  if (m.getSize() != c->slotCount())
    fail("a message of " + std::to_string(m.getSize()) + " slots does not fill the context's " +
         std::to_string(c->slotCount()) + " slots");
}

// Fresh encodings and encryptions always start with counter 0; a nonzero request is refused rather
// than simulated.
void checkCounter(int counter) {
  if (counter != 0) fail("fresh encodings and encryptions have no pending rescale");
}

}  // namespace

// ---- EnDecoder ----

EnDecoder::EnDecoder(const Context& context) : context_(context) {
  // Refusing a null context here lets every later member dereference context_ without checking.
  if (!context_) fail("null context");
}

// Checks run before any work: slot count, then counter, then level. The values are encoded at
// level l through the context's scale table, so a ciphertext at the same level needs no adjustment
// to meet this plaintext.
Plaintext EnDecoder::encode(const Message& message, int level, int rescaleCounter) const {
  checkMessage(context_, message);
  checkCounter(rescaleCounter);
  const size_t l = levelOf(context_, level);
  Plaintext p(context_);
  context_->scales().encode(context_->encoder(), message.values(), l, p.inner());
  return p;
}

// Without a level, encoding targets the context's maximum level.
Plaintext EnDecoder::encode(const Message& message) const { return encode(message, context_->maxLevel()); }

// The engine decode may yield a longer vector; only the leading entries up to the Message's size
// are copied and the rest are dropped.
Message EnDecoder::decode(const Plaintext& plaintext) const {
  sameContext(context_, plaintext.context());
  if (plaintext.empty()) fail("empty plaintext");
  std::vector<std::complex<double>> values;
  context_->encoder().decode(plaintext.inner(), values);
  Message m(getLogFullSlots(context_));
  for (size_t i = 0; i < m.getSize(); ++i) m[i] = values[i];
  return m;
}

// ---- Encryptor ----

Encryptor::Encryptor(const Context& context) : context_(context), endecoder_(context) {}

namespace {

// Shared by the public-key paths: the pack must belong to this context and hold an encryption key.
// The returned reference lives as long as the pack.
const engine::PublicKey& encKeyOf(const Context& c, const KeyPack& pack) {
  sameContext(c, pack.context());
  if (!pack.hasEncKey()) fail("the key pack has no encryption key");
  return pack.encKey;
}

}  // namespace

// Message overloads encode first and delegate to the Plaintext overloads, so the plaintext checks
// and counter copying live in one place. The counter check runs first, so a nonzero request fails
// before any encoding.
void Encryptor::encrypt(const Message& message, const KeyPack& pack, Ciphertext& out, int level,
                        int rescaleCounter) const {
  checkCounter(rescaleCounter);
  encrypt(endecoder_.encode(message, level), pack, out);
}

void Encryptor::encrypt(const Message& message, const SecretKey& key, Ciphertext& out, int level,
                        int rescaleCounter) const {
  checkCounter(rescaleCounter);
  encrypt(endecoder_.encode(message, level), key, out);
}

// Without a level, encryption targets the context's maximum level.
void Encryptor::encrypt(const Message& message, const KeyPack& pack, Ciphertext& out) const {
  encrypt(message, pack, out, context_->maxLevel());
}

void Encryptor::encrypt(const Message& message, const SecretKey& key, Ciphertext& out) const {
  encrypt(message, key, out, context_->maxLevel());
}

// A temporary engine encryptor is built per call from the pack's public key. The ciphertext lands
// in a local, so out is written only after encryption succeeds, and the plaintext's rescale
// counter is carried over.
void Encryptor::encrypt(const Plaintext& plain, const KeyPack& pack, Ciphertext& out) const {
  sameContext(context_, plain.context());
  sameContext(context_, out.context());
  if (plain.empty()) fail("empty plaintext");
  engine::Encryptor enc(context_->engine(), encKeyOf(context_, pack));
  engine::Ciphertext c;
  enc.encrypt(plain.inner(), c);
  out.inner() = std::move(c);
  out.setRescaleCounter(plain.getRescaleCounter());
}

// Symmetric variant: the secret key itself must also share the context, a check the pack path
// makes inside encKeyOf.
void Encryptor::encrypt(const Plaintext& plain, const SecretKey& key, Ciphertext& out) const {
  sameContext(context_, plain.context());
  sameContext(context_, out.context());
  sameContext(context_, key.context());
  if (plain.empty()) fail("empty plaintext");
  engine::Encryptor enc(context_->engine(), key.inner());
  engine::Ciphertext c;
  enc.encryptSymmetric(plain.inner(), c);
  out.inner() = std::move(c);
  out.setRescaleCounter(plain.getRescaleCounter());
}

// Encrypts zero at like's level and scale, so the result can be added to like without alignment.
// The counter is read before out is overwritten because out may be the same object as like.
void Encryptor::encryptZeroLike(const Ciphertext& like, const KeyPack& pack, Ciphertext& out) const {
  sameContext(context_, like.context());
  sameContext(context_, out.context());
  if (like.empty()) fail("empty ciphertext");
  engine::Encryptor enc(context_->engine(), encKeyOf(context_, pack));
  engine::Ciphertext c;
  enc.encryptZero(like.inner().level(), like.inner().scale(), c);
  const int counter = like.getRescaleCounter();
  out.inner() = std::move(c);
  out.setRescaleCounter(counter);
}

// Symmetric encryption of zero; as above, the counter is saved before out, which may alias like,
// is replaced.
void Encryptor::encryptZeroLike(const Ciphertext& like, const SecretKey& key, Ciphertext& out) const {
  sameContext(context_, like.context());
  sameContext(context_, out.context());
  sameContext(context_, key.context());
  if (like.empty()) fail("empty ciphertext");
  engine::Encryptor enc(context_->engine(), key.inner());
  engine::Ciphertext c;
  enc.encryptZeroSymmetric(like.inner().level(), like.inner().scale(), c);
  const int counter = like.getRescaleCounter();
  out.inner() = std::move(c);
  out.setRescaleCounter(counter);
}

// ---- Decryptor ----

Decryptor::Decryptor(const Context& context) : context_(context) {
  if (!context_) fail("null context");
}

// The decrypted plaintext keeps the ciphertext's rescale counter, so a pending rescale stays
// visible after decryption.
void Decryptor::decrypt(const Ciphertext& in, const SecretKey& key, Plaintext& out) const {
  sameContext(context_, in.context());
  sameContext(context_, key.context());
  sameContext(context_, out.context());
  if (in.empty()) fail("empty ciphertext");
  engine::Decryptor dec(context_->engine(), key.inner());
  engine::Plaintext p;
  dec.decrypt(in.inner(), p);
  out.inner() = std::move(p);
  out.setRescaleCounter(in.getRescaleCounter());
}

// Decrypts into a temporary plaintext and decodes it with a throwaway EnDecoder; the Message is
// assigned only once both steps succeed.
void Decryptor::decrypt(const Ciphertext& in, const SecretKey& key, Message& out) const {
  Plaintext p(context_);
  decrypt(in, key, p);
  out = EnDecoder(context_).decode(p);
}

// ---- HomEvaluator ----

HomEvaluator::HomEvaluator(const Context& context, const KeyPack& pack) : context_(context), pack_(&pack) {
  // Only a pointer to the pack is kept, so the pack must outlive this evaluator.
  if (!context_) fail("null context");
  sameContext(context_, pack.context());
}

void HomEvaluator::checkOperand(const Ciphertext& a) const {
  sameContext(context_, a.context());
  if (a.empty()) fail("empty ciphertext");
}

void HomEvaluator::checkOperand(const Plaintext& p) const {
  sameContext(context_, p.context());
  if (p.empty()) fail("empty plaintext");
}

// A ciphertext with more than two polynomials, as tensor leaves it, is relinearized back to two
// with the pack's multiplication key. Two-polynomial inputs return early and need no key.
void HomEvaluator::relinIfNeeded(Ciphertext& a) const {
  if (a.inner().size() <= 2) return;
  if (!pack_->hasMultKey()) fail("the key pack has no multiplication key");
  context_->evaluator().relinearize(a.inner(), pack_->multKey);
}

// Returns a relinearized copy with no pending rescale. A counter of 1 costs one rescale, that is
// one level, while counters of 2 or more are refused.
Ciphertext HomEvaluator::settledCopy(const Ciphertext& a) const {
  Ciphertext x = a;
  relinIfNeeded(x);
  if (x.getRescaleCounter() > 0) {
    if (x.getRescaleCounter() > 1) fail("more than one pending rescale");
    rescale(x);
  }
  return x;
}

// Both operands must carry the same pending-rescale count. When their levels or scales differ, the
// copies are aligned by the context's scale helper before adding, and working on the copies x and
// y lets out be a or b.
void HomEvaluator::addSub(const Ciphertext& a, const Ciphertext& b, Ciphertext& out, bool subtract) const {
  checkOperand(a);
  checkOperand(b);
  sameContext(context_, out.context());
  if (a.getRescaleCounter() != b.getRescaleCounter()) fail("operands with different rescale counters");
  Ciphertext x = a, y = b;
  if (x.getLevel() != y.getLevel() || x.inner().scale() != y.inner().scale())
    context_->scales().alignForAdd(context_->evaluator(), x.inner(), y.inner());
  if (subtract) context_->evaluator().sub(x.inner(), y.inner());
  else context_->evaluator().add(x.inner(), y.inner());
  out = std::move(x);
}

void HomEvaluator::add(const Ciphertext& a, const Ciphertext& b, Ciphertext& out) const { addSub(a, b, out, false); }
void HomEvaluator::sub(const Ciphertext& a, const Ciphertext& b, Ciphertext& out) const { addSub(a, b, out, true); }

engine::Plaintext HomEvaluator::plainAt(const Plaintext& p, size_t level) const {
  // Decoded and encoded again at the target level's scale: plaintexts carry
  // no noise, so this loses only the encoding's rounding.
  std::vector<std::complex<double>> values;
  context_->encoder().decode(p.inner(), values);
  engine::Plaintext out;
  context_->scales().encode(context_->encoder(), values, level, out);
  return out;
}

// Encodes one complex constant at an explicitly given level and scale, so it can either match a
// ciphertext exactly or use a level's table scale.
engine::Plaintext HomEvaluator::constantAt(std::complex<double> c, size_t level, double scale) const {
  engine::Plaintext out;
  context_->encoder().encode(c, scale, level, out);
  return out;
}

// Callers have already matched p to a's level and scale; the copy keeps a intact when out aliases
// it.
void HomEvaluator::addSubPlain(const Ciphertext& a, const engine::Plaintext& p, Ciphertext& out, bool subtract) const {
  Ciphertext x = a;
  if (subtract) context_->evaluator().subPlain(x.inner(), p);
  else context_->evaluator().addPlain(x.inner(), p);
  out = std::move(x);
}

namespace {

// The plaintext at the ciphertext's level and scale: as it is when both
// match, re-encoded otherwise.
engine::Plaintext matchPlain(const Context& c, const Plaintext& p, const Ciphertext& a) {
  const engine::Plaintext& in = p.inner();
  // When level and scale already match, the stored encoding is returned by value, skipping the
  // decode and encode round trip.
  if (in.level() == a.inner().level() && in.scale() == a.inner().scale()) return in;
  std::vector<std::complex<double>> values;
  c->encoder().decode(in, values);
  engine::Plaintext out;
  // Re-encoded at the ciphertext's own scale, not the level's table scale, so addPlain and
  // subPlain see equal scales.
  c->encoder().encode(values, a.inner().scale(), a.inner().level(), out);
  return out;
}

}  // namespace

// b's rescale counter plays no part; only its values, re-encoded to a's level and scale, reach the
// sum.
void HomEvaluator::add(const Ciphertext& a, const Plaintext& b, Ciphertext& out) const {
  checkOperand(a);
  checkOperand(b);
  sameContext(context_, out.context());
  addSubPlain(a, matchPlain(context_, b, a), out, false);
}

void HomEvaluator::sub(const Ciphertext& a, const Plaintext& b, Ciphertext& out) const {
  checkOperand(a);
  checkOperand(b);
  sameContext(context_, out.context());
  addSubPlain(a, matchPlain(context_, b, a), out, true);
}

// The constant is encoded directly at a's level and scale, so no alignment step is needed.
void HomEvaluator::add(const Ciphertext& a, std::complex<double> c, Ciphertext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  addSubPlain(a, constantAt(c, a.inner().level(), a.inner().scale()), out, false);
}

void HomEvaluator::sub(const Ciphertext& a, std::complex<double> c, Ciphertext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  addSubPlain(a, constantAt(c, a.inner().level(), a.inner().scale()), out, true);
}

// Negation keeps level, scale and counter as they are.
void HomEvaluator::negate(const Ciphertext& a, Ciphertext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  Ciphertext x = a;
  context_->evaluator().negate(x.inner());
  out = std::move(x);
}

// Settles both operands (relinearized, a single pending rescale cleared), then lets the scale
// helper bring them to a common level and scale before multiply sees them.
void HomEvaluator::prepareProduct(const Ciphertext& a, const Ciphertext& b, Ciphertext& x, Ciphertext& y) const {
  checkOperand(a);
  checkOperand(b);
  x = settledCopy(a);
  y = settledCopy(b);
  context_->scales().alignForMultiply(context_->evaluator(), x.inner(), y.inner());
}

void HomEvaluator::tensor(const Ciphertext& a, const Ciphertext& b, Ciphertext& out) const {
  sameContext(context_, out.context());
  Ciphertext x(context_), y(context_);
  prepareProduct(a, b, x, y);
  // Level 0 is refused because the product's pending rescale would need a level below it.
  if (x.getLevel() == 0) fail("no level left for a product");
  context_->evaluator().multiply(x.inner(), y.inner());
  // Set to 1, not incremented, since settledCopy cleared both inputs' counters.
  x.setRescaleCounter(1);
  out = std::move(x);
}

void HomEvaluator::multWithoutRescale(const Ciphertext& a, const Ciphertext& b, Ciphertext& out) const {
  // Checking the key first makes a missing key fail before any multiplication; relinIfNeeded then
  // takes the three-polynomial tensor back to two.
  if (!pack_->hasMultKey()) fail("the key pack has no multiplication key");
  Ciphertext x(context_);
  tensor(a, b, x);
  relinIfNeeded(x);
  out = std::move(x);
}

// Full product: relinearized, then rescaled, so the result has counter 0 and sits one level below
// the aligned inputs.
void HomEvaluator::mult(const Ciphertext& a, const Ciphertext& b, Ciphertext& out) const {
  Ciphertext x(context_);
  multWithoutRescale(a, b, x);
  rescale(x);
  out = std::move(x);
}

// Squaring reuses the two-operand paths with a passed as both inputs.
void HomEvaluator::square(const Ciphertext& a, Ciphertext& out) const { mult(a, a, out); }
void HomEvaluator::squareWithoutRescale(const Ciphertext& a, Ciphertext& out) const { multWithoutRescale(a, a, out); }

void HomEvaluator::multWithoutRescale(const Ciphertext& a, const Plaintext& b, Ciphertext& out) const {
  checkOperand(a);
  checkOperand(b);
  sameContext(context_, out.context());
  Ciphertext x = settledCopy(a);
  if (x.getLevel() == 0) fail("no level left for a product");
  // The product happens at the lower of the two levels. For example, a ciphertext at level 5 and a
  // plaintext at level 3 meet at level 3: the ciphertext is levelled down, and the plaintext is
  // kept only if its scale is already the table scale of level 3.
  const size_t level = std::min(x.inner().level(), b.inner().level());
  if (x.inner().level() != level || !context_->scales().isLevelScale(x.inner().scale(), level))
    context_->scales().levelDown(context_->evaluator(), x.inner(), level);
  // Catches a plaintext at level 0 pulling the ciphertext down to a level with no rescale left.
  if (level == 0) fail("no level left for a product");
  const engine::Plaintext p = (b.inner().level() == level && context_->scales().isLevelScale(b.inner().scale(), level))
                                  ? b.inner()
                                  : plainAt(b, level);
  context_->evaluator().multiplyPlain(x.inner(), p);
  x.setRescaleCounter(1);
  out = std::move(x);
}

void HomEvaluator::mult(const Ciphertext& a, const Plaintext& b, Ciphertext& out) const {
  Ciphertext x(context_);
  multWithoutRescale(a, b, x);
  rescale(x);
  out = std::move(x);
}

void HomEvaluator::multWithoutRescale(const Ciphertext& a, std::complex<double> c, Ciphertext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  Ciphertext x = settledCopy(a);
  const size_t level = x.inner().level();
  if (level == 0) fail("no level left for a product");
  // The ciphertext is brought to the level's table scale and the constant is encoded at that same
  // scale, so both factors carry the scale the table assigns to this level.
  if (!context_->scales().isLevelScale(x.inner().scale(), level))
    context_->scales().levelDown(context_->evaluator(), x.inner(), level);
  context_->evaluator().multiplyPlain(x.inner(), constantAt(c, level, context_->scales().scale(level)));
  x.setRescaleCounter(1);
  out = std::move(x);
}

void HomEvaluator::mult(const Ciphertext& a, std::complex<double> c, Ciphertext& out) const {
  Ciphertext x(context_);
  multWithoutRescale(a, c, x);
  rescale(x);
  out = std::move(x);
}

// No encoding and no rescale are involved, so counter, level and scale pass through unchanged,
// pending rescales included.
void HomEvaluator::multInteger(const Ciphertext& a, int64_t n, Ciphertext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  Ciphertext x = a;
  context_->evaluator().multiplyInteger(x.inner(), n);
  out = std::move(x);
}

void HomEvaluator::multImagUnit(const Ciphertext& a, Ciphertext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  Ciphertext x = a;
  // The engine routine takes no key; like multInteger, this leaves level, scale and counter as
  // they are.
  engine::multiplyByImaginaryUnit(*context_->engine(), x.inner());
  out = std::move(x);
}

// Relinearizes a copy; a two-polynomial input comes back as a plain copy.
void HomEvaluator::relinearize(const Ciphertext& a, Ciphertext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  Ciphertext x = a;
  relinIfNeeded(x);
  out = std::move(x);
}

// Works in place and on this object, not a copy. A product at level 5 with counter 1 becomes level
// 4 with counter 0; level 0 is refused since no level lies below.
void HomEvaluator::rescale(Ciphertext& a) const {
  checkOperand(a);
  if (a.getRescaleCounter() < 1) fail("no pending rescale");
  if (a.getLevel() == 0) fail("no level left to rescale");
  context_->evaluator().rescale(a.inner());
  a.setRescaleCounter(a.getRescaleCounter() - 1);
}

// The engine's scalar multiplication is called with value 1.0 at scale d, the current level's
// table scale. The counter increment records the rescale this now calls for, and level 0 is
// refused because that rescale would have nowhere to go.
void HomEvaluator::inverseRescale(Ciphertext& a) const {
  checkOperand(a);
  if (a.getLevel() == 0) fail("no level below for the rescale to come");
  const double d = context_->scales().scale(a.inner().level());
  context_->evaluator().multiplyScalar(a.inner(), 1.0, d);
  a.setRescaleCounter(a.getRescaleCounter() + 1);
}

// Done by hand on the residue rows: d is rounded to an integer f, reduced modulo each of the rows
// 0 through level, and multiplied into every coefficient. For example, d = 2^40 gives f = 2^40,
// and each row i is multiplied by f mod q_i.
void HomEvaluator::inverseRescale(Plaintext& p) const {
  checkOperand(p);
  const size_t level = p.inner().level();
  if (level == 0) fail("no level below for the rescale to come");
  const double d = context_->scales().scale(level);
  const double factor = std::nearbyint(d);
  // The bound keeps f inside uint64_t before the cast; the negated comparison also refuses NaN,
  // since every comparison with NaN is false.
  if (!(factor >= 1.0 && factor < 18446744073709551616.0)) fail("the level's scale is not a 64-bit factor");
  const uint64_t f = static_cast<uint64_t>(factor);
  engine::Plaintext x = p.inner();
  const size_t n = context_->engine()->polyDegree();
  for (size_t i = 0; i <= level; ++i) {
    const engine::Modulus& q = context_->engine()->modulus(i);
    const uint64_t fq = f % q.value();
    uint64_t* row = x.poly().row(i);
    for (size_t j = 0; j < n; ++j) row[j] = engine::mulMod(row[j], fq, q);
  }
  // The stored scale is multiplied by d itself, not by the rounded f used on the coefficients.
  x.setScale(x.scale() * d);
  p.inner() = std::move(x);
  p.setRescaleCounter(p.getRescaleCounter() + 1);
}

// Only ciphertexts without a pending rescale can be levelled. The target must lie between 0 and
// the current level, inclusive, and the scale helper performs the drop.
void HomEvaluator::levelDown(const Ciphertext& a, int level, Ciphertext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  if (a.getRescaleCounter() != 0) fail("levelDown needs a ciphertext without pending rescale");
  if (level < 0 || level > a.getLevel()) fail("levelDown target above the ciphertext's level");
  Ciphertext x = a;
  context_->scales().levelDown(context_->evaluator(), x.inner(), static_cast<size_t>(level));
  out = std::move(x);
}

void HomEvaluator::levelDownOne(const Ciphertext& a, Ciphertext& out) const {
  checkOperand(a);
  // At level 0 the target becomes -1, which levelDown refuses.
  levelDown(a, a.getLevel() - 1, out);
}

// Decodes and re-encodes at the checked level, so unlike a ciphertext a plaintext can move up as
// well as down; the result always has counter 0.
void HomEvaluator::relevel(const Plaintext& p, int level, Plaintext& out) const {
  checkOperand(p);
  sameContext(context_, out.context());
  if (p.getRescaleCounter() != 0) fail("relevel needs a plaintext without pending rescale");
  const size_t l = levelOf(context_, level);
  engine::Plaintext x = plainAt(p, l);
  out.inner() = std::move(x);
  out.setRescaleCounter(0);
}

// Computed in the clear: both inputs are decoded, multiplied slot by slot and re-encoded at the
// lower level, so levels 7 and 4 give a level-4 plaintext with no pending rescale.
void HomEvaluator::mult(const Plaintext& a, const Plaintext& b, Plaintext& out) const {
  checkOperand(a);
  checkOperand(b);
  sameContext(context_, out.context());
  if (a.getRescaleCounter() != 0 || b.getRescaleCounter() != 0) fail("plaintexts with a pending rescale");
  std::vector<std::complex<double>> x, y;
  context_->encoder().decode(a.inner(), x);
  context_->encoder().decode(b.inner(), y);
  for (size_t i = 0; i < x.size(); ++i) x[i] *= y[i];
  engine::Plaintext res;
  context_->scales().encode(context_->encoder(), x, std::min(a.inner().level(), b.inner().level()), res);
  out.inner() = std::move(res);
  out.setRescaleCounter(0);
}

void HomEvaluator::leftRotate(const Plaintext& a, long step, Plaintext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  if (a.getRescaleCounter() != 0) fail("plaintexts with a pending rescale");
  std::vector<std::complex<double>> x;
  context_->encoder().decode(a.inner(), x);
  const long slots = static_cast<long>(x.size());
  // Reduces the step into [0, slots), so negative steps rotate right: with 8 slots, step -3 gives
  // s = 5, and output slot i takes input slot (i + 5) mod 8.
  const long s = ((step % slots) + slots) % slots;
  std::vector<std::complex<double>> y(x.size());
  for (long i = 0; i < slots; ++i) y[static_cast<size_t>(i)] = x[static_cast<size_t>((i + s) % slots)];
  engine::Plaintext res;
  context_->scales().encode(context_->encoder(), y, a.inner().level(), res);
  out.inner() = std::move(res);
  out.setRescaleCounter(0);
}

void HomEvaluator::leftRotate(const Ciphertext& a, long step, Ciphertext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  // The reduction uses the context's slot count. An effective step of 0, such as step 16 on 16
  // slots, skips relinearization and the key switch and returns a plain copy.
  const long slots = static_cast<long>(context_->slotCount());
  const long s = ((step % slots) + slots) % slots;
  Ciphertext x = a;
  if (s != 0) {
    // A three-polynomial input is relinearized first, so rotating it needs the multiplication key
    // as well as the pack's rotation keys.
    relinIfNeeded(x);
    context_->evaluator().rotate(x.inner(), s, pack_->rotKeys);
  }
  out = std::move(x);
}

// Turns a right rotation into the complementary left one: with 16 slots, step 3 becomes left 13,
// and step 0 becomes left 16, which leftRotate reduces to 0.
void HomEvaluator::rightRotate(const Ciphertext& a, long step, Ciphertext& out) const {
  const long slots = static_cast<long>(context_->slotCount());
  leftRotate(a, slots - ((step % slots) + slots) % slots, out);
}

// Conjugation uses the pack's rotation keys and, like rotation, relinearizes a three-polynomial
// input first.
void HomEvaluator::conjugate(const Ciphertext& a, Ciphertext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  Ciphertext x = a;
  relinIfNeeded(x);
  context_->evaluator().conjugate(x.inner(), pack_->rotKeys);
  out = std::move(x);
}

// Relinearizes when needed, then removes the imaginary parts with the engine routine using the
// pack's rotation keys.
void HomEvaluator::killImag(const Ciphertext& a, Ciphertext& out) const {
  checkOperand(a);
  sameContext(context_, out.context());
  Ciphertext x = a;
  relinIfNeeded(x);
  engine::removeImaginaryPart(context_->evaluator(), x.inner(), pack_->rotKeys);
  out = std::move(x);
}

// ---- Bootstrapper ----

Bootstrapper::Bootstrapper(const HomEvaluator& eval, bool isComplex) : context_(eval.context()), eval_(&eval) {
  // Construction is refused when the context has no bootstrap plan or the complex form is
  // requested. Only a pointer to the evaluator is kept, so the evaluator must outlive this object.
  if (!context_->bootstrapPlan()) fail("Bootstrapper: the context cannot bootstrap");
  if (isComplex) fail("Bootstrapper: only the real form of the constants is offered");
  // Bootstrapping runs on the chain's own scale primes; below 50 bits they
  // lose the refreshed value on every ring but the smallest (FX, N = 64).
  if (context_->quantizePrimeBits() < 50 && context_->logN() > 6)
    throw std::runtime_error("HEaaN: bootstrapping with scale primes of " +
                             std::to_string(context_->quantizePrimeBits()) +
                             " bits is not precise on this ring; this build bootstraps FX and the presets of "
                             "50-bit scales or more");
}

void Bootstrapper::makeBootConstants(int logSlots) {
  // The engine bootstrapper is built once and reused, so repeated calls with full slots leave it
  // in place; it is held as a shared_ptr to const, so copies of this object share it.
  if (logSlots != getLogFullSlots(context_)) fail("Bootstrapper: only full slots are offered");
  if (!boot_) boot_ = std::make_shared<const engine::Bootstrapper>(context_->engine(), *context_->bootstrapPlan());
}

bool Bootstrapper::isBootstrapReady(int logSlots) const {
  // Ready only after makeBootConstants, and only for the full slot count.
  return boot_ != nullptr && logSlots == getLogFullSlots(context_);
}

int Bootstrapper::getLevelAfterFullSlotBootstrap() const { return context_->bootstrapOutputLevel(); }

int Bootstrapper::getMinLevelForBootstrap() const {
  // Reports the plan's non-extended minimum input level.
  return static_cast<int>(context_->bootstrapPlan()->minInputLevel(false));
}

// Makes every refusal before any bootstrap work: constants must exist, the input must have counter
// 0 and exactly two polynomials, and the pack must hold both the multiplication and bootstrapping
// keys. The returned struct points into the pack, so the pack must stay alive for the call.
engine::BootstrapKeys Bootstrapper::keys(const Ciphertext& in) const {
  if (!boot_) fail("Bootstrapper: makeBootConstants has not been called");
  sameContext(context_, in.context());
  if (in.empty()) fail("empty ciphertext");
  if (in.getRescaleCounter() != 0) fail("Bootstrapper: the input has a pending rescale");
  if (in.inner().size() != 2) fail("Bootstrapper: the input is not relinearized");
  const KeyPack& pack = eval_->keyPack();
  if (!pack.hasMultKey() || !pack.hasBootstrapKeys())
    fail("Bootstrapper: the key pack has no bootstrapping keys");
  return engine::BootstrapKeys{&pack.multKey, &pack.rotKeys, &pack.encapsulation};
}

void Bootstrapper::one(const Ciphertext& in, Ciphertext& out, bool isComplex, bool extended) const {
  const engine::BootstrapKeys k = keys(in);
  sameContext(context_, out.context());
  engine::Ciphertext c = in.inner();
  // The output scale is the table scale of the context's bootstrap output level. The input is
  // copied into c, so in stays unchanged and out may alias it.
  const double scale = context_->scales().scale(static_cast<size_t>(context_->bootstrapOutputLevel()));
  boot_->bootstrap(c, k, isComplex ? engine::BootstrapPacking::Complex : engine::BootstrapPacking::Real, extended,
                   scale);
  out.inner() = std::move(c);
  out.setRescaleCounter(0);
}

void Bootstrapper::two(const Ciphertext& in, Ciphertext& outReal, Ciphertext& outImag, bool extended) const {
  // Splits a + i b into two real ciphertexts in one engine call; both outputs are written, with
  // counter 0, only after that call returns.
  const engine::BootstrapKeys k = keys(in);
  sameContext(context_, outReal.context());
  sameContext(context_, outImag.context());
  engine::Ciphertext a, b;
  const double scale = context_->scales().scale(static_cast<size_t>(context_->bootstrapOutputLevel()));
  boot_->bootstrapTwoReal(in.inner(), a, b, k, extended, scale);
  outReal.inner() = std::move(a);
  outReal.setRescaleCounter(0);
  outImag.inner() = std::move(b);
  outImag.setRescaleCounter(0);
}

void Bootstrapper::bootstrap(const Ciphertext& in, Ciphertext& out, bool isComplex) const {
  // The public entry points differ only in the extended flag they pass to one or two.
  one(in, out, isComplex, false);
}

void Bootstrapper::bootstrap(const Ciphertext& in, Ciphertext& outReal, Ciphertext& outImag) const {
  two(in, outReal, outImag, false);
}

void Bootstrapper::bootstrapExtended(const Ciphertext& in, Ciphertext& out, bool isComplex) const {
  one(in, out, isComplex, true);
}

void Bootstrapper::bootstrapExtended(const Ciphertext& in, Ciphertext& outReal, Ciphertext& outImag) const {
  two(in, outReal, outImag, true);
}

}  // namespace tilecrypt::heaan
