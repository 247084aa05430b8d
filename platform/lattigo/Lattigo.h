#ifndef TILECRYPT_PLATFORM_LATTIGO_LATTIGO_H
#define TILECRYPT_PLATFORM_LATTIGO_LATTIGO_H

// The Lattigo stand-in's C interface: plain functions over opaque object ids,
// computing over our own lattice engine.
//
// Objects. Every object (parameters, keys, encoders, ciphertexts, ...) lives in
// a process-wide table and is known to callers only by a 64-bit id. Ids come
// from a 64-bit counter, are never reused, and 0 is never valid. A function
// that creates an object returns its id with one reference already counted
// for the caller; `lattigo_incref` adds one, `lattigo_decref` removes one and
// frees the object at its last reference. Both may be called concurrently
// from any number of threads.
//
// Failures. No exception ever leaves these functions. Each function first
// clears the calling thread's failure slot; when it fails (empty, freed or
// wrongly typed id, wrong key, exhausted level, malformed bytes, ...) it
// records the message there, leaves its out arguments unchanged and returns 0
// (0.0, false, or nothing). `lattigo_lastError` returns the message of the
// last failure on this thread, or NULL after a success.
//
// Representation. Ciphertexts and plaintexts are in NTT form, levels count Q
// moduli from 0 (level l uses q_0..q_l), and slot rotations by k move slot
// i + k to slot i.
//
// Symbols. The functions are hidden from the shared object's exported
// symbols, so a real Lattigo C library loaded in the same process never
// clashes with them.

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define LATTIGO_API __attribute__((visibility("hidden")))
#else
#define LATTIGO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t lattigo_Handle;

// Two ids returned together (secret key first for key pairs).
typedef struct lattigo_Pair {
  lattigo_Handle first;
  lattigo_Handle second;
} lattigo_Pair;

// Receives the bytes of a marshalled object, in one or more pieces, in order.
typedef void (*lattigo_WriteCallback)(void* context, const uint8_t* data, uint64_t length);

// --- References and failures -------------------------------------------------
LATTIGO_API void lattigo_incref(lattigo_Handle id);
LATTIGO_API void lattigo_decref(lattigo_Handle id);
// The message of this thread's last failure, NULL when the last call succeeded.
LATTIGO_API const char* lattigo_lastError(void);

// --- Parameters --------------------------------------------------------------
// Q then P moduli, one NTT prime per bit size taken in request order (equal
// bit-size lists give equal primes); default scale 2^logScale. No security
// bound is checked (the presets are the secure sets).
LATTIGO_API lattigo_Handle lattigo_newParametersFromLogModuli(uint64_t logN, const uint8_t* logQ, uint64_t numQ,
                                                              const uint8_t* logP, uint64_t numP, uint8_t logScale);
LATTIGO_API uint64_t lattigo_numSlots(lattigo_Handle params);
LATTIGO_API uint64_t lattigo_logN(lattigo_Handle params);
LATTIGO_API uint64_t lattigo_logSlots(lattigo_Handle params);
LATTIGO_API uint64_t lattigo_maxLevel(lattigo_Handle params);
LATTIGO_API double lattigo_paramsScale(lattigo_Handle params);
LATTIGO_API double lattigo_sigma(lattigo_Handle params);
LATTIGO_API uint64_t lattigo_qiCount(lattigo_Handle params);
LATTIGO_API uint64_t lattigo_piCount(lattigo_Handle params);
LATTIGO_API uint64_t lattigo_getQi(lattigo_Handle params, uint64_t index);
LATTIGO_API uint64_t lattigo_getPi(lattigo_Handle params, uint64_t index);
LATTIGO_API uint64_t lattigo_logQP(lattigo_Handle params);
LATTIGO_API uint64_t lattigo_logQLvl(lattigo_Handle params, uint64_t level);
// The fresh-noise bound (six standard deviations).
LATTIGO_API double lattigo_noiseBound(lattigo_Handle params);
// Explicit primes (NTT-friendly, distinct) within the bound of the security
// level (0, 128, 192 or 256; 0 is explicitly insecure and unchecked);
// ringType must be 0 (the standard ring); default scale 2^logScale.
LATTIGO_API lattigo_Handle lattigo_newParameters(uint64_t logN, const uint64_t* q, uint8_t numQ, const uint64_t* p,
                                                 uint8_t numP, uint64_t securityLevel, uint64_t logScale,
                                                 uint8_t ringType);
// Preset sets. Default sets 0-4: 2^11..2^15 slots (logN 12..16), top level
// 1, 5, 9, 17, 33, scale 2^32, 2^30, 2^34, 2^40, 2^45, q_0 of 37, 33, 45, 50,
// 55 bits, each within the 128-bit bound. Post-quantum sets 0-4: the same
// rings with one scaled level fewer (set 0: depth 1 over smaller primes).
LATTIGO_API lattigo_Handle lattigo_getDefaultClassicalParams(uint8_t index);
LATTIGO_API lattigo_Handle lattigo_getDefaultPQParams(uint8_t index);
// Fills out[0..logN] with the elements of the rotations by 2^i
// (i = 0..logN-2), the row rotation 2N - 1 and the identity 1.
LATTIGO_API void lattigo_galoisElementsForRowInnerSum(lattigo_Handle params, uint64_t* out);
// 5^k mod 2N for a rotation by k slots (k taken modulo the slot count).
LATTIGO_API uint64_t lattigo_galoisElementForColumnRotationBy(lattigo_Handle params, int64_t rotation);
LATTIGO_API uint64_t lattigo_galoisElementForRowRotation(lattigo_Handle params);
LATTIGO_API uint64_t lattigo_inverseGaloisElement(lattigo_Handle params, uint64_t galoisElement);
// The rotation k in [0, slots) with 5^k = g mod 2N.
LATTIGO_API int64_t lattigo_rotationFromGaloisElement(lattigo_Handle params, uint64_t galoisElement);
// Whether two objects of the same kind hold equal contents (parameters: equal moduli and scale).
LATTIGO_API uint8_t lattigo_equals(lattigo_Handle a, lattigo_Handle b);

// --- Keys ---------------------------------------------------------------------
LATTIGO_API lattigo_Handle lattigo_newKeyGenerator(lattigo_Handle params);
LATTIGO_API lattigo_Handle lattigo_genSecretKey(lattigo_Handle keyGenerator);
LATTIGO_API lattigo_Handle lattigo_genPublicKey(lattigo_Handle keyGenerator, lattigo_Handle secretKey);
LATTIGO_API lattigo_Pair lattigo_genKeyPair(lattigo_Handle keyGenerator);
// A key pair whose secret has exactly hammingWeight nonzero (+-1) coefficients.
LATTIGO_API lattigo_Pair lattigo_genKeyPairSparse(lattigo_Handle keyGenerator, uint64_t hammingWeight);
LATTIGO_API lattigo_Handle lattigo_genRelinearizationKey(lattigo_Handle keyGenerator, lattigo_Handle secretKey);
// Keys for the given slot rotations, plus the conjugation key when includeConjugate is 1.
LATTIGO_API lattigo_Handle lattigo_genRotationKeysForRotations(lattigo_Handle keyGenerator, lattigo_Handle secretKey,
                                                               const int64_t* rotations, uint64_t count,
                                                               uint8_t includeConjugate);
LATTIGO_API lattigo_Handle lattigo_copyNewSecretKey(lattigo_Handle secretKey);
LATTIGO_API uint64_t lattigo_getNumSwitchingKeys(lattigo_Handle rotationKeys);
// Fills out[0..getNumSwitchingKeys) with the Galois elements present, ascending.
LATTIGO_API void lattigo_getGaloisElementsOfRotationKeys(lattigo_Handle rotationKeys, uint64_t* out);
LATTIGO_API uint8_t lattigo_switchingKeyExist(lattigo_Handle rotationKeys, uint64_t galoisElement);
LATTIGO_API lattigo_Handle lattigo_makeEvaluationKey(lattigo_Handle relinKey, lattigo_Handle rotationKeys);
LATTIGO_API lattigo_Handle lattigo_makeEvaluationKeyOnlyRelin(lattigo_Handle relinKey);
LATTIGO_API lattigo_Handle lattigo_makeEmptyEvaluationKey(void);
// Empty keys of those parameters (an encryptor or evaluator refuses them).
LATTIGO_API lattigo_Handle lattigo_newPublicKey(lattigo_Handle params);
LATTIGO_API lattigo_Handle lattigo_newRelinearizationKey(lattigo_Handle params);
// Zero switching keys stored under the given Galois elements, to be set.
LATTIGO_API lattigo_Handle lattigo_newRotationKeys(lattigo_Handle params, const uint64_t* galoisElements,
                                                   uint64_t count);
// Replace a key of an evaluation key; evaluators made from it see the change
// (not while they evaluate).
LATTIGO_API void lattigo_setRelinKeyForEvaluationKey(lattigo_Handle evaluationKey, lattigo_Handle relinKey);
LATTIGO_API void lattigo_setRotKeysForEvaluationKey(lattigo_Handle evaluationKey, lattigo_Handle rotationKeys);

// --- Encoding, encryption, decryption ----------------------------------------
LATTIGO_API lattigo_Handle lattigo_newEncoder(lattigo_Handle params);
// Encodes 2^logLength values (zero-padded to the slot count) at the
// plaintext's level and scale.
LATTIGO_API void lattigo_encode(lattigo_Handle encoder, const double* values, uint64_t logLength,
                                lattigo_Handle plaintext);
LATTIGO_API lattigo_Handle lattigo_encodeNew(lattigo_Handle encoder, const double* values, uint64_t level,
                                             uint64_t logLength, double scale);
// Writes the first 2^logSlots slot values (real parts) to out.
LATTIGO_API void lattigo_decode(lattigo_Handle encoder, lattigo_Handle plaintext, uint64_t logSlots, double* out);
LATTIGO_API lattigo_Handle lattigo_newPlaintext(lattigo_Handle params, uint64_t level);
LATTIGO_API double lattigo_plaintextGetScale(lattigo_Handle plaintext);
LATTIGO_API void lattigo_plaintextSetScale(lattigo_Handle plaintext, double scale);
// A plaintext holding a copy of the polynomial's rows (NTT values over the
// first Q moduli; its level is rows - 1).
LATTIGO_API lattigo_Handle lattigo_newPlaintextFromPoly(lattigo_Handle params, lattigo_Handle poly, double scale);
// The plaintext's polynomial, sharing its storage.
LATTIGO_API lattigo_Handle lattigo_getPlaintextPoly(lattigo_Handle plaintext);
LATTIGO_API lattigo_Handle lattigo_newEncryptorFromPk(lattigo_Handle params, lattigo_Handle publicKey);
LATTIGO_API lattigo_Handle lattigo_newEncryptorFromSk(lattigo_Handle params, lattigo_Handle secretKey);
LATTIGO_API lattigo_Handle lattigo_encryptNew(lattigo_Handle encryptor, lattigo_Handle plaintext);
LATTIGO_API lattigo_Handle lattigo_newDecryptor(lattigo_Handle params, lattigo_Handle secretKey);
LATTIGO_API lattigo_Handle lattigo_decryptNew(lattigo_Handle decryptor, lattigo_Handle ciphertext);

// --- Evaluation ----------------------------------------------------------------
// Out arguments may be the same object as an input.
LATTIGO_API lattigo_Handle lattigo_newEvaluator(lattigo_Handle params, lattigo_Handle evaluationKey);
LATTIGO_API lattigo_Handle lattigo_evaluatorWithKey(lattigo_Handle evaluator, lattigo_Handle evaluationKey);
LATTIGO_API void lattigo_add(lattigo_Handle ev, lattigo_Handle ct0, lattigo_Handle ct1, lattigo_Handle out);
LATTIGO_API void lattigo_sub(lattigo_Handle ev, lattigo_Handle ct0, lattigo_Handle ct1, lattigo_Handle out);
LATTIGO_API void lattigo_mul(lattigo_Handle ev, lattigo_Handle ct0, lattigo_Handle ct1, lattigo_Handle out);
LATTIGO_API void lattigo_mulRelin(lattigo_Handle ev, lattigo_Handle ct0, lattigo_Handle ct1, lattigo_Handle out);
LATTIGO_API lattigo_Handle lattigo_mulRelinNew(lattigo_Handle ev, lattigo_Handle ct0, lattigo_Handle ct1);
LATTIGO_API void lattigo_addPlain(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle pt, lattigo_Handle out);
LATTIGO_API void lattigo_subPlain(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle pt, lattigo_Handle out);
LATTIGO_API void lattigo_mulPlain(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle pt, lattigo_Handle out);
LATTIGO_API void lattigo_neg(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle out);
LATTIGO_API void lattigo_relinearize(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle out);
LATTIGO_API void lattigo_addConst(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle out, double constant);
// Multiplies by the constant encoded at the scale of the ciphertext's top
// modulus, so that one rescale restores the scale.
LATTIGO_API void lattigo_multByConst(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle out, double constant);
// Divides by the top moduli while the scale stays at or above minScale.
LATTIGO_API void lattigo_rescale(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle out, double minScale);
LATTIGO_API void lattigo_dropLevel(lattigo_Handle ev, lattigo_Handle ct, int64_t levels);
LATTIGO_API void lattigo_rotate(lattigo_Handle ev, lattigo_Handle ct, int64_t rotation, lattigo_Handle out);
// Fills out[i] with the id of a new ciphertext rotated by rotations[i].
LATTIGO_API void lattigo_rotateHoisted(lattigo_Handle ev, lattigo_Handle ct, const int64_t* rotations,
                                       uint64_t count, lattigo_Handle* out);
// out += (re + i im) * ct (same level and scale).
LATTIGO_API void lattigo_multByGaussianIntegerAndAdd(lattigo_Handle ev, lattigo_Handle ct, int64_t re, int64_t im,
                                                     lattigo_Handle out);

// --- Ciphertexts -----------------------------------------------------------------
LATTIGO_API lattigo_Handle lattigo_newCiphertext(lattigo_Handle params, uint64_t degree, uint64_t level);
LATTIGO_API lattigo_Handle lattigo_copyNew(lattigo_Handle ciphertext);
LATTIGO_API uint64_t lattigo_level(lattigo_Handle ciphertext);
LATTIGO_API double lattigo_ciphertextGetScale(lattigo_Handle ciphertext);
LATTIGO_API void lattigo_ciphertextSetScale(lattigo_Handle ciphertext, double scale);
LATTIGO_API uint64_t lattigo_ciphertextDegree(lattigo_Handle ciphertext);

// --- Rings and polynomials ---------------------------------------------------
// A Ring covers consecutive moduli of a parameter set: ringQ the Q moduli,
// ringP the P moduli; a RingQP both. A Poly has one row of N residues per
// modulus of its ring; a PolyQP is a Q part and a P part. Polynomials taken
// from keys and ciphertexts (polyQPSecretKey, getCiphertextPoly,
// getCiphertextPolyQP, polyQ, polyP) share their owner's storage: writing
// them changes the owner. Levels count rows from 0; every row copied between
// polynomials must lie over the same modulus. Out polynomials may be the
// inputs.
LATTIGO_API lattigo_Handle lattigo_ringQ(lattigo_Handle params);
LATTIGO_API lattigo_Handle lattigo_ringP(lattigo_Handle params);
LATTIGO_API lattigo_Handle lattigo_ringQP(lattigo_Handle params);
LATTIGO_API uint64_t lattigo_ringN(lattigo_Handle ring);
// A ring over explicit NTT-friendly primes of degree n.
LATTIGO_API lattigo_Handle lattigo_newRing(uint64_t n, const uint64_t* moduli, uint64_t count);
LATTIGO_API lattigo_Handle lattigo_newPoly(lattigo_Handle ring);
LATTIGO_API lattigo_Handle lattigo_newPolyQP(lattigo_Handle ringQP);
LATTIGO_API lattigo_Handle lattigo_copyNewPolyQP(lattigo_Handle polyQP);
LATTIGO_API lattigo_Handle lattigo_polyQ(lattigo_Handle polyQP);
LATTIGO_API lattigo_Handle lattigo_polyP(lattigo_Handle polyQP);
// The highest level (rows - 1).
LATTIGO_API uint64_t lattigo_polyDegree(lattigo_Handle poly);
// Copies the rows both polynomials have (the lower levels of the larger).
LATTIGO_API void lattigo_copyPoly(lattigo_Handle dst, lattigo_Handle src);
LATTIGO_API void lattigo_copyPolyQP(lattigo_Handle dst, lattigo_Handle src);
// Copies levels 0..level.
LATTIGO_API void lattigo_copyLvl(uint64_t level, lattigo_Handle src, lattigo_Handle dst);
// Copies level srcLevel of src into level dstLevel of dst (same modulus).
LATTIGO_API void lattigo_copyLvlToOtherLvl(uint64_t srcLevel, uint64_t dstLevel, lattigo_Handle src,
                                           lattigo_Handle dst);
LATTIGO_API lattigo_Handle lattigo_newBasisExtender(lattigo_Handle ringQ, lattigo_Handle ringP);
// Exact basis extension of coefficients (not NTT values) modulo
// q_0..q_levelQ to p_0..p_levelP, taking the centred representative.
LATTIGO_API void lattigo_modUpQtoP(lattigo_Handle extender, uint64_t levelQ, uint64_t levelP, lattigo_Handle polyQ,
                                   lattigo_Handle polyP);
LATTIGO_API void lattigo_nttLvlRingQP(lattigo_Handle ringQP, uint64_t levelQ, uint64_t levelP, lattigo_Handle in,
                                      lattigo_Handle out);
LATTIGO_API void lattigo_invNTTLvlRingQP(lattigo_Handle ringQP, uint64_t levelQ, uint64_t levelP, lattigo_Handle in,
                                         lattigo_Handle out);
// Into (multiply by R = 2^64 mod q) and out of Montgomery form.
LATTIGO_API void lattigo_mFormLvlRingQP(lattigo_Handle ringQP, uint64_t levelQ, uint64_t levelP, lattigo_Handle in,
                                        lattigo_Handle out);
LATTIGO_API void lattigo_invMFormLvlRingQP(lattigo_Handle ringQP, uint64_t levelQ, uint64_t levelP, lattigo_Handle in,
                                           lattigo_Handle out);
LATTIGO_API void lattigo_nttLvlRing(lattigo_Handle ring, uint64_t level, lattigo_Handle in, lattigo_Handle out);
LATTIGO_API void lattigo_invNTTLvlRing(lattigo_Handle ring, uint64_t level, lattigo_Handle in, lattigo_Handle out);
LATTIGO_API void lattigo_mFormLvlRing(lattigo_Handle ring, uint64_t level, lattigo_Handle in, lattigo_Handle out);
LATTIGO_API void lattigo_invMFormLvlRing(lattigo_Handle ring, uint64_t level, lattigo_Handle in, lattigo_Handle out);
// Fills out[0..ringN) with the NTT positions of X -> X^g: the permuted
// polynomial's value j is the input's value out[j].
LATTIGO_API void lattigo_permuteNTTIndex(lattigo_Handle ring, uint64_t galoisElement, uint64_t* out);
// Applies an index table of ringN entries (each below ringN) to levels 0..level.
LATTIGO_API void lattigo_permuteNTTWithIndexLvl(lattigo_Handle ring, uint64_t level, lattigo_Handle in,
                                                const uint64_t* index, lattigo_Handle out);
// out = a + b, and out += a * b * R^-1 (Montgomery product), on levels
// 0..level of each part.
LATTIGO_API void lattigo_ringQPAddLvl(lattigo_Handle ringQP, uint64_t levelQ, uint64_t levelP, lattigo_Handle a,
                                      lattigo_Handle b, lattigo_Handle out);
LATTIGO_API void lattigo_mulCoeffsMontgomeryAndAddLvl(lattigo_Handle ringQP, uint64_t levelQ, uint64_t levelP,
                                                      lattigo_Handle a, lattigo_Handle b, lattigo_Handle out);
LATTIGO_API void lattigo_mulCoeffsMontgomeryAndAddLvlRing(lattigo_Handle ring, uint64_t level, lattigo_Handle a,
                                                          lattigo_Handle b, lattigo_Handle out);
// Bit size of the centred sum of the polynomial's coefficients over levels
// 0..level.
LATTIGO_API uint64_t lattigo_log2OfInnerSum(uint64_t level, lattigo_Handle ring, lattigo_Handle poly);
// A uniform sampler over the ring drawing from the key generator's randomness.
LATTIGO_API lattigo_Handle lattigo_newUniformSampler(lattigo_Handle keyGenerator, lattigo_Handle ring);

// --- Secret keys and switching keys ------------------------------------------
// Secret and switching keys are NTT and Montgomery form. The switching key of
// Galois element g switches s to s(X^(g^-1)): its component i is (b_i, a_i)
// with b_i + a_i * s(X^(g^-1)) = P * D_i * s + e_i, D_i the i-th digit's CRT
// unit; rotation switches first and permutes after.
// An all-zero secret key.
LATTIGO_API lattigo_Handle lattigo_newSecretKey(lattigo_Handle params);
// The key's polynomial, sharing its storage.
LATTIGO_API lattigo_Handle lattigo_polyQPSecretKey(lattigo_Handle secretKey);
// A zero switching key; levelQ and levelP must be the top levels.
LATTIGO_API lattigo_Handle lattigo_newSwitchingKey(lattigo_Handle params, uint64_t levelQ, uint64_t levelP);
// A copy of the key stored for g (changing it leaves the rotation keys unchanged).
LATTIGO_API lattigo_Handle lattigo_getSwitchingKey(lattigo_Handle rotationKeys, uint64_t galoisElement);
// Stores a copy of the key under g (replacing any).
LATTIGO_API void lattigo_setSwitchingKey(lattigo_Handle rotationKeys, lattigo_Handle switchingKey,
                                         uint64_t galoisElement);
LATTIGO_API uint64_t lattigo_numOfDecomp(lattigo_Handle switchingKey);
LATTIGO_API lattigo_Handle lattigo_copyNewSwitchingKey(lattigo_Handle switchingKey);
// Copies a component into (i, j) of the key.
LATTIGO_API void lattigo_setCiphertextQP(lattigo_Handle switchingKey, lattigo_Handle ciphertextQP, uint64_t i,
                                         uint64_t j);
// A zero key component, and a deep copy of one.
LATTIGO_API lattigo_Handle lattigo_newCiphertextQP(lattigo_Handle params);
LATTIGO_API lattigo_Handle lattigo_copyNewCiphertextQP(lattigo_Handle ciphertextQP);
// Whether every component i of the key satisfies b_i + a_i * skOut(X^(g^-1))
// = P * D_i * skIn + e_i with |e_i| <= 2^20 (g of 0 or 1: no permutation).
LATTIGO_API uint8_t lattigo_switchingKeyIsCorrect(lattigo_Handle switchingKey, uint64_t galoisElement,
                                                  lattigo_Handle skIn, lattigo_Handle skOut);
// Writes a fresh encryption of zero under the secret key into the component
// (NTT and Montgomery form).
LATTIGO_API void lattigo_encryptZeroQP(lattigo_Handle encryptor, lattigo_Handle secretKey, lattigo_Handle ciphertextQP);
// Component (i, j); j is 0 (one column). Shares the key's storage.
LATTIGO_API lattigo_Handle lattigo_getCiphertextQP(lattigo_Handle switchingKey, uint64_t i, uint64_t j);
// Polynomial index (0 or 1) of a ciphertext or key component, sharing storage.
LATTIGO_API lattigo_Handle lattigo_getCiphertextPoly(lattigo_Handle ciphertext, uint64_t index);
LATTIGO_API lattigo_Handle lattigo_getCiphertextPolyQP(lattigo_Handle ciphertextQP, uint64_t index);
// Scale and the NTT and Montgomery flags (ciphertext data are always NTT values).
LATTIGO_API lattigo_Handle lattigo_getCiphertextMetaData(lattigo_Handle ciphertext);
LATTIGO_API void lattigo_setCiphertextMetaData(lattigo_Handle ciphertext, lattigo_Handle metaData);
LATTIGO_API lattigo_Handle lattigo_getCiphertextQPMetaData(lattigo_Handle ciphertextQP);
LATTIGO_API void lattigo_setCiphertextQPMetaData(lattigo_Handle ciphertextQP, lattigo_Handle metaData);
// out = (c0 + ks0, ks1) where ks0 + ks1 * s_out ~ c1 * s_in for the key
// switching s_in to s_out. Reads the ciphertext's data as NTT values whatever
// its Montgomery flag; the key is taken in Montgomery form.
LATTIGO_API void lattigo_switchKeys(lattigo_Handle ev, lattigo_Handle ct, lattigo_Handle switchingKey,
                                    lattigo_Handle out);

// --- Bootstrapping ---------------------------------------------------------------
// Bootstrapping runs the engine's pipeline ModRaise -> CoeffToSlot -> EvalMod
// -> SlotToCoeff on full slots; a ciphertext at any level comes back at the
// parameters' output level with their default scale, for messages |x| <= 1.
// The main secret is dense (ephemeralSecretWeight = N/2 nonzero
// coefficients); ModRaise goes through a sparse secret of weight 32 that
// exists only inside the two encapsulation keys.
//
// Bootstrapping sets 0-4 (params gives their parameters): top level 28, 27,
// 25, 15 and 24, output level 13, 9, 12, 4 and 9, scale 2^40, 2^45, 2^30, 2^40
// and 2^40; logN 16 except set 3 (logN 15). Set 4 is the small set of the
// hierarchical bootstrapping pair.
LATTIGO_API lattigo_Handle lattigo_params(uint8_t index);
LATTIGO_API lattigo_Handle lattigo_getBootstrappingParams(uint8_t index);
// Bootstrapping parameters over any parameter set with P moduli (levels of
// the linear stages 0: the plan chooses). The stand-in's own, for small rings.
LATTIGO_API lattigo_Handle lattigo_newBootstrappingParameters(lattigo_Handle params, uint64_t outputLevel,
                                                              uint64_t coeffToSlotLevels, uint64_t slotToCoeffLevels,
                                                              uint64_t sparseWeight);
LATTIGO_API uint64_t lattigo_ephemeralSecretWeight(lattigo_Handle bootstrappingParams);
// The slot rotations bootstrapping needs keys for (besides conjugation), as
// the stand-in's own addition: a key set derived from other keys can hold
// them. Fills out[0..numBootstrappingRotations).
LATTIGO_API uint64_t lattigo_numBootstrappingRotations(lattigo_Handle bootstrappingParams);
LATTIGO_API void lattigo_bootstrappingRotations(lattigo_Handle bootstrappingParams, int64_t* out);
// Relinearization key, the rotations of the bootstrapping plan with
// conjugation and fresh encapsulation keys.
LATTIGO_API lattigo_Handle lattigo_genBootstrappingKey(lattigo_Handle keyGenerator, lattigo_Handle params,
                                                       lattigo_Handle bootstrappingParams, lattigo_Handle secretKey);
// The encapsulation keys as switching keys: first sparse-to-dense, second
// dense-to-sparse (over q_0 and P only). They carry no components.
LATTIGO_API lattigo_Pair lattigo_genBootstrapSwkPair(lattigo_Handle params, lattigo_Handle bootstrappingParams,
                                                     lattigo_Handle secretKey);
// A bootstrapping key from existing keys: the rotation keys must hold the
// plan's rotations and conjugation when a bootstrapper is made from it.
LATTIGO_API lattigo_Handle lattigo_genBootstrappingKeyByParams(lattigo_Handle relinKey, lattigo_Handle rotationKeys,
                                                               lattigo_Handle denseToSparse,
                                                               lattigo_Handle sparseToDense);
// Precomputes the transforms' constants; checks the key's rotations.
LATTIGO_API lattigo_Handle lattigo_newBootstrapper(lattigo_Handle params, lattigo_Handle bootstrappingParams,
                                                   lattigo_Handle bootstrappingKey);
LATTIGO_API lattigo_Handle lattigo_bootstrap(lattigo_Handle bootstrapper, lattigo_Handle ciphertext);

// --- Marshalling ---------------------------------------------------------------
// Versioned, self-delimiting forms: a header (magic "LTGO", format version,
// object kind), the parameters the object lives in, then the object. Every
// count is bounded; unmarshal consumes exactly the given bytes and refuses
// missing or trailing ones.
LATTIGO_API void lattigo_marshalBinaryParameters(lattigo_Handle params, lattigo_WriteCallback cb, void* context);
LATTIGO_API lattigo_Handle lattigo_unmarshalBinaryParameters(const uint8_t* data, uint64_t size);
LATTIGO_API void lattigo_marshalBinaryCiphertext(lattigo_Handle ct, lattigo_WriteCallback cb, void* context);
LATTIGO_API lattigo_Handle lattigo_unmarshalBinaryCiphertext(const uint8_t* data, uint64_t size);
LATTIGO_API void lattigo_marshalBinarySecretKey(lattigo_Handle sk, lattigo_WriteCallback cb, void* context);
LATTIGO_API lattigo_Handle lattigo_unmarshalBinarySecretKey(const uint8_t* data, uint64_t size);
LATTIGO_API void lattigo_marshalBinaryPublicKey(lattigo_Handle pk, lattigo_WriteCallback cb, void* context);
LATTIGO_API lattigo_Handle lattigo_unmarshalBinaryPublicKey(const uint8_t* data, uint64_t size);
LATTIGO_API void lattigo_marshalBinaryRelinearizationKey(lattigo_Handle rlk, lattigo_WriteCallback cb, void* context);
LATTIGO_API lattigo_Handle lattigo_unmarshalBinaryRelinearizationKey(const uint8_t* data, uint64_t size);
LATTIGO_API void lattigo_marshalBinaryRotationKeys(lattigo_Handle rtks, lattigo_WriteCallback cb, void* context);
LATTIGO_API lattigo_Handle lattigo_unmarshalBinaryRotationKeys(const uint8_t* data, uint64_t size);
LATTIGO_API void lattigo_marshalBinarySwitchingKey(lattigo_Handle swk, lattigo_WriteCallback cb, void* context);
LATTIGO_API lattigo_Handle lattigo_unmarshalBinarySwitchingKey(const uint8_t* data, uint64_t size);
LATTIGO_API void lattigo_marshalBinaryBootstrapParameters(lattigo_Handle btp, lattigo_WriteCallback cb, void* context);
LATTIGO_API lattigo_Handle lattigo_unmarshalBinaryBootstrapParameters(const uint8_t* data, uint64_t size);
LATTIGO_API void lattigo_marshalBinaryBootstrappingKey(lattigo_Handle key, lattigo_WriteCallback cb, void* context);
LATTIGO_API lattigo_Handle lattigo_unmarshalBinaryBootstrappingKey(const uint8_t* data, uint64_t size);

#ifdef __cplusplus
}
#endif

#endif
