/*
 * Declares the C++ entry points into the Lattigo library used by the rest of the program.
 * Parameters, read from presets, built from primes or unmarshalled, feed a key generator, an
 * encoder, encryptors, a decryptor and an evaluator. The keys those produce are combined into
 * evaluation or bootstrapping keys, and those drive ciphertext arithmetic and bootstrapping.
 * Lower-level ring, polynomial and switching-key functions expose the pieces behind those keys.
 * Each object kind can be written to a std::ostream and read back from a std::istream. The one
 * inline body, equals, shows the pattern of calling the library and then checking for a recorded
 * failure.
 */
#ifndef SRC_GOBRIDGE_GOBRIDGE_H
#define SRC_GOBRIDGE_GOBRIDGE_H

// Typed wrappers over the Lattigo C functions, one per function, named as
// the function less its "lattigo_" prefix: handles in (as their ids), handles
// out (adopting the returned id), plain values unchanged. A failure the
// library records is thrown as std::runtime_error with its message; the
// checks made here before the library is called throw std::invalid_argument.

#include <cstdint>
#include <istream>
#include <ostream>
#include <utility>
#include <vector>

#include "gobridge/GoHandle.h"

namespace tilecrypt {
namespace gobridge {

/// Throws std::runtime_error with the message of the calling thread's last
/// library failure, if the last call failed.
void throwOnFailure();

/// Appends `length` bytes to the std::ostream that `context` designates.
void streamWriteCallback(void* context, const uint8_t* data, uint64_t length);
/// Every byte left in the stream's buffer (the stream's state flags are not
/// touched).
std::vector<uint8_t> readAllBytes(std::istream& in);

/// Throws std::invalid_argument "newParametersFromLogModuli requires <=255
/// primes of each type." for more than 255 entries in either list.
GoHandle<GoType::Parameters> newParametersFromLogModuli(uint64_t logN, const std::vector<uint8_t>& logQ, const std::vector<uint8_t>& logP, uint8_t logScale);
/// Explicit primes; the three settings are passed through (security level,
/// log2 of the default scale, ring type). Throws
/// std::invalid_argument "newParameters requires <=255 primes of each type.".
GoHandle<GoType::Parameters> newParameters(uint64_t logN, const std::vector<uint64_t>& q, const std::vector<uint64_t>& p, uint64_t securityLevel, uint64_t logScale, uint8_t ringType);
/// logN + 1 Galois elements.
std::vector<uint64_t> galoisElementsForRowInnerSum(const GoHandle<GoType::Parameters>& params);
/// Whether two objects of one kind are equal.
template <GoType A, GoType B>
bool equals(const GoHandle<A>& a, const GoHandle<B>& b)
{
  // Both handles are taken by const reference, and only their raw ids reach the library. Any
  // nonzero result counts as equal.
  const bool r = lattigo_equals(a.getRawHandle(), b.getRawHandle()) != 0;
  // This check runs before the result is used because a failed comparison can also return 0.
  // Without it, a failure would read as "not equal" instead of throwing.
  throwOnFailure();
  return r;
}
// Builds a ring straight from a degree and a list of moduli, without any Parameters. ringQ and
// ringP instead take their rings from a Parameters handle.
GoHandle<GoType::Ring> newRing(uint64_t n, const std::vector<uint64_t>& moduli);
/// The NTT index table of X -> X^galoisElement (ringN entries).
std::vector<uint64_t> permuteNTTIndex(const GoHandle<GoType::Ring>& ring, uint64_t galoisElement);
// Applies an index table, such as one returned by permuteNTTIndex for the same ring, to `in` at
// the given level and writes the result to `out`. The table holds ringN entries.
void permuteNTTWithIndexLvl(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const std::vector<uint64_t>& index, const GoHandle<GoType::Poly>& out);
// GoKeyPair comes from GoHandle.h. Both key-pair functions use the generator passed in.
GoKeyPair genKeyPair(const GoHandle<GoType::KeyGenerator>& keyGenerator);
// hammingWeight is passed unchanged as a plain count.
GoKeyPair genKeyPairSparse(const GoHandle<GoType::KeyGenerator>& keyGenerator, uint64_t hammingWeight);
/// Keys for the rotations (each sign-extended to 64 bits); the flag adds the
/// conjugation key.
GoHandle<GoType::RotationKeys> genRotationKeysForRotations(const GoHandle<GoType::KeyGenerator>& keyGenerator, const GoHandle<GoType::SecretKey>& secretKey, const std::vector<int>& rotations, bool includeConjugate);
// Creates rotation keys from a list of Galois elements rather than from rotation amounts.
// galoisElementForColumnRotationBy converts a rotation into such an element.
GoHandle<GoType::RotationKeys> newRotationKeys(const GoHandle<GoType::Parameters>& params, const std::vector<uint64_t>& galoisElements);
/// The Galois elements of the rotation keys present, ascending.
std::vector<uint64_t> getGaloisElementsOfRotationKeys(const GoHandle<GoType::RotationKeys>& rotationKeys);
// Takes no parameters. setRelinKeyForEvaluationKey and setRotKeysForEvaluationKey can fill it
// later, while makeEvaluationKey builds a filled one in one call.
GoHandle<GoType::EvaluationKey> makeEmptyEvaluationKey();
/// The rotations bootstrapping needs keys for (besides conjugation).
std::vector<int> bootstrappingRotations(const GoHandle<GoType::BootstrappingParameters>& bootstrappingParams);
/// The encapsulation keys of bootstrapping: (sparse-to-dense, dense-to-sparse).
std::pair<GoHandle<GoType::SwitchingKey>, GoHandle<GoType::SwitchingKey>> genBootstrapSwkPair(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::BootstrappingParameters>& bootstrappingParams, const GoHandle<GoType::SecretKey>& secretKey);
/// encode and encodeNew take a power-of-two number of values and throw
/// std::invalid_argument "Invalid input length for encodeNew" otherwise.
void encode(const GoHandle<GoType::Encoder>& encoder, const std::vector<double>& values, const GoHandle<GoType::Plaintext>& plaintext);
// Follows the same length rule as encode. For example, 8 values are accepted and 6 are rejected
// before the library is called. level and scale are passed through unchanged.
GoHandle<GoType::Plaintext> encodeNew(const GoHandle<GoType::Encoder>& encoder, const std::vector<double>& values, uint64_t level, double scale);
/// Exactly 2^logSlots values.
std::vector<double> decode(const GoHandle<GoType::Encoder>& encoder, const GoHandle<GoType::Plaintext>& plaintext, uint64_t logSlots);
/// One new ciphertext per offset.
std::vector<GoHandle<GoType::Ciphertext>> rotateHoisted(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const std::vector<int64_t>& rotations);
/// Deep copies; an empty handle for an empty one (the library is not called).
GoHandle<GoType::Ciphertext> copyNew(const GoHandle<GoType::Ciphertext>& ct);
// Counterpart of copyNew for the QP ciphertexts held inside switching keys.
GoHandle<GoType::CiphertextQP> copyNewCiphertextQP(const GoHandle<GoType::CiphertextQP>& ct);

// The uint8_t index selects one of the library's preset parameter sets. Its meaning is decided by
// the library.
GoHandle<GoType::Parameters> getDefaultClassicalParams(uint8_t index);
// Takes an index like getDefaultClassicalParams, but selects from a separate preset list.
GoHandle<GoType::Parameters> getDefaultPQParams(uint8_t index);
// Also takes a uint8_t preset index and returns Parameters.
GoHandle<GoType::Parameters> params(uint8_t index);
// Bootstrapping presets are indexed separately from the Parameters presets.
GoHandle<GoType::BootstrappingParameters> getBootstrappingParams(uint8_t index);
// numSlots and logSlots are separate queries, and neither is derived here from the other.
uint64_t numSlots(const GoHandle<GoType::Parameters>& params);
// Sets the result size of galoisElementsForRowInnerSum. For example, logN 14 gives 15 Galois
// elements.
uint64_t logN(const GoHandle<GoType::Parameters>& params);
// Can supply decode's logSlots argument. A value of 3 makes decode return 8 values.
uint64_t logSlots(const GoHandle<GoType::Parameters>& params);
// The levels passed to newPlaintext, encodeNew and newCiphertext are chosen against this maximum.
uint64_t maxLevel(const GoHandle<GoType::Parameters>& params);
// A double, unlike the uint64_t logScale given to newParameters.
double paramsScale(const GoHandle<GoType::Parameters>& params);
double sigma(const GoHandle<GoType::Parameters>& params);
// For parameters built here by newParameters or newParametersFromLogModuli, this count is at most
// 255, because those functions reject longer lists.
uint64_t qiCount(const GoHandle<GoType::Parameters>& params);
uint64_t piCount(const GoHandle<GoType::Parameters>& params);
// index selects one of the qiCount primes.
uint64_t getQi(const GoHandle<GoType::Parameters>& params, uint64_t index);
// index selects one of the piCount primes.
uint64_t getPi(const GoHandle<GoType::Parameters>& params, uint64_t index);
uint64_t logQP(const GoHandle<GoType::Parameters>& params);
// Same as logQP, but restricted to the moduli of one level.
uint64_t logQLvl(const GoHandle<GoType::Parameters>& params, uint64_t level);
double noiseBound(const GoHandle<GoType::Parameters>& params);
// The result is a plain count. Its use as a Hamming weight, for example in genKeyPairSparse, is up
// to the caller.
uint64_t ephemeralSecretWeight(const GoHandle<GoType::BootstrappingParameters>& bootstrappingParams);
// The rotation is signed, so both directions map to a Galois element. The result is what
// newRotationKeys, getSwitchingKey and switchingKeyExist expect.
uint64_t galoisElementForColumnRotationBy(const GoHandle<GoType::Parameters>& params, int64_t rotation);
uint64_t galoisElementForRowRotation(const GoHandle<GoType::Parameters>& params);
uint64_t inverseGaloisElement(const GoHandle<GoType::Parameters>& params, uint64_t galoisElement);
// Maps in the opposite direction, from a Galois element back to a signed rotation.
int64_t rotationFromGaloisElement(const GoHandle<GoType::Parameters>& params, uint64_t galoisElement);
// The ring of the Q moduli of these parameters. It can be paired with ringP for newBasisExtender.
GoHandle<GoType::Ring> ringQ(const GoHandle<GoType::Parameters>& params);
GoHandle<GoType::Ring> ringP(const GoHandle<GoType::Parameters>& params);
// The combined ring that the *LvlRingQP functions take. Those functions need both a Q level and a
// P level.
GoHandle<GoType::RingQP> ringQP(const GoHandle<GoType::Parameters>& params);
// Gives the length of the table returned by permuteNTTIndex.
uint64_t ringN(const GoHandle<GoType::Ring>& ring);
GoHandle<GoType::Poly> newPoly(const GoHandle<GoType::Ring>& ring);
GoHandle<GoType::PolyQP> newPolyQP(const GoHandle<GoType::RingQP>& ringQP);
GoHandle<GoType::PolyQP> copyNewPolyQP(const GoHandle<GoType::PolyQP>& polyQP);
// Gets the Q part of a PolyQP as a Poly handle.
GoHandle<GoType::Poly> polyQ(const GoHandle<GoType::PolyQP>& polyQP);
// Gets the P part of a PolyQP.
GoHandle<GoType::Poly> polyP(const GoHandle<GoType::PolyQP>& polyQP);
uint64_t polyDegree(const GoHandle<GoType::Poly>& poly);
// Argument order is destination first, then source. copyLvl and copyLvlToOtherLvl take the source
// before the destination.
void copyPoly(const GoHandle<GoType::Poly>& dst, const GoHandle<GoType::Poly>& src);
void copyPolyQP(const GoHandle<GoType::PolyQP>& dst, const GoHandle<GoType::PolyQP>& src);
// Copies only the coefficients up to `level`, from src to dst.
void copyLvl(uint64_t level, const GoHandle<GoType::Poly>& src, const GoHandle<GoType::Poly>& dst);
// The two levels are given separately, so data at one level of src can land at a different level
// of dst.
void copyLvlToOtherLvl(uint64_t srcLevel, uint64_t dstLevel, const GoHandle<GoType::Poly>& src, const GoHandle<GoType::Poly>& dst);
// The Q ring comes first and the P ring second. modUpQtoP then uses the extender with polynomials
// in the same order.
GoHandle<GoType::BasisExtender> newBasisExtender(const GoHandle<GoType::Ring>& ringQ, const GoHandle<GoType::Ring>& ringP);
// Reads polyQ at levelQ and writes polyP at levelP.
void modUpQtoP(const GoHandle<GoType::BasisExtender>& extender, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::Poly>& polyQ, const GoHandle<GoType::Poly>& polyP);
// Each RingQP function takes a Q level and a P level, then input and output handles.
void nttLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out);
void invNTTLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out);
void mFormLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out);
void invMFormLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out);
// Single-ring versions of the transforms above, with one level.
void nttLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const GoHandle<GoType::Poly>& out);
void invNTTLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const GoHandle<GoType::Poly>& out);
void mFormLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const GoHandle<GoType::Poly>& out);
void invMFormLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const GoHandle<GoType::Poly>& out);
// Adds a and b at the given levels and writes the sum to out.
void ringQPAddLvl(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& a, const GoHandle<GoType::PolyQP>& b, const GoHandle<GoType::PolyQP>& out);
// The "AndAdd" functions accumulate the coefficient product into out, so out must already hold the
// running value.
void mulCoeffsMontgomeryAndAddLvl(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& a, const GoHandle<GoType::PolyQP>& b, const GoHandle<GoType::PolyQP>& out);
void mulCoeffsMontgomeryAndAddLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& a, const GoHandle<GoType::Poly>& b, const GoHandle<GoType::Poly>& out);
// The level comes first here, before the ring. Most ring functions take the ring first.
uint64_t log2OfInnerSum(uint64_t level, const GoHandle<GoType::Ring>& ring, const GoHandle<GoType::Poly>& poly);
// The KeyGenerator handle is passed as the parameter named prng.
GoHandle<GoType::UniformSampler> newUniformSampler(const GoHandle<GoType::KeyGenerator>& prng, const GoHandle<GoType::Ring>& ring);
// The generator returned here is the first argument of genSecretKey, genPublicKey,
// genRelinearizationKey, the key-pair functions and the rotation and bootstrapping key functions.
GoHandle<GoType::KeyGenerator> newKeyGenerator(const GoHandle<GoType::Parameters>& params);
GoHandle<GoType::SecretKey> genSecretKey(const GoHandle<GoType::KeyGenerator>& keyGenerator);
GoHandle<GoType::PublicKey> genPublicKey(const GoHandle<GoType::KeyGenerator>& keyGenerator, const GoHandle<GoType::SecretKey>& secretKey);
GoHandle<GoType::RelinearizationKey> genRelinearizationKey(const GoHandle<GoType::KeyGenerator>& keyGenerator, const GoHandle<GoType::SecretKey>& secretKey);
// Creates a SecretKey from parameters alone, without a key generator.
GoHandle<GoType::SecretKey> newSecretKey(const GoHandle<GoType::Parameters>& params);
GoHandle<GoType::SecretKey> copyNewSecretKey(const GoHandle<GoType::SecretKey>& secretKey);
// Exposes the secret key as a PolyQP handle for the ring-level functions.
GoHandle<GoType::PolyQP> polyQPSecretKey(const GoHandle<GoType::SecretKey>& secretKey);
GoHandle<GoType::PublicKey> newPublicKey(const GoHandle<GoType::Parameters>& params);
GoHandle<GoType::RelinearizationKey> newRelinearizationKey(const GoHandle<GoType::Parameters>& params);
// The Q and P levels are given explicitly, unlike newRelinearizationKey.
GoHandle<GoType::SwitchingKey> newSwitchingKey(const GoHandle<GoType::Parameters>& params, uint64_t levelQ, uint64_t levelP);
GoHandle<GoType::SwitchingKey> copyNewSwitchingKey(const GoHandle<GoType::SwitchingKey>& switchingKey);
// Looks up a key by Galois element. switchingKeyExist lets the caller check for the key before the
// lookup.
GoHandle<GoType::SwitchingKey> getSwitchingKey(const GoHandle<GoType::RotationKeys>& rotationKeys, uint64_t galoisElement);
// Stores a switching key under the given Galois element.
void setSwitchingKey(const GoHandle<GoType::RotationKeys>& rotationKeys, const GoHandle<GoType::SwitchingKey>& switchingKey, uint64_t galoisElement);
bool switchingKeyExist(const GoHandle<GoType::RotationKeys>& rotationKeys, uint64_t galoisElement);
// Returns an int, while the getCiphertextQP and setCiphertextQP indices are uint64_t.
int numOfDecomp(const GoHandle<GoType::SwitchingKey>& switchingKey);
// i and j index one QP ciphertext inside the switching key.
GoHandle<GoType::CiphertextQP> getCiphertextQP(const GoHandle<GoType::SwitchingKey>& switchingKey, uint64_t i, uint64_t j);
void setCiphertextQP(const GoHandle<GoType::SwitchingKey>& switchingKey, const GoHandle<GoType::CiphertextQP>& ciphertextQP, uint64_t i, uint64_t j);
// Checks a key for the given Galois element against an input secret key and an output secret key.
bool switchingKeyIsCorrect(const GoHandle<GoType::SwitchingKey>& switchingKey, uint64_t galoisElement, const GoHandle<GoType::SecretKey>& skIn, const GoHandle<GoType::SecretKey>& skOut);
GoHandle<GoType::EvaluationKey> makeEvaluationKey(const GoHandle<GoType::RelinearizationKey>& relinKey, const GoHandle<GoType::RotationKeys>& rotationKeys);
// Builds an evaluation key that holds only the relinearization key. Rotation keys can be added
// later with setRotKeysForEvaluationKey.
GoHandle<GoType::EvaluationKey> makeEvaluationKeyOnlyRelin(const GoHandle<GoType::RelinearizationKey>& relinKey);
void setRelinKeyForEvaluationKey(const GoHandle<GoType::EvaluationKey>& evaluationKey, const GoHandle<GoType::RelinearizationKey>& relinKey);
void setRotKeysForEvaluationKey(const GoHandle<GoType::EvaluationKey>& evaluationKey, const GoHandle<GoType::RotationKeys>& rotationKeys);
// Builds the bootstrapping key inside the library from the secret key.
GoHandle<GoType::BootstrappingKey> genBootstrappingKey(const GoHandle<GoType::KeyGenerator>& keyGenerator, const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::BootstrappingParameters>& bootstrappingParams, const GoHandle<GoType::SecretKey>& secretKey);
// Takes dense-to-sparse before sparse-to-dense. genBootstrapSwkPair returns them in the opposite
// order (first sparse-to-dense), so the pair's members must be swapped when passed here.
GoHandle<GoType::BootstrappingKey> genBootstrappingKeyByParams(const GoHandle<GoType::RelinearizationKey>& relinKey, const GoHandle<GoType::RotationKeys>& rotationKeys, const GoHandle<GoType::SwitchingKey>& denseToSparse, const GoHandle<GoType::SwitchingKey>& sparseToDense);
GoHandle<GoType::Encoder> newEncoder(const GoHandle<GoType::Parameters>& params);
GoHandle<GoType::Plaintext> newPlaintext(const GoHandle<GoType::Parameters>& params, uint64_t level);
// Wraps an existing Poly as a plaintext with the given scale.
GoHandle<GoType::Plaintext> newPlaintextFromPoly(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::Poly>& poly, double scale);
double plaintextGetScale(const GoHandle<GoType::Plaintext>& plaintext);
void plaintextSetScale(const GoHandle<GoType::Plaintext>& plaintext, double scale);
// Gives a Poly handle for the plaintext's data, usable by the ring functions.
GoHandle<GoType::Poly> getPlaintextPoly(const GoHandle<GoType::Plaintext>& plaintext);
// Encrypts with a public key. newEncryptorFromSk encrypts with a secret key instead.
GoHandle<GoType::Encryptor> newEncryptorFromPk(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::PublicKey>& publicKey);
GoHandle<GoType::Encryptor> newEncryptorFromSk(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::SecretKey>& secretKey);
GoHandle<GoType::Ciphertext> encryptNew(const GoHandle<GoType::Encryptor>& encryptor, const GoHandle<GoType::Plaintext>& plaintext);
// Writes into an existing CiphertextQP instead of returning a new one. The secret key is passed
// alongside the encryptor.
void encryptZeroQP(const GoHandle<GoType::Encryptor>& encryptor, const GoHandle<GoType::SecretKey>& secretKey, const GoHandle<GoType::CiphertextQP>& ciphertextQP);
GoHandle<GoType::Decryptor> newDecryptor(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::SecretKey>& secretKey);
// Returns a plaintext that decode turns into values.
GoHandle<GoType::Plaintext> decryptNew(const GoHandle<GoType::Decryptor>& decryptor, const GoHandle<GoType::Ciphertext>& ciphertext);
GoHandle<GoType::Evaluator> newEvaluator(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::EvaluationKey>& evaluationKey);
// Returns an evaluator handle that uses the given evaluation key.
GoHandle<GoType::Evaluator> evaluatorWithKey(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::EvaluationKey>& evaluationKey);
// The binary operations take both operands, then the output handle.
void add(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct0, const GoHandle<GoType::Ciphertext>& ct1, const GoHandle<GoType::Ciphertext>& out);
void sub(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct0, const GoHandle<GoType::Ciphertext>& ct1, const GoHandle<GoType::Ciphertext>& out);
void mul(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct0, const GoHandle<GoType::Ciphertext>& ct1, const GoHandle<GoType::Ciphertext>& out);
void mulRelin(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct0, const GoHandle<GoType::Ciphertext>& ct1, const GoHandle<GoType::Ciphertext>& out);
// Unlike mulRelin, this returns a fresh ciphertext instead of writing to an out handle.
GoHandle<GoType::Ciphertext> mulRelinNew(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct0, const GoHandle<GoType::Ciphertext>& ct1);
void addPlain(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Plaintext>& plaintext, const GoHandle<GoType::Ciphertext>& out);
void subPlain(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Plaintext>& plaintext, const GoHandle<GoType::Ciphertext>& out);
void mulPlain(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Plaintext>& plaintext, const GoHandle<GoType::Ciphertext>& out);
void neg(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Ciphertext>& out);
void relinearize(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Ciphertext>& out);
// The output comes before the constant here. In rotate and multByGaussianIntegerAndAdd, the output
// comes last.
void addConst(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Ciphertext>& out, double constant);
void multByConst(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Ciphertext>& out, double constant);
// threshold is passed unchanged as a double.
void rescale(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Ciphertext>& out, double threshold);
// Has no output handle and acts on ct itself. The level count is signed.
void dropLevel(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, int64_t levels);
// The rotation is int64_t, while genRotationKeysForRotations takes int. A key for the matching
// Galois element has to be available to the evaluator.
void rotate(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, int64_t rotation, const GoHandle<GoType::Ciphertext>& out);
// The Gaussian integer is given as a real part re and an imaginary part im. The "AndAdd" name
// marks that the product goes into out.
void multByGaussianIntegerAndAdd(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, int64_t re, int64_t im, const GoHandle<GoType::Ciphertext>& out);
// Uses an explicit switching key instead of one taken from the evaluator's keys.
void switchKeys(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::SwitchingKey>& switchingKey, const GoHandle<GoType::Ciphertext>& out);
// degree and level are both set by the caller.
GoHandle<GoType::Ciphertext> newCiphertext(const GoHandle<GoType::Parameters>& params, uint64_t degree, uint64_t level);
GoHandle<GoType::CiphertextQP> newCiphertextQP(const GoHandle<GoType::Parameters>& params);
// Returns an int, whereas the level arguments elsewhere are uint64_t.
int level(const GoHandle<GoType::Ciphertext>& ct);
double ciphertextGetScale(const GoHandle<GoType::Ciphertext>& ct);
void ciphertextSetScale(const GoHandle<GoType::Ciphertext>& ct, double scale);
uint64_t ciphertextDegree(const GoHandle<GoType::Ciphertext>& ct);
// index selects one of the ciphertext's polynomials. ciphertextDegree reports their degree.
GoHandle<GoType::Poly> getCiphertextPoly(const GoHandle<GoType::Ciphertext>& ct, uint64_t index);
GoHandle<GoType::PolyQP> getCiphertextPolyQP(const GoHandle<GoType::CiphertextQP>& ct, uint64_t index);
// MetaData handles let one ciphertext's metadata be copied onto another with
// setCiphertextMetaData.
GoHandle<GoType::MetaData> getCiphertextMetaData(const GoHandle<GoType::Ciphertext>& ct);
void setCiphertextMetaData(const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::MetaData>& metaData);
GoHandle<GoType::MetaData> getCiphertextQPMetaData(const GoHandle<GoType::CiphertextQP>& ct);
void setCiphertextQPMetaData(const GoHandle<GoType::CiphertextQP>& ct, const GoHandle<GoType::MetaData>& metaData);
GoHandle<GoType::Bootstrapper> newBootstrapper(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::BootstrappingParameters>& bootstrappingParams, const GoHandle<GoType::BootstrappingKey>& bootstrappingKey);
// Returns a new ciphertext handle. The input is taken by const reference.
GoHandle<GoType::Ciphertext> bootstrap(const GoHandle<GoType::Bootstrapper>& bootstrapper, const GoHandle<GoType::Ciphertext>& ct);
// Each marshal function writes one object to `out`. The matching unmarshal function of the same
// kind reads it back from an istream.
void marshalBinaryCiphertext(const GoHandle<GoType::Ciphertext>& object, std::ostream& out);
// Returns a new ciphertext handle built from the stream's bytes.
GoHandle<GoType::Ciphertext> unmarshalBinaryCiphertext(std::istream& in);
void marshalBinaryParameters(const GoHandle<GoType::Parameters>& object, std::ostream& out);
// Parameters read here can be used like preset or newly built ones.
GoHandle<GoType::Parameters> unmarshalBinaryParameters(std::istream& in);
// Bootstrapping parameters are written separately from the Parameters they are used with.
void marshalBinaryBootstrapParameters(const GoHandle<GoType::BootstrappingParameters>& object, std::ostream& out);
GoHandle<GoType::BootstrappingParameters> unmarshalBinaryBootstrapParameters(std::istream& in);
// The secret key is written out in full, so the output stream holds key material.
void marshalBinarySecretKey(const GoHandle<GoType::SecretKey>& object, std::ostream& out);
GoHandle<GoType::SecretKey> unmarshalBinarySecretKey(std::istream& in);
void marshalBinaryPublicKey(const GoHandle<GoType::PublicKey>& object, std::ostream& out);
GoHandle<GoType::PublicKey> unmarshalBinaryPublicKey(std::istream& in);
void marshalBinaryRelinearizationKey(const GoHandle<GoType::RelinearizationKey>& object, std::ostream& out);
GoHandle<GoType::RelinearizationKey> unmarshalBinaryRelinearizationKey(std::istream& in);
// All rotation keys in the handle go into one stream.
void marshalBinaryRotationKeys(const GoHandle<GoType::RotationKeys>& object, std::ostream& out);
GoHandle<GoType::RotationKeys> unmarshalBinaryRotationKeys(std::istream& in);
// Writes a single switching key, such as one returned by getSwitchingKey or genBootstrapSwkPair.
void marshalBinarySwitchingKey(const GoHandle<GoType::SwitchingKey>& object, std::ostream& out);
GoHandle<GoType::SwitchingKey> unmarshalBinarySwitchingKey(std::istream& in);

// Writes the bootstrapping key, which newBootstrapper takes together with both parameter handles.
void marshalBinaryBootstrappingKey(const GoHandle<GoType::BootstrappingKey>& object, std::ostream& out);
// Returns a bootstrapping key read from the stream, ready for newBootstrapper.
GoHandle<GoType::BootstrappingKey> unmarshalBinaryBootstrappingKey(std::istream& in);

} // namespace gobridge
} // namespace tilecrypt

#endif
