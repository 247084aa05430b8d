/*
 * Pairs one plaintext from each inner context of a debug context. Setters, save and load act on
 * both halves in order, first then second, while getters read the first alone.
 */
#include "hebase/mockup/DebugPlaintext.h"

#include "hebase/mockup/DebugContext.h"

namespace tilecrypt {

DebugPlaintext::DebugPlaintext(const DebugContext& he,
                               std::shared_ptr<AbstractPlaintext> p1,
                               std::shared_ptr<AbstractPlaintext> p2)
    : AbstractPlaintext(he), debugHe(he), p1(std::move(p1)), p2(std::move(p2))
{
}

DebugPlaintext::DebugPlaintext(const DebugPlaintext& src)
    : AbstractPlaintext(src),
      debugHe(src.debugHe),
      p1(src.p1->doClone()),
      p2(src.p2->doClone())
{
}

DebugPlaintext::~DebugPlaintext() = default;

void DebugPlaintext::debugPrint(const std::string& title,
                                Verbosity verbosity,
                                std::ostream& out) const
{
  p1->debugPrint("p1: " + title, verbosity, out);
  p2->debugPrint("p2: " + title, verbosity, out);
}

std::shared_ptr<AbstractPlaintext> DebugPlaintext::doClone() const
{
  return std::make_shared<DebugPlaintext>(*this);
}

std::streamoff DebugPlaintext::save(std::ostream& out) const
{
  std::streamoff n = p1->save(out);
  // The byte counts of both halves are summed, so 100 and 120 bytes give 220; load reads the
  // halves in the same order.
  return n + p2->save(out);
}

std::streamoff DebugPlaintext::load(std::istream& in)
{
  std::streamoff n = p1->load(in);
  return n + p2->load(in);
}

void DebugPlaintext::setChainIndex(int chainIndex)
{
  p1->setChainIndex(chainIndex);
  p2->setChainIndex(chainIndex);
}

int DebugPlaintext::getChainIndex() const { return p1->getChainIndex(); }

void DebugPlaintext::setScale(double scale)
{
  p1->setScale(scale);
  p2->setScale(scale);
}

double DebugPlaintext::getScale() const { return p1->getScale(); }

// The slot count comes from the debug context, which answers from its first inner context.
int DebugPlaintext::slotCount() const { return debugHe.slotCount(); }

} // namespace tilecrypt
