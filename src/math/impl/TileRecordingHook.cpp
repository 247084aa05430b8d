/*
 * Finds the circuit-recording hook of a context and brackets recorded operations as one
 * independent block, opened and closed only outside parallel regions.
 */
#include "math/impl/TileRecordingHook.h"

#include <omp.h>

#include "hebase/HeContext.h"

namespace tilecrypt {

TileRecordingHook::~TileRecordingHook() = default;

const TileRecordingHook* TileRecordingHook::find(const HeContext& he)
{
  if (!he.getTraits().getIsCircuitRecording())
    return nullptr;
  // This cast succeeds only when the recording context also derives from the hook.
  return dynamic_cast<const TileRecordingHook*>(&he);
}

IndependentBlock::IndependentBlock(const HeContext& he)
{
  if (omp_in_parallel())
    return;
  const TileRecordingHook* h = TileRecordingHook::find(he);
  if (h != nullptr && h->startIndependentBlock())
    hook = h;
}

IndependentBlock::~IndependentBlock()
{
  // Left by an exception: the recording is abandoned anyway.
  try {
    end();
  } catch (...) {
  }
}

void IndependentBlock::end()
{
  const TileRecordingHook* h = hook;
  // Cleared first, so a second end or the destructor closes nothing twice.
  hook = nullptr;
  if (h != nullptr)
    h->endIndependentBlock();
}

} // namespace tilecrypt
