#ifndef TILECRYPT_PLATFORM_SEAL_SEAL_H
#define TILECRYPT_PLATFORM_SEAL_SEAL_H

// The SEAL-compatible layer: the types and calls of the SEAL CKKS interface
// that the library uses, mapped onto the lattice engine.

#include "platform/seal/CKKSEncoder.h"
#include "platform/seal/Ciphertext.h"
#include "platform/seal/Common.h"
#include "platform/seal/Decryptor.h"
#include "platform/seal/EncryptionParameters.h"
#include "platform/seal/Encryptor.h"
#include "platform/seal/Evaluator.h"
#include "platform/seal/KeyGenerator.h"
#include "platform/seal/Keys.h"
#include "platform/seal/Memory.h"
#include "platform/seal/Plaintext.h"
#include "platform/seal/Random.h"
#include "platform/seal/SEALContext.h"
#include "platform/seal/Serialization.h"
#include "platform/seal/Util.h"

#endif
