#ifndef TILECRYPT_PLATFORM_PALISADE_PALISADECKKS_H
#define TILECRYPT_PLATFORM_PALISADE_PALISADECKKS_H

// The PALISADE CKKS interface over the lattice engine: crypto contexts and
// their factory, plaintexts, ciphertexts, keys and key stores, the standard
// lattice tables and serialization.

#include "platform/palisade/CkksCryptoContext.h"
#include "platform/palisade/CkksObjects.h"
#include "platform/palisade/PkeConstants.h"
#include "platform/palisade/Serial.h"
#include "platform/palisade/StdLatticeParm.h"

#endif
