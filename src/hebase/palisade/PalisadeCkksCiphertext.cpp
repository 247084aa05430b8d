/*
 * Ciphertext of the PALISADE CKKS backend, wrapping a PALISADE ciphertext handle and the context
 * whose crypto context runs every operation. Compound operations open a timer section and call the
 * raw ones, adding relinearize and rescale after multiplications. The raw ones call the crypto
 * context or its encryption algorithm and assign the handle it returns. Chain indexes are
 * translated to and from PALISADE levels by the context. Operands reach PALISADE through
 * dynamic_cast, so one of another backend throws std::bad_cast.
 */
#include "hebase/palisade/PalisadeCkksCiphertext.h"

#include <algorithm>
#include <stdexcept>

#include "hebase/palisade/PalisadeCkksContext.h"
#include "hebase/palisade/PalisadeCkksPlaintext.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"

namespace tilecrypt {

namespace {

const palisade::Ciphertext& cipherOf(const AbstractCiphertext& c)
{
  // A dynamic_cast on a reference throws std::bad_cast when c is not a PalisadeCkksCiphertext.
  return dynamic_cast<const PalisadeCkksCiphertext&>(c).getCiphertext();
}

const palisade::Plaintext& plainOf(const AbstractPlaintext& p)
{
  return dynamic_cast<const PalisadeCkksPlaintext&>(p).getPlaintext();
}

const palisade::SerType BINARY = palisade::SerType::BINARY;

} // namespace

PalisadeCkksCiphertext::PalisadeCkksCiphertext(const PalisadeCkksContext& he)
  : AbstractCiphertext(he), he(he)
{}

PalisadeCkksCiphertext::~PalisadeCkksCiphertext() = default;

// Guards the operations that dereference the handle: a ciphertext that was never encrypted, set or
// loaded throws here.
const palisade::Ciphertext& PalisadeCkksCiphertext::require() const
{
  if (!ciphertext)
    throw std::runtime_error("PalisadeCkksCiphertext is empty");
  return ciphertext;
}

const palisade::CryptoContext& PalisadeCkksCiphertext::cc() const
{
  return he.getCryptoContext();
}

std::shared_ptr<AbstractCiphertext> PalisadeCkksCiphertext::doClone() const
{
  TilecryptTimer timer("PalisadeCkksCiphertext::doClone");
  // The clone shares the PALISADE handle. That is enough because operations assign a new handle
  // rather than changing the shared object.
  auto c = std::make_shared<PalisadeCkksCiphertext>(he);
  c->ciphertext = ciphertext;
  return c;
}

std::streamoff PalisadeCkksCiphertext::save(std::ostream& out) const
{
  TilecryptTimer timer("PalisadeCkksCiphertext::save");
  // Positions are taken before and after writing, so the result is the number of bytes the archive
  // took.
  const std::streamoff start = out.tellp();
  palisade::Serial::Serialize(require(), out, BINARY);
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff PalisadeCkksCiphertext::load(std::istream& in)
{
  TilecryptTimer timer("PalisadeCkksCiphertext::load");
  const std::streamoff start = in.tellg();
  // Deserialised into a local, so a throw, an empty result or a foreign crypto context leaves the
  // current handle in place.
  palisade::Ciphertext read;
  palisade::Serial::Deserialize(read, in, BINARY);
  if (!read)
    throw std::runtime_error("Input stream is corrupt: an empty PALISADE ciphertext");
  // Crypto parameters are compared, so a ciphertext made under other parameters is refused.
  if (read->GetCryptoContext()->GetCryptoParameters() != cc()->GetCryptoParameters())
    throw std::runtime_error(
      "the ciphertext in the stream belongs to another crypto context");
  ciphertext = std::move(read);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

// ---------------------------------------------------------------------------
// Compound operations

void PalisadeCkksCiphertext::add(const AbstractCiphertext& other)
{
  TimerSection section("PalisadeCkksCipher::add");
  addRaw(other);
}

void PalisadeCkksCiphertext::sub(const AbstractCiphertext& other)
{
  TimerSection section("PalisadeCkksCipher::sub");
  subRaw(other);
}

void PalisadeCkksCiphertext::addPlain(const AbstractPlaintext& p)
{
  TimerSection section("PalisadeCkksCipher::addPlain");
  addPlainRaw(p);
}

void PalisadeCkksCiphertext::subPlain(const AbstractPlaintext& p)
{
  TimerSection section("PalisadeCkksCipher::subPlain");
  subPlainRaw(p);
}

void PalisadeCkksCiphertext::multiplyPlain(const AbstractPlaintext& p)
{
  TimerSection section("PalisadeCkksCipher::multiplyPlain");
  multiplyPlainRaw(p);
  // multiplyPlain rescales once; addPlain and subPlain never rescale.
  rescale();
}

void PalisadeCkksCiphertext::multiply(const AbstractCiphertext& other)
{
  TimerSection section("PalisadeCkksCiphertext::multiply");
  TilecryptTimer timer("Palisade::multiply");
  multiplyRaw(other);
  // The product may carry more than two elements; relinearize reduces it before rescale drops a
  // level.
  relinearize();
  rescale();
}

// Squaring goes through multiply, so it also relinearizes and rescales; squareRaw does neither.
void PalisadeCkksCiphertext::square() { multiply(*this); }

void PalisadeCkksCiphertext::squareRaw() { multiplyRaw(*this); }

void PalisadeCkksCiphertext::rescale()
{
  TilecryptTimer timer("Palisade::rescale");
  rescaleRaw();
}

void PalisadeCkksCiphertext::multiplyScalar(int v)
{
  // The int overload converts and defers to the double one, which rescales.
  multiplyScalar(static_cast<double>(v));
}

// ---------------------------------------------------------------------------
// PALISADE calls

void PalisadeCkksCiphertext::addRaw(const AbstractCiphertext& other)
{
  TimerSection section("PalisadeCkksCiphertext::addRaw");
  TilecryptTimer timer("Palisade::add");
  const palisade::Ciphertext& o = cipherOf(other);
  // Both handles are type-checked first, and ciphertext is assigned only after EvalAdd returns, so
  // a throw leaves it unchanged.
  cc()->TypeCheck(ciphertext, o);
  ciphertext = cc()->GetEncryptionAlgorithm()->EvalAdd(ciphertext, o);
}

void PalisadeCkksCiphertext::subRaw(const AbstractCiphertext& other)
{
  TimerSection section("PalisadeCkksCiphertext::subRaw");
  TilecryptTimer timer("Palisade::sub");
  const palisade::Ciphertext& o = cipherOf(other);
  cc()->TypeCheck(ciphertext, o);
  ciphertext = cc()->GetEncryptionAlgorithm()->EvalSub(ciphertext, o);
}

void PalisadeCkksCiphertext::multiplyRaw(const AbstractCiphertext& other)
{
  TimerSection section("PalisadeCkksCiphertext::multiplyRaw");
  TilecryptTimer timer("Palisade::multiplyNoRelin");
  const palisade::Ciphertext& o = cipherOf(other);
  cc()->TypeCheck(ciphertext, o);
  // The raw product is neither relinearized nor rescaled; multiply adds both steps.
  ciphertext = cc()->GetEncryptionAlgorithm()->EvalMult(ciphertext, o);
}

void PalisadeCkksCiphertext::addPlainRaw(const AbstractPlaintext& p)
{
  TilecryptTimer timer("PalisadeCkksCiphertext::addPlainRaw");
  ciphertext = cc()->EvalAdd(ciphertext, plainOf(p));
}

void PalisadeCkksCiphertext::subPlainRaw(const AbstractPlaintext& p)
{
  TilecryptTimer timer("PalisadeCkksCiphertext::subPlainRaw");
  const palisade::Plaintext& pt = plainOf(p);
  cc()->TypeCheck(ciphertext, pt);
  ciphertext = cc()->GetEncryptionAlgorithm()->EvalSub(ciphertext, pt);
}

void PalisadeCkksCiphertext::multiplyPlainRaw(const AbstractPlaintext& p)
{
  TilecryptTimer timer("PalisadeCkksCiphertext::multiplyPlainRaw");
  const palisade::Plaintext& pt = plainOf(p);
  cc()->TypeCheck(ciphertext, pt);
  // multiplyPlain follows this with rescale.
  ciphertext = cc()->GetEncryptionAlgorithm()->EvalMult(ciphertext, pt);
}

void PalisadeCkksCiphertext::addScalar(int v) { addScalar(static_cast<double>(v)); }

void PalisadeCkksCiphertext::addScalar(double v)
{
  TilecryptTimer timer("PalisadeCkksCiphertext::addScalar(double)");
  ciphertext = cc()->EvalAdd(ciphertext, v);
}

void PalisadeCkksCiphertext::multiplyScalar(double v)
{
  TilecryptTimer timer("PalisadeCkksCiphertext::multiplyScalar(double)");
  palisade::Ciphertext product = cc()->EvalMult(ciphertext, v);
  // The scalar product is reduced by one level at once, so multiplyScalar lowers the chain index
  // by one like multiplyPlain.
  ciphertext = cc()->GetEncryptionAlgorithm()->ModReduceInternal(product, 1);
}

void PalisadeCkksCiphertext::rescaleRaw()
{
  TilecryptTimer timer("Palisade::Rescale");
  cc()->CheckCiphertext(ciphertext);
  // One modulus reduction raises the PALISADE level by one. For example, with a top chain index of
  // 3, level 0 (chain index 3) becomes level 1 (chain index 2).
  ciphertext = cc()->GetEncryptionAlgorithm()->ModReduceInternal(ciphertext, 1);
}

void PalisadeCkksCiphertext::relinearize()
{
  TilecryptTimer timer("Palisade::relinearize");
  // A ciphertext of two elements needs no relinearization, and the early return keeps the handle
  // as it is.
  if (require()->NumberOfElements() == 2)
    return;
  ciphertext = cc()->Relinearize(ciphertext);
}

void PalisadeCkksCiphertext::negate()
{
  TilecryptTimer timer("Palisade::negate");
  ciphertext = cc()->EvalNegate(ciphertext);
}

void PalisadeCkksCiphertext::rotate(int n)
{
  TilecryptTimer timer("PalisadeCkksCiphertext::rotate");
  std::vector<int> steps;
  // composeRotate splits n into the steps that have rotation keys; false means no such split
  // exists.
  if (!he.composeRotate(n, steps))
    throw std::runtime_error(
      "The used Palisade configuration does not support the required rotate. "
      "Try adding the required rotate prior to the PalisadeHeContext "
      "initialization.");
  // Rotating a copy and assigning once at the end keeps the ciphertext unchanged if any step
  // throws.
  palisade::Ciphertext result = require();
  for (int step : steps) {
    TilecryptTimer stepTimer("Palisade::rotate");
    result = cc()->EvalAtIndex(result, step);
  }
  ciphertext = std::move(result);
}

void PalisadeCkksCiphertext::setChainIndex(int chainIndex)
{
  // Chain indexes count down as levels count up. For example, with a top chain index of 4, chain
  // index 1 maps to level 3.
  const int level = he.sealChainIndexToPalisadeLevel(chainIndex);
  // Nothing to do when the ciphertext is already at the requested level.
  if (static_cast<uint32_t>(level) == static_cast<uint32_t>(require()->GetLevel()))
    return;
  TilecryptTimer timer("Palisade::AdjustLevelWithRescale");
  // A chain index above the top gives a negative level, and a negative chain index gives a level
  // above the top. For example, with top 4, chain index 5 gives level -1 and is refused.
  if (level < 0 || level > he.getTopChainIndex())
    throw std::invalid_argument("chain index " + std::to_string(chainIndex) +
                                " is outside 0.." + std::to_string(he.getTopChainIndex()));
  ciphertext = cc()->GetEncryptionAlgorithm()->AdjustLevelWithRescale(
    ciphertext, static_cast<size_t>(level));
}

int PalisadeCkksCiphertext::getChainIndex() const
{
  // The inverse of the mapping in setChainIndex: level 0 is the top chain index.
  return he.palisadeLevelToSealChainIndex(
    static_cast<unsigned int>(require()->GetLevel()));
}

void PalisadeCkksCiphertext::setScale(double scale)
{
  // The scale is changed on a copy, so clones that share the old handle keep their scale.
  auto copy = std::make_shared<palisade::CiphertextImpl>(*require());
  copy->SetScalingFactor(scale);
  ciphertext = std::move(copy);
}

double PalisadeCkksCiphertext::getScale() const
{
  return require()->GetScalingFactor();
}

void PalisadeCkksCiphertext::conjugate()
{
  throw std::runtime_error("not implemented");
}

void PalisadeCkksCiphertext::conjugateRaw()
{
  throw std::runtime_error("not implemented");
}

void PalisadeCkksCiphertext::multiplyMakeCtxtPtxtCompatible(const palisade::Ciphertext& c,
                                                            palisade::Plaintext& p) const
{
  cc()->TypeCheck(c, p);
  // The plaintext's depth is capped at 2. For example, a ciphertext of depth 3 with a plaintext of
  // depth 2 at the same level needs no re-encoding. A plaintext of depth 1 is re-encoded at depth
  // 2 and at the ciphertext's level.
  const size_t depth = std::min<size_t>(c->GetDepth(), 2);
  if (p->GetDepth() != depth || p->GetLevel() != c->GetLevel())
    p = cc()->MakeCKKSPackedPlaintext(p->GetCKKSPackedValue(), depth,
                                      static_cast<palisade::usint>(c->GetLevel()));
}

// The context's slot count: half its ring dimension, or 0 before it is initialised.
int PalisadeCkksCiphertext::slotCount() const { return he.slotCount(); }

} // namespace tilecrypt
