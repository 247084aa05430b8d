/*
 * Wraps one HEaaN library plaintext of a HeaanContext behind the AbstractPlaintext interface; the
 * friend HeaanEncoder or load fills it. Operations that touch the plaintext check it first with
 * verifyNotEmpty, and the context's evaluator performs re-levelling, slot-wise products and
 * rotations in place. Slot count and scale come from the context, not from the stored plaintext.
 */
#include "hebase/heaan/HeaanPlaintext.h"

#include <stdexcept>

#include "hebase/heaan/HeaanContext.h"
#include "hebase/heaan/HeaanMessage.h"
#include "hebase/utils/TilecryptTimer.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"

namespace tilecrypt {

HeaanPlaintext::HeaanPlaintext(const HeaanContext& he) : AbstractPlaintext(he), heaanContext(he) {}

// Deep copy, so doClone yields an independent plaintext.
HeaanPlaintext::HeaanPlaintext(const HeaanPlaintext& src)
  : AbstractPlaintext(src),
    heaanContext(src.heaanContext),
    ptxt(src.ptxt ? std::make_shared<heaan::Plaintext>(*src.ptxt) : nullptr)
{}

HeaanPlaintext::~HeaanPlaintext() = default;

void HeaanPlaintext::verifyNotEmpty(const std::string& op) const
{
  if (ptxt)
    return;
  if (op.empty())
    throw std::runtime_error("plaintext is empty.");
  throw std::runtime_error("HeaanPlaintext::" + op + " - plaintext is empty.");
}

const heaan::Plaintext& HeaanPlaintext::getPlaintext() const
{
  verifyNotEmpty("getPlaintext");
  return *ptxt;
}

std::shared_ptr<AbstractPlaintext> HeaanPlaintext::doClone() const
{
  TilecryptTimer timer("HeaanPlaintext::doClone");
  return std::make_shared<HeaanPlaintext>(*this);
}

std::streamoff HeaanPlaintext::save(std::ostream& out) const
{
  TimerSection section("HeaanPlaintext::save");
  verifyNotEmpty("save");
  // The byte count is the change in write position around the library's save.
  const std::streamoff start = out.tellp();
  {
    TilecryptTimer timer("HEaaN::Plaintext::save");
    ptxt->save(out);
  }
  return static_cast<std::streamoff>(out.tellp()) - start;
}

std::streamoff HeaanPlaintext::load(std::istream& in)
{
  TimerSection section("HeaanPlaintext::load");
  const std::streamoff start = in.tellg();
  // Loads into a fresh plaintext, so the current one is replaced only after the library load
  // returns; it is then moved to the context's default device, which does nothing without GPU
  // support.
  auto loaded = std::make_shared<heaan::Plaintext>(heaanContext.getContext());
  {
    TilecryptTimer timer("HEaaN::Plaintext::load");
    loaded->load(in);
  }
  ptxt = loaded;
  toDevice(heaanContext.getDefaultDevice().first, heaanContext.getDefaultDevice().second);
  return static_cast<std::streamoff>(in.tellg()) - start;
}

void HeaanPlaintext::toDevice(DeviceType type, int deviceId)
{
  TimerSection section("HeaanPlaintext::toDevice");
  // Moves are gated by the GPU trait, which this context leaves off.
  if (!heaanContext.getTraits().getSupportsGpu())
    return;
  verifyNotEmpty("toDevice");
  ptxt->to(toHeaanDevice(type, deviceId));
}

std::pair<DeviceType, int> HeaanPlaintext::getCurrentDevice() const
{
  verifyNotEmpty("getCurrentDevice");
  return fromHeaanDevice(ptxt->getDevice());
}

void HeaanPlaintext::setChainIndex(int chainIndex)
{
  verifyNotEmpty("setChainIndex");
  // No re-level when already at the target index; otherwise the result goes to a temporary and is
  // moved in.
  if (getChainIndex() == chainIndex)
    return;
  const heaan::HomEvaluator& eval = heaanContext.getEvaluator();
  TilecryptTimer timer("HEaaN::HomEvaluator::relevel");
  heaan::Plaintext res(heaanContext.getContext());
  eval.relevel(*ptxt, chainIndex, res);
  *ptxt = std::move(res);
}

int HeaanPlaintext::getChainIndex() const
{
  verifyNotEmpty("getChainIndex");
  return ptxt->getLevel();
}

void HeaanPlaintext::setScale(double scale)
{
  throw std::runtime_error("HeaanPlaintext::setScale - Not implemented");
}

double HeaanPlaintext::getScale() const { return heaanContext.getDefaultScale(); }

int HeaanPlaintext::slotCount() const { return heaanContext.slotCount(); }

bool HeaanPlaintext::isAllZeroes() const
{
  verifyNotEmpty("isAllZeroes");
  return ptxt->isZero();
}

int64_t HeaanPlaintext::getEstimatedMemoryUsageBytes() const
{
  verifyNotEmpty("getEstimatedMemoryUsageBytes");
  // Widened to 64 bits before multiplying. Example: 16384 slots at chain index 3 estimate 16384 ×
  // 4 × 16 = 1048576 bytes.
  return static_cast<int64_t>(slotCount()) * (getChainIndex() + 1) * 16;
}

void HeaanPlaintext::multiplyPlain(const AbstractPlaintext& other)
{
  TilecryptTimer timer("HeaanPlaintext::multiplyPlain");
  // A plaintext of another backend fails this reference cast with std::bad_cast.
  const auto& o = dynamic_cast<const HeaanPlaintext&>(other);
  verifyNotEmpty("multiplyPlain");
  if (o.isEmpty())
    throw std::runtime_error("HeaanPlaintext::multiplyPlain - other plaintext is empty.");
  // Holds the other plaintext's library object for the whole call; multiplying by itself passes
  // one object as all operands.
  std::shared_ptr<const heaan::Plaintext> keep = o.ptxt;
  heaanContext.getEvaluator().mult(*ptxt, *keep, *ptxt);
}

void HeaanPlaintext::rotate(int steps)
{
  TilecryptTimer timer("HeaanPlaintext::rotate");
  verifyNotEmpty("rotate");
  // Steps are reduced modulo the slot count, e.g. 16385 steps on 16384 slots become 1.
  const int r = MathUtils::mod(steps, slotCount());
  heaanContext.getEvaluator().leftRotate(*ptxt, r, *ptxt);
}

} // namespace tilecrypt
