#ifndef SRC_GOBRIDGE_GOBRIDGE_H
#define SRC_GOBRIDGE_GOBRIDGE_H

// Typed wrappers over the Lattigo C functions: handles in, handles out. A
// failure the library records is thrown as std::runtime_error with its
// message.

#include <cstdint>
#include <vector>

#include "gobridge/GoHandle.h"

namespace tilecrypt {
namespace gobridge {

/// Throws std::runtime_error with the message of the calling thread's last
/// library failure, if the last call failed.
void throwOnFailure();

GoHandle<GoType::Parameters> newParametersFromLogModuli(uint64_t logN, const std::vector<uint8_t>& logQ, const std::vector<uint8_t>& logP, uint8_t logScale);
uint64_t numSlots(const GoHandle<GoType::Parameters>& params);
uint64_t maxLevel(const GoHandle<GoType::Parameters>& params);
uint64_t qiCount(const GoHandle<GoType::Parameters>& params);
uint64_t piCount(const GoHandle<GoType::Parameters>& params);
uint64_t getQi(const GoHandle<GoType::Parameters>& params, uint64_t index);
uint64_t getPi(const GoHandle<GoType::Parameters>& params, uint64_t index);
uint64_t galoisElementForColumnRotationBy(const GoHandle<GoType::Parameters>& params, int64_t rotation);
int64_t rotationFromGaloisElement(const GoHandle<GoType::Parameters>& params, uint64_t galoisElement);
GoHandle<GoType::Ring> ringQ(const GoHandle<GoType::Parameters>& params);
GoHandle<GoType::Ring> ringP(const GoHandle<GoType::Parameters>& params);
GoHandle<GoType::RingQP> ringQP(const GoHandle<GoType::Parameters>& params);
GoHandle<GoType::Poly> polyQ(const GoHandle<GoType::PolyQP>& polyQP);
GoHandle<GoType::Poly> polyP(const GoHandle<GoType::PolyQP>& polyQP);
void copyPoly(const GoHandle<GoType::Poly>& dst, const GoHandle<GoType::Poly>& src);
void copyLvl(uint64_t level, const GoHandle<GoType::Poly>& src, const GoHandle<GoType::Poly>& dst);
void copyLvlToOtherLvl(uint64_t srcLevel, uint64_t dstLevel, const GoHandle<GoType::Poly>& src, const GoHandle<GoType::Poly>& dst);
GoHandle<GoType::BasisExtender> newBasisExtender(const GoHandle<GoType::Ring>& ringQ, const GoHandle<GoType::Ring>& ringP);
void modUpQtoP(const GoHandle<GoType::BasisExtender>& extender, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::Poly>& polyQ, const GoHandle<GoType::Poly>& polyP);
void nttLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out);
void invNTTLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out);
void mFormLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out);
void invMFormLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out);
void mFormLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const GoHandle<GoType::Poly>& out);
void invMFormLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const GoHandle<GoType::Poly>& out);
void permuteNTTWithIndexLvl(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const std::vector<uint64_t>& index, const GoHandle<GoType::Poly>& out);
GoHandle<GoType::SecretKey> newSecretKey(const GoHandle<GoType::Parameters>& params);
GoHandle<GoType::PolyQP> polyQPSecretKey(const GoHandle<GoType::SecretKey>& secretKey);
GoHandle<GoType::SwitchingKey> newSwitchingKey(const GoHandle<GoType::Parameters>& params, uint64_t levelQ, uint64_t levelP);
GoHandle<GoType::SwitchingKey> getSwitchingKey(const GoHandle<GoType::RotationKeys>& rotationKeys, uint64_t galoisElement);
void setSwitchingKey(const GoHandle<GoType::RotationKeys>& rotationKeys, const GoHandle<GoType::SwitchingKey>& switchingKey, uint64_t galoisElement);
uint64_t numOfDecomp(const GoHandle<GoType::SwitchingKey>& switchingKey);
GoHandle<GoType::CiphertextQP> getCiphertextQP(const GoHandle<GoType::SwitchingKey>& switchingKey, uint64_t i, uint64_t j);
GoHandle<GoType::EvaluationKey> makeEmptyEvaluationKey();
GoHandle<GoType::Evaluator> newEvaluator(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::EvaluationKey>& evaluationKey);
void switchKeys(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::SwitchingKey>& switchingKey, const GoHandle<GoType::Ciphertext>& out);
GoHandle<GoType::Ciphertext> newCiphertext(const GoHandle<GoType::Parameters>& params, uint64_t degree, uint64_t level);
GoHandle<GoType::Poly> getCiphertextPoly(const GoHandle<GoType::Ciphertext>& ct, uint64_t index);
GoHandle<GoType::PolyQP> getCiphertextPolyQP(const GoHandle<GoType::CiphertextQP>& ct, uint64_t index);
GoHandle<GoType::MetaData> getCiphertextMetaData(const GoHandle<GoType::Ciphertext>& ct);
void setCiphertextMetaData(const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::MetaData>& metaData);
GoHandle<GoType::MetaData> getCiphertextQPMetaData(const GoHandle<GoType::CiphertextQP>& ct);
void setCiphertextQPMetaData(const GoHandle<GoType::CiphertextQP>& ct, const GoHandle<GoType::MetaData>& metaData);
/// The Galois elements of the rotation keys present, ascending.
std::vector<uint64_t> getGaloisElementsOfRotationKeys(const GoHandle<GoType::RotationKeys>& rotationKeys);
/// The NTT index table of X -> X^galoisElement (ringN entries).
std::vector<uint64_t> permuteNTTIndex(const GoHandle<GoType::Ring>& ring, uint64_t galoisElement);
/// A deep copy; an empty handle for an empty one (the library is not called).
GoHandle<GoType::Ciphertext> copyNew(const GoHandle<GoType::Ciphertext>& ct);

} // namespace gobridge
} // namespace tilecrypt

#endif
