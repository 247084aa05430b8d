/*
 * Keeps a Lattigo plaintext as one Go handle plus its chain index, and works through the owning
 * context's parameters and encoder. Every change of content, in setChainIndex or load, first gets
 * slot values by decoding or reading them. It then encodes them into a newly made plaintext at the
 * target chain index, and only after that swaps in the handle and the index. Saving writes the
 * decoded values, not the library's own encoding.
 */
#include "hebase/lattigo/LattigoPlaintext.h"

#include <stdexcept>

#include "hebase/lattigo/LattigoContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"

namespace tilecrypt {

using namespace gobridge;

// Holds a reference to the context, so the context must outlive this plaintext and all its clones.
LattigoPlaintext::LattigoPlaintext(const LattigoContext& context) : AbstractPlaintext(context), context(context) {}

LattigoPlaintext::LattigoPlaintext(const LattigoPlaintext& src) = default;

LattigoPlaintext::~LattigoPlaintext() = default;

std::shared_ptr<AbstractPlaintext> LattigoPlaintext::doClone() const
{
  TilecryptTimer timer("LattigoPlaintext::doClone");
  return std::make_shared<LattigoPlaintext>(*this);
}

void LattigoPlaintext::setChainIndex(int ci)
{
  const auto prm = context.getParameters();
  const uint64_t logS = logSlots(prm);
  // The current values are decoded before anything changes, so the later throw on a negative index
  // leaves the plaintext as it was.
  const std::vector<double> values = decode(context.getLattigoEncoder(), plaintext, logS);
  if (ci < 0)
    throw std::invalid_argument("LattigoPlaintext::setChainIndex - negative chain index " + std::to_string(ci));
  // The cast to unsigned comes after the sign check, so a negative index can never wrap into a
  // huge level.
  auto pt = newPlaintext(prm, static_cast<uint64_t>(ci));
  gobridge::encode(context.getLattigoEncoder(), values, pt);
  plaintext = pt;
  chainIndex = ci;
}

void LattigoPlaintext::setScale(double)
{
  throw std::runtime_error("LattigoPlaintext::setScale - Not implemented");
}

double LattigoPlaintext::getScale() const
{
  return paramsScale(context.getParameters());
}

int LattigoPlaintext::slotCount() const
{
  return context.slotCount();
}

std::streamoff LattigoPlaintext::save(std::ostream& out) const
{
  TimerSection section("LattigoPlaintext::save");
  TilecryptTimer timer("Lattigo::Plaintext::save");
  const std::streamoff start = out.tellp();
  BinIoUtils::writeInt32(out, chainIndex);
  BinIoUtils::writeDoubleVector(
    out, decode(context.getLattigoEncoder(), plaintext, logSlots(context.getParameters())));
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff LattigoPlaintext::load(std::istream& in)
{
  TimerSection section("LattigoPlaintext::load");
  TilecryptTimer timer("Lattigo::Plaintext::load");
  const std::streamoff start = in.tellg();
  // Read into locals and committed at the end.
  const int32_t ci = BinIoUtils::readInt32(in);
  const std::vector<double> values = BinIoUtils::readDoubleVector(in, 100000);
  // Both reads happen before this check, so a corrupt index still takes its values from the stream
  // before the throw. The accepted range is 0 to the context's top chain index, inclusive.
  if (ci < 0 || ci > context.getTopChainIndex())
    throw std::runtime_error("Input stream is corrupt: chain index " + std::to_string(ci) + " outside the chain");
  auto pt = newPlaintext(context.getParameters(), static_cast<uint64_t>(ci));
  gobridge::encode(context.getLattigoEncoder(), values, pt);
  plaintext = pt;
  chainIndex = ci;
  return static_cast<std::streamoff>(in.tellg()) - start;
}

} // namespace tilecrypt
