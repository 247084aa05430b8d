#ifndef TILECRYPT_PLATFORM_HEAAN_HEAAN_H
#define TILECRYPT_PLATFORM_HEAAN_HEAAN_H

// The HEaaN-style CKKS library over the engine (namespace tilecrypt::heaan).

#include "platform/heaan/Context.h"
#include "platform/heaan/Evaluator.h"
#include "platform/heaan/Objects.h"

#endif
