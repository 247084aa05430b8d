/*
 * Implements BitwiseEvaluator as a thin forwarder. Each operation unwraps its CTiles to backend
 * ciphertexts with getImpl, calls the backend evaluator fetched from the HeContext at
 * construction, and passes every returned ciphertext through wrap. wrap rejects null results and
 * results tied to another context object. It then builds the CTile through a one-shot HeContext
 * whose createAbstractCipher hands back that very ciphertext.
 */
#include "hebase/mockup/BitwiseEvaluator.h"

#include <stdexcept>
#include <utility>

#include "hebase/HeContext.h"

namespace tilecrypt {

namespace {

// A stand-in context whose only use is to hand one existing backend
// ciphertext to the CTile constructor, so that the new tile holds that very
// ciphertext. The tile belongs to the ciphertext's own context.
class CiphertextHandOver : public HeContext
{
public:
  // Takes shared ownership of the ciphertext to be handed over.
  explicit CiphertextHandOver(std::shared_ptr<AbstractCiphertext> c)
      : c(std::move(c))
  {
  }

  // Returns the same pointer on every call, so the tile built from this context shares the
  // ciphertext rather than getting a new one.
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override
  {
    return c;
  }

  // Every other query throws std::logic_error, so any use beyond handing over the ciphertext fails
  // at once instead of giving a wrong answer.
  bool isConfigRequirementFeasible(const HeConfigRequirement&) const override
  {
    throw std::logic_error("not available");
  }
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override
  {
    throw std::logic_error("not available");
  }
  std::shared_ptr<AbstractEncoder> getEncoder() const override
  {
    throw std::logic_error("not available");
  }
  bool hasSecretKey() const override { throw std::logic_error("not available"); }
  int slotCount() const override { throw std::logic_error("not available"); }
  int getTopChainIndex() const override
  {
    throw std::logic_error("not available");
  }
  int getSecurityLevel() const override
  {
    throw std::logic_error("not available");
  }
  // The two names are the only answers this context gives besides the ciphertext.
  std::string getLibraryName() const override { return "HandOver"; }
  std::string getSchemeName() const override { return "HandOver"; }
  bool publicFunctionsSupported(const PublicFunctions&) const override
  {
    throw std::logic_error("not available");
  }

private:
  std::shared_ptr<AbstractCiphertext> c;
};

} // namespace

// impl is fetched in the initializer list before the traits are checked; on refusal it is released
// before the throw.
BitwiseEvaluator::BitwiseEvaluator(const HeContext& he)
    : he(he), impl(he.getBitwiseEvaluator())
{
  if (!he.getTraits().getSupportsBitwiseOperations()) {
    impl.reset();
    throw std::runtime_error(
      "Can't create BitwiseEvaluator with an HeContext that does not support "
      "bitwise operations. Such a context included in full tilecrypt "
      "version.");
  }
}

CTile BitwiseEvaluator::wrap(std::shared_ptr<AbstractCiphertext> c) const
{
  if (c == nullptr)
    throw std::runtime_error(
      "BitwiseEvaluator: the backend evaluator returned no ciphertext");
  // Identity is by address, so a result from a distinct context object fails even if that context
  // is configured the same way.
  if (&c->getHeContext() != &he)
    throw std::runtime_error(
      "BitwiseEvaluator: the backend evaluator returned a ciphertext of "
      "another context");
  CiphertextHandOver handOver(std::move(c));
  return CTile(handOver);
}

CTile BitwiseEvaluator::getMSB(const CTile& c) const
{
  return wrap(impl->getMSB(c.getImpl()));
}

CTile BitwiseEvaluator::getFlippedMSB(const CTile& c) const
{
  return wrap(impl->getFlippedMSB(c.getImpl()));
}

CTile BitwiseEvaluator::hamming(const CTile& c, int a, int b) const
{
  return wrap(impl->hamming(c.getImpl(), a, b));
}

void BitwiseEvaluator::setIsSigned(CTile& c, bool isSigned) const
{
  // Changes the tile's own backend ciphertext in place, through the non-const getImpl.
  impl->setIsSigned(c.getImpl(), isSigned);
}

bool BitwiseEvaluator::getIsSigned(const CTile& c) const
{
  // Queries return the backend's answer unchanged, with no wrapping or checks.
  return impl->getIsSigned(c.getImpl());
}

std::vector<CTile> BitwiseEvaluator::split(const CTile& c) const
{
  std::vector<std::shared_ptr<AbstractCiphertext>> bits = impl->split(c.getImpl());
  std::vector<CTile> res;
  res.reserve(bits.size());
  // Each bit goes through wrap's checks; if one fails, the throw discards the tiles built so far.
  for (auto& bit : bits)
    res.push_back(wrap(bit));
  return res;
}

CTile BitwiseEvaluator::combine(const std::vector<CTile>& bits,
                                int a,
                                int b,
                                int c) const
{
  std::vector<std::shared_ptr<AbstractCiphertext>> impls;
  impls.reserve(bits.size());
  // The backend receives shared pointers to the tiles' own ciphertexts.
  for (const CTile& bit : bits)
    impls.push_back(bit.getImplSharedPtr());
  return wrap(impl->combine(impls, a, b, c));
}

CTile BitwiseEvaluator::isEqual(const CTile& a, const CTile& b) const
{
  return wrap(impl->isEqual(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::multiply(const CTile& a, const CTile& b, int n) const
{
  // n goes to the backend unchanged, as it does for add and sub.
  return wrap(impl->multiply(a.getImpl(), b.getImpl(), n));
}

CTile BitwiseEvaluator::add(const CTile& a, const CTile& b, int n) const
{
  return wrap(impl->add(a.getImpl(), b.getImpl(), n));
}

CTile BitwiseEvaluator::sub(const CTile& a, const CTile& b, int n) const
{
  return wrap(impl->sub(a.getImpl(), b.getImpl(), n));
}

CTile BitwiseEvaluator::multiplyBit(const CTile& a, const CTile& b) const
{
  return wrap(impl->multiplyBit(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::bitwiseXor(const CTile& a, const CTile& b) const
{
  return wrap(impl->bitwiseXor(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::bitwiseXnor(const CTile& a, const CTile& b) const
{
  return wrap(impl->bitwiseXnor(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::bitwiseOr(const CTile& a, const CTile& b) const
{
  return wrap(impl->bitwiseOr(a.getImpl(), b.getImpl()));
}

int BitwiseEvaluator::getNumBits(const CTile& c) const
{
  return impl->getNumBits(c.getImpl());
}

void BitwiseEvaluator::setNumBits(CTile& c, int numBits) const
{
  // Like setIsSigned, this alters the tile's ciphertext rather than returning a new tile.
  impl->setNumBits(c.getImpl(), numBits);
}

int BitwiseEvaluator::getDefaultNumBits() const
{
  return impl->getDefaultNumBits();
}

void BitwiseEvaluator::debugPrintWithBinary(const CTile& c,
                                            const std::string& title,
                                            Verbosity verbosity,
                                            std::ostream& out) const
{
  // Printing is left entirely to the backend, which writes to out.
  impl->debugPrintWithBinary(c.getImpl(), title, verbosity, out);
}

double BitwiseEvaluator::getScale(const CTile& c) const
{
  // The backend, not the tile, reports the scale.
  return impl->getScale(c.getImpl());
}

CTile BitwiseEvaluator::max(const CTile& a, const CTile& b) const
{
  return wrap(impl->max(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::min(const CTile& a, const CTile& b) const
{
  return wrap(impl->min(a.getImpl(), b.getImpl()));
}

// Comparison results are new tiles built through wrap, so they get the same null and context
// checks as arithmetic results.
CTile BitwiseEvaluator::isGreater(const CTile& a, const CTile& b) const
{
  return wrap(impl->isGreater(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::isLess(const CTile& a, const CTile& b) const
{
  return wrap(impl->isLess(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::isGreaterEqual(const CTile& a, const CTile& b) const
{
  return wrap(impl->isGreaterEqual(a.getImpl(), b.getImpl()));
}

CTile BitwiseEvaluator::isLessEqual(const CTile& a, const CTile& b) const
{
  return wrap(impl->isLessEqual(a.getImpl(), b.getImpl()));
}

} // namespace tilecrypt
