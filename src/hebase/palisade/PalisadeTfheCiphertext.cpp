/*
 * Implements the bit-sliced TFHE integer ciphertext: a shared vector of LWE bit ciphertexts on
 * which every operation runs binfhe gates obtained from the PalisadeTfheContext. The in-place
 * operations (addRaw, multiplyRaw, negate, bitwiseOperation) build a new vector and swap the
 * shared pointer in. The getBitwise* family and the comparisons return fresh ciphertexts instead.
 * Bitwise work goes through gateBits, which evaluates one gate per position with
 * engine::parallelFor, while comparison ripples compareBit and mux from bit 0 upward. Operations
 * of the abstract interface that have no boolean counterpart throw through refuse.
 */
#include "hebase/palisade/PalisadeTfheCiphertext.h"

#include <stdexcept>
#include <string>

#include "engine/Parallel.h"
#include "hebase/palisade/PalisadeTfheContext.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

namespace {

// A bootstrapped gate costs milliseconds: spread any two of them over threads.
constexpr size_t kGateWork = size_t{1} << 20;

// Fresh encryption of bit 0 under the context's secret key. It pads ciphertexts to numBits and is
// the starting verdict of a comparison. It throws through getKey when the context was never
// initialised.
palisade::LWECiphertext encryptZero(const PalisadeTfheContext& he)
{
  return he.getContext().Encrypt(he.getKey(), 0, palisade::FRESH);
}

// Always throws, naming the operation. Being noreturn lets the non-void stubs below (save, load,
// getScale, slotCount, isEmpty) compile without a return statement.
[[noreturn]] void refuse(const std::string& op)
{
  throw std::runtime_error("PalisadeTfheCiphertext::" + op + " not implemented");
}

} // namespace

// Starts with numBits encryptions of zero, so a new ciphertext already has full width; the
// encoder's encrypt later replaces the whole vector.
PalisadeTfheCiphertext::PalisadeTfheCiphertext(const PalisadeTfheContext& he)
  : AbstractCiphertext(he), context(he), bits(std::make_shared<LweVector>())
{
  for (int n = 0; n < he.getNumBits(); ++n)
    bits->push_back(encryptZero(he));
}

// given is copied, not moved from, so the caller keeps its vector. Only padding happens here, so a
// longer input keeps its extra bits. For example, numBits 8 with 3 given bits yields those 3
// followed by 5 fresh zeros.
PalisadeTfheCiphertext::PalisadeTfheCiphertext(const PalisadeTfheContext& he,
                                               LweVector& given)
  : AbstractCiphertext(he), context(he),
    bits(std::make_shared<LweVector>(given))
{
  while (bits->size() < static_cast<size_t>(he.getNumBits()))
    bits->push_back(encryptZero(he));
}

// Copies only the first numBits handles, and any bits of src beyond numBits are dropped. at(n)
// throws std::out_of_range when src holds fewer. The vector is new, so a later in-place change to
// either copy does not reach the other.
PalisadeTfheCiphertext::PalisadeTfheCiphertext(
  const PalisadeTfheCiphertext& src)
  : AbstractCiphertext(src), context(src.context),
    bits(std::make_shared<LweVector>())
{
  const int numBits = context.getNumBits();
  bits->reserve(numBits);
  for (int n = 0; n < numBits; ++n)
    bits->push_back(src.bits->at(n));
}

PalisadeTfheCiphertext::~PalisadeTfheCiphertext() = default;

// Goes through the copy constructor, so the clone is cut to numBits bits.
std::shared_ptr<AbstractCiphertext> PalisadeTfheCiphertext::doClone() const
{
  return std::make_shared<PalisadeTfheCiphertext>(*this);
}

// Only null is refused; the length is not checked against numBits, so later operations rely on
// their own size checks.
void PalisadeTfheCiphertext::setBits(std::shared_ptr<LweVector> newBits)
{
  if (!newBits)
    throw std::invalid_argument("PalisadeTfheCiphertext: empty bit vector");
  bits = std::move(newBits);
}

// Serialization is not supported: both save and load always throw.
std::streamoff PalisadeTfheCiphertext::save(std::ostream&) const { refuse("save"); }
std::streamoff PalisadeTfheCiphertext::load(std::istream&) { refuse("load"); }

void PalisadeTfheCiphertext::add(const AbstractCiphertext& other)
{
  addRaw(other);
}

void PalisadeTfheCiphertext::addRaw(const AbstractCiphertext& other)
{
  TilecryptTimer timer("PalisadeTfheCiphertext::addRaw");
  // dynamic_cast on a reference throws std::bad_cast when other belongs to another backend.
  const auto& o = dynamic_cast<const PalisadeTfheCiphertext&>(other);
  // Only an operand of at most one bit passes; XOR of single bits is addition modulo 2.
  if (o.bits->size() > 1)
    throw std::runtime_error(
      "PalisadeTfheCiphertext::addRaw supported only for ciphertext of width 1");
  // other is copied through the copy constructor, then XORed position by position into this
  // ciphertext.
  bitwiseOperation(palisade::XOR, PalisadeTfheCiphertext(o));
}

void PalisadeTfheCiphertext::multiply(const AbstractCiphertext& other)
{
  multiplyRaw(other);
}

void PalisadeTfheCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  TilecryptTimer timer("PalisadeTfheCiphertext::multiplyRaw");
  const auto& o = dynamic_cast<const PalisadeTfheCiphertext&>(other);
  if (o.bits->size() > 1)
    throw std::runtime_error("PalisadeTfheCiphertext::multiplyRaw supported "
                             "only for ciphertext of width 1");
  // AND of single bits is their product.
  bitwiseOperation(palisade::AND, PalisadeTfheCiphertext(o));
}

void PalisadeTfheCiphertext::sub(const AbstractCiphertext&) { refuse("sub"); }
void PalisadeTfheCiphertext::subRaw(const AbstractCiphertext&) { refuse("subRaw"); }
void PalisadeTfheCiphertext::addPlain(const AbstractPlaintext&) { refuse("addPlain"); }
void PalisadeTfheCiphertext::addPlainRaw(const AbstractPlaintext&) { refuse("addPlainRaw"); }
void PalisadeTfheCiphertext::subPlain(const AbstractPlaintext&) { refuse("subPlain"); }
void PalisadeTfheCiphertext::subPlainRaw(const AbstractPlaintext&) { refuse("subPlainRaw"); }
void PalisadeTfheCiphertext::multiplyPlain(const AbstractPlaintext&) { refuse("multiplyPlain"); }
void PalisadeTfheCiphertext::multiplyPlainRaw(const AbstractPlaintext&)
{
  refuse("multiplyPlainRaw");
}
void PalisadeTfheCiphertext::square() { refuse("square"); }
void PalisadeTfheCiphertext::squareRaw() { refuse("squareRaw"); }
void PalisadeTfheCiphertext::addScalar(int) { refuse("addScalar"); }
void PalisadeTfheCiphertext::addScalar(double) { refuse("addScalar"); }
void PalisadeTfheCiphertext::multiplyScalar(int) { refuse("multiplyScalar"); }
void PalisadeTfheCiphertext::multiplyScalar(double) { refuse("multiplyScalar"); }
void PalisadeTfheCiphertext::relinearize() { refuse("relinearize"); }
void PalisadeTfheCiphertext::rescale() { refuse("rescale"); }
void PalisadeTfheCiphertext::rescaleRaw() { refuse("rescaleRaw"); }
void PalisadeTfheCiphertext::setScale(double) { refuse("setScale"); }
double PalisadeTfheCiphertext::getScale() const { refuse("getScale"); }
void PalisadeTfheCiphertext::conjugate() { refuse("conjugate"); }
void PalisadeTfheCiphertext::conjugateRaw() { refuse("conjugateRaw"); }
void PalisadeTfheCiphertext::rotate(int) { refuse("rotate"); }
void PalisadeTfheCiphertext::setChainIndex(int) { refuse("setChainIndex"); }
// Returns a value instead of throwing, matching the context's getTopChainIndex of -1.
int PalisadeTfheCiphertext::getChainIndex() const { return -1; }
int PalisadeTfheCiphertext::slotCount() const { refuse("slotCount"); }
bool PalisadeTfheCiphertext::isEmpty() const { refuse("isEmpty"); }

void PalisadeTfheCiphertext::negate()
{
  TilecryptTimer timer("PalisadeTfheCiphertext::negate");
  const size_t numBits = context.getNumBits();
  // Checked before anything changes, so a short vector leaves this ciphertext untouched.
  if (bits->size() < numBits)
    throw std::out_of_range("PalisadeTfheCiphertext::negate: the ciphertext "
                            "holds fewer than numBits bits");
  palisade::BinFHEContext cc = context.getContext();
  // Works on a copy and swaps the pointer in at the end; entries past numBits are left as they
  // are. Example with numBits 8: 5 (00000101) becomes 250 (11111010).
  auto result = std::make_shared<LweVector>(*bits);
  for (size_t n = 0; n < numBits; ++n)
    (*result)[n] = cc.EvalNOT((*result)[n]);
  bits = result;
}

palisade::LWECiphertext PalisadeTfheCiphertext::mux(
  const palisade::LWECiphertext& sel,
  const palisade::LWECiphertext& a,
  const palisade::LWECiphertext& b,
  const PalisadeTfheContext& he)
{
  TilecryptTimer timer("PalisadeTfheCiphertext::mux");
  palisade::BinFHEContext cc = he.getContext();
  // Computes (sel AND a) OR (NOT sel AND b). With sel 1 the first term is a and the second is 0;
  // with sel 0 it is the reverse. The cost is one NOT, two AND gates and one OR gate.
  palisade::LWECiphertext notSel = cc.EvalNOT(sel);
  palisade::LWECiphertext first = cc.EvalBinGate(palisade::AND, sel, a);
  palisade::LWECiphertext second = cc.EvalBinGate(palisade::AND, notSel, b);
  return cc.EvalBinGate(palisade::OR, first, second);
}

palisade::LWECiphertext PalisadeTfheCiphertext::compareBit(
  const palisade::LWECiphertext& a,
  const palisade::LWECiphertext& b,
  const palisade::LWECiphertext& prev,
  bool greater,
  const PalisadeTfheContext& he)
{
  TilecryptTimer timer("PalisadeTfheCiphertext::compareBit");
  palisade::LWECiphertext agree;
  {
    TilecryptTimer xnor("XNOR");
    // agree is 1 where a and b hold the same bit.
    agree = he.getContext().EvalBinGate(palisade::XNOR_FAST, a, b);
  }
  // Where the bits differ, a is 1 exactly when a's bit is the larger. Picking a (greater) or b
  // (less) therefore gives the verdict at this bit. A higher differing bit overrides every lower
  // one because it is applied later in the ripple.
  return mux(agree, prev, greater ? a : b, he);
}

PalisadeTfheCiphertext::LweVector PalisadeTfheCiphertext::gateBits(
  palisade::BINGATE gate, const PalisadeTfheCiphertext& other) const
{
  const size_t count = bits->size();
  // The width comes from this ciphertext: other may be longer, with its extra bits ignored, but
  // not shorter.
  if (other.bits->size() < count)
    throw std::out_of_range(
      "PalisadeTfheCiphertext: the other operand holds " +
      std::to_string(other.bits->size()) + " bits, fewer than the " +
      std::to_string(count) + " of this ciphertext");
  LweVector out(count);
  const LweVector& mine = *bits;
  const LweVector& theirs = *other.bits;
  // Each position writes only its own slot of out, which is sized beforehand, so no two parallel
  // tasks write the same element.
  engine::parallelFor(count, kGateWork, [&](size_t n) {
    out[n] = context.getContext().EvalBinGate(gate, mine[n], theirs[n]);
  });
  return out;
}

void PalisadeTfheCiphertext::bitwiseOperation(palisade::BINGATE gate,
                                              PalisadeTfheCiphertext other)
{
  TilecryptTimer timer("PalisadeTfheCiphertext::bitwiseOperation");
  // gateBits throws before the assignment, so a failed call leaves bits unchanged.
  bits = std::make_shared<LweVector>(gateBits(gate, other));
}

std::shared_ptr<PalisadeTfheCiphertext>
PalisadeTfheCiphertext::getBitwiseOperation(
  palisade::BINGATE gate,
  const std::shared_ptr<PalisadeTfheCiphertext>& other) const
{
  TilecryptTimer timer("PalisadeTfheCiphertext::getBitwiseOperation");
  if (!other)
    throw std::invalid_argument("PalisadeTfheCiphertext: empty operand");
  // The result starts as numBits encryptions of zero. The gated bits overwrite them and are
  // appended past numBits, so the result holds max(numBits, this width) bits.
  auto result = std::make_shared<PalisadeTfheCiphertext>(context);
  LweVector gated = gateBits(gate, *other);
  for (size_t n = 0; n < gated.size(); ++n) {
    if (n < result->bits->size())
      (*result->bits)[n] = gated[n];
    else
      result->bits->push_back(gated[n]);
  }
  return result;
}

// Each generated method only forwards to getBitwiseOperation with the named binfhe gate, under its
// own timer.
#define TILECRYPT_TFHE_GATE(name, gate)                                        \
  std::shared_ptr<PalisadeTfheCiphertext> PalisadeTfheCiphertext::name(        \
    const std::shared_ptr<PalisadeTfheCiphertext>& other) const                \
  {                                                                            \
    TilecryptTimer timer("PalisadeTfheCiphertext::" #name);                    \
    return getBitwiseOperation(palisade::gate, other);                         \
  }

TILECRYPT_TFHE_GATE(getBitwiseOr, OR)
TILECRYPT_TFHE_GATE(getBitwiseAnd, AND)
TILECRYPT_TFHE_GATE(getBitwiseXor, XOR)
TILECRYPT_TFHE_GATE(getBitwiseNor, NOR)
TILECRYPT_TFHE_GATE(getBitwiseNand, NAND)
TILECRYPT_TFHE_GATE(getBitwiseXnor, XNOR)

#undef TILECRYPT_TFHE_GATE

std::shared_ptr<PalisadeTfheCiphertext>
PalisadeTfheCiphertext::isGreaterOrSmallerThan(
  const std::shared_ptr<PalisadeTfheCiphertext>& other, bool greater) const
{
  if (!other)
    throw std::invalid_argument("PalisadeTfheCiphertext: empty operand");
  // The verdict starts at 0. For equal inputs every bit agrees, so it stays 0: the comparison is
  // strict.
  palisade::LWECiphertext res = encryptZero(context);
  // Example, greater, a=5 (101), b=3 (011). Bit 0 agrees, so the verdict stays 0. Bit 1 differs
  // and takes a's 0. Bit 2 differs and takes a's 1, so 5 > 3 yields 1. The loop spans this
  // ciphertext's width, and at(n) throws when other is shorter.
  for (size_t n = 0; n < bits->size(); ++n)
    res = compareBit((*bits)[n], other->bits->at(n), res, greater, context);
  // The one-bit verdict is padded to numBits by the constructor.
  LweVector verdict{res};
  return std::make_shared<PalisadeTfheCiphertext>(context, verdict);
}

std::shared_ptr<PalisadeTfheCiphertext> PalisadeTfheCiphertext::isGreaterThan(
  const std::shared_ptr<PalisadeTfheCiphertext>& other) const
{
  TilecryptTimer timer("PalisadeTfheCiphertext::isGreaterThan");
  return isGreaterOrSmallerThan(other, true);
}

std::shared_ptr<PalisadeTfheCiphertext> PalisadeTfheCiphertext::isLessThan(
  const std::shared_ptr<PalisadeTfheCiphertext>& other) const
{
  TilecryptTimer timer("PalisadeTfheCiphertext::isLessThan");
  // With less, b's bit decides where the bits differ. The verdict is 1 when b holds the 1 at the
  // highest differing position, that is, when a < b.
  return isGreaterOrSmallerThan(other, false);
}

} // namespace tilecrypt
