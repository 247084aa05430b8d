/*
 * Simulates a plaintext of the empty context, which holds only the chain index and device kept by
 * the tracking base. Unlike the ciphertext, its chain index may be set higher or lower at any time
 * within [0, top].
 */
#include "hebase/mockup/EmptyPlaintext.h"

#include <stdexcept>

#include "hebase/mockup/EmptyContext.h"

namespace tilecrypt {

EmptyPlaintext::EmptyPlaintext(const EmptyContext& he)
    : TrackingPlaintext(he), emptyHe(he)
{
}

EmptyPlaintext::~EmptyPlaintext() = default;

std::shared_ptr<AbstractPlaintext> EmptyPlaintext::doClone() const
{
  return std::make_shared<EmptyPlaintext>(*this);
}

void EmptyPlaintext::setChainIndex(int ci)
{
  // Without explicit chain indexes the call does nothing, so getChainIndex keeps returning -1.
  if (!emptyHe.getTraits().getSupportsExplicitChainIndices())
    return;
  if (ci < 0 || ci > emptyHe.getTopChainIndex())
    throw std::invalid_argument("Given chain index is out of range");
  // This check can raise the abort flag when encoding targets a low level.
  emptyHe.checkAbort(ci);
  chainIndex = ci;
  emptyHe.addChainIndex(ci);
}

int EmptyPlaintext::getChainIndex() const
{
  if (!emptyHe.getTraits().getSupportsExplicitChainIndices())
    return -1;
  return chainIndex;
}

void EmptyPlaintext::setScale(double) {}

double EmptyPlaintext::getScale() const { return 1.0; }

int EmptyPlaintext::slotCount() const { return emptyHe.slotCount(); }

} // namespace tilecrypt
