#include "math/impl/TileRecordingHook.h"

#include "hebase/HeContext.h"

namespace tilecrypt {

TileRecordingHook::~TileRecordingHook() = default;

const TileRecordingHook* TileRecordingHook::find(const HeContext& he)
{
  if (!he.getTraits().getIsCircuitRecording())
    return nullptr;
  return dynamic_cast<const TileRecordingHook*>(&he);
}

} // namespace tilecrypt
