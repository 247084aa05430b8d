/*
 * Keeps a message's values as a copied vector of complex numbers whose length the context's slot
 * count bounds; moving to a device leaves them where they are.
 */
#include "hebase/impl/VectorMessage.h"

#include "hebase/HeContext.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

VectorMessage::VectorMessage(const HeContext& he) : AbstractMessage(he) {}

VectorMessage::VectorMessage(const VectorMessage& src)
  : AbstractMessage(src), vals(src.vals)
{}

VectorMessage::~VectorMessage() = default;

void VectorMessage::set(const std::vector<std::complex<double>>& vals)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  // A vector shorter than the slot count is accepted and kept at its own length, which slotCount
  // then reports.
  always_assert(vals.size() <= he.slotCount());
#pragma GCC diagnostic pop
  this->vals = vals;
}

int VectorMessage::slotCount() const { return vals.size(); }

void VectorMessage::toDevice(DeviceType type, int deviceId) {}

} // namespace tilecrypt
