/*
 * Implements the mockup plaintext, which keeps its slot values in the clear and reports each new
 * set of values or chain index to the context through updateSeenValues.
 */
#include "hebase/mockup/MockupPlaintext.h"

#include <stdexcept>

#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/MockupValuesIo.h"

namespace tilecrypt {

MockupPlaintext::MockupPlaintext(const MockupContext& he)
    : TrackingPlaintext(he), mockupHe(he)
{
}

MockupPlaintext::~MockupPlaintext() = default;

std::shared_ptr<AbstractPlaintext> MockupPlaintext::doClone() const
{
  return std::make_shared<MockupPlaintext>(*this);
}

std::streamoff MockupPlaintext::save(std::ostream& out) const
{
  std::streampos start = out.tellp();
  TrackingPlaintext::save(out);
  MockupValuesIo::write(out, scale, rawVals);
  // Returns the number of bytes written, measured as the difference of stream positions.
  return out.tellp() - start;
}

std::streamoff MockupPlaintext::load(std::istream& in)
{
  std::streampos start = in.tellg();
  // The base load may already have changed chainIndex. The values are read into locals, so a
  // failed read restores the chain index and leaves scale and values as they were.
  int prevChainIndex = chainIndex;
  double newScale;
  std::vector<std::complex<long double>> newVals;
  try {
    TrackingPlaintext::load(in);
    MockupValuesIo::read(in, newScale, newVals);
  } catch (...) {
    chainIndex = prevChainIndex;
    throw;
  }
  scale = newScale;
  rawVals = std::move(newVals);
  mockupHe.updateSeenValues(rawVals, getChainIndex());
  return in.tellg() - start;
}

void MockupPlaintext::setChainIndex(int ci)
{
  // Without explicit chain indexes the call is silently ignored, which matches getChainIndex
  // returning -1.
  if (!mockupHe.getTraits().getSupportsExplicitChainIndices())
    return;
  int top = mockupHe.getTopChainIndex();
  if (ci < 0 || ci > top)
    throw std::invalid_argument(
      "Given chain index is out of range. Given chain index: " +
      std::to_string(ci) + ", allowed range: [0, " + std::to_string(top) + "]");
  chainIndex = ci;
  mockupHe.updateSeenValues(rawVals, getChainIndex());
  mockupHe.addChainIndex(ci);
}

int MockupPlaintext::getChainIndex() const
{
  if (!mockupHe.getTraits().getSupportsExplicitChainIndices())
    return -1;
  return chainIndex;
}

void MockupPlaintext::setScale(double s) { scale = s; }

double MockupPlaintext::getScale() const { return scale; }

// This is the context's slot count, whatever the size of rawVals.
int MockupPlaintext::slotCount() const { return mockupHe.slotCount(); }

} // namespace tilecrypt
