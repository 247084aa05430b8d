#include "gobridge/GoBridge.h"

#include <stdexcept>
#include <utility>

namespace tilecrypt {
namespace gobridge {

void throwOnFailure()
{
  if (const char* e = lattigo_lastError())
    throw std::runtime_error(e);
}

namespace {

template <class H>
H checked(H h)
{
  throwOnFailure();
  return h;
}

} // namespace

GoHandle<GoType::Parameters> newParametersFromLogModuli(uint64_t logN, const std::vector<uint8_t>& logQ, const std::vector<uint8_t>& logP, uint8_t logScale)
{
  if (logQ.size() > 255 || logP.size() > 255)
    throw std::invalid_argument("newParametersFromLogModuli requires <=255 primes of each type.");
  return checked(GoHandle<GoType::Parameters>(lattigo_newParametersFromLogModuli(logN, logQ.data(), logQ.size(), logP.data(), logP.size(), logScale)));
}

uint64_t numSlots(const GoHandle<GoType::Parameters>& params)
{
  const uint64_t r = lattigo_numSlots(params.getRawHandle());
  throwOnFailure();
  return r;
}

uint64_t maxLevel(const GoHandle<GoType::Parameters>& params)
{
  const uint64_t r = lattigo_maxLevel(params.getRawHandle());
  throwOnFailure();
  return r;
}

uint64_t qiCount(const GoHandle<GoType::Parameters>& params)
{
  const uint64_t r = lattigo_qiCount(params.getRawHandle());
  throwOnFailure();
  return r;
}

uint64_t piCount(const GoHandle<GoType::Parameters>& params)
{
  const uint64_t r = lattigo_piCount(params.getRawHandle());
  throwOnFailure();
  return r;
}

uint64_t getQi(const GoHandle<GoType::Parameters>& params, uint64_t index)
{
  const uint64_t r = lattigo_getQi(params.getRawHandle(), index);
  throwOnFailure();
  return r;
}

uint64_t getPi(const GoHandle<GoType::Parameters>& params, uint64_t index)
{
  const uint64_t r = lattigo_getPi(params.getRawHandle(), index);
  throwOnFailure();
  return r;
}

uint64_t galoisElementForColumnRotationBy(const GoHandle<GoType::Parameters>& params, int64_t rotation)
{
  const uint64_t r = lattigo_galoisElementForColumnRotationBy(params.getRawHandle(), rotation);
  throwOnFailure();
  return r;
}

int64_t rotationFromGaloisElement(const GoHandle<GoType::Parameters>& params, uint64_t galoisElement)
{
  const int64_t r = lattigo_rotationFromGaloisElement(params.getRawHandle(), galoisElement);
  throwOnFailure();
  return r;
}

GoHandle<GoType::Ring> ringQ(const GoHandle<GoType::Parameters>& params)
{
  return checked(GoHandle<GoType::Ring>(lattigo_ringQ(params.getRawHandle())));
}

GoHandle<GoType::Ring> ringP(const GoHandle<GoType::Parameters>& params)
{
  return checked(GoHandle<GoType::Ring>(lattigo_ringP(params.getRawHandle())));
}

GoHandle<GoType::RingQP> ringQP(const GoHandle<GoType::Parameters>& params)
{
  return checked(GoHandle<GoType::RingQP>(lattigo_ringQP(params.getRawHandle())));
}

GoHandle<GoType::Poly> polyQ(const GoHandle<GoType::PolyQP>& polyQP)
{
  return checked(GoHandle<GoType::Poly>(lattigo_polyQ(polyQP.getRawHandle())));
}

GoHandle<GoType::Poly> polyP(const GoHandle<GoType::PolyQP>& polyQP)
{
  return checked(GoHandle<GoType::Poly>(lattigo_polyP(polyQP.getRawHandle())));
}

void copyPoly(const GoHandle<GoType::Poly>& dst, const GoHandle<GoType::Poly>& src)
{
  lattigo_copyPoly(dst.getRawHandle(), src.getRawHandle());
  throwOnFailure();
}

void copyLvl(uint64_t level, const GoHandle<GoType::Poly>& src, const GoHandle<GoType::Poly>& dst)
{
  lattigo_copyLvl(level, src.getRawHandle(), dst.getRawHandle());
  throwOnFailure();
}

void copyLvlToOtherLvl(uint64_t srcLevel, uint64_t dstLevel, const GoHandle<GoType::Poly>& src, const GoHandle<GoType::Poly>& dst)
{
  lattigo_copyLvlToOtherLvl(srcLevel, dstLevel, src.getRawHandle(), dst.getRawHandle());
  throwOnFailure();
}

GoHandle<GoType::BasisExtender> newBasisExtender(const GoHandle<GoType::Ring>& ringQ, const GoHandle<GoType::Ring>& ringP)
{
  return checked(GoHandle<GoType::BasisExtender>(lattigo_newBasisExtender(ringQ.getRawHandle(), ringP.getRawHandle())));
}

void modUpQtoP(const GoHandle<GoType::BasisExtender>& extender, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::Poly>& polyQ, const GoHandle<GoType::Poly>& polyP)
{
  lattigo_modUpQtoP(extender.getRawHandle(), levelQ, levelP, polyQ.getRawHandle(), polyP.getRawHandle());
  throwOnFailure();
}

void nttLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out)
{
  lattigo_nttLvlRingQP(ring.getRawHandle(), levelQ, levelP, in.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void invNTTLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out)
{
  lattigo_invNTTLvlRingQP(ring.getRawHandle(), levelQ, levelP, in.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void mFormLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out)
{
  lattigo_mFormLvlRingQP(ring.getRawHandle(), levelQ, levelP, in.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void invMFormLvlRingQP(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& in, const GoHandle<GoType::PolyQP>& out)
{
  lattigo_invMFormLvlRingQP(ring.getRawHandle(), levelQ, levelP, in.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void mFormLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const GoHandle<GoType::Poly>& out)
{
  lattigo_mFormLvlRing(ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void invMFormLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const GoHandle<GoType::Poly>& out)
{
  lattigo_invMFormLvlRing(ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void permuteNTTWithIndexLvl(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const std::vector<uint64_t>& index, const GoHandle<GoType::Poly>& out)
{
  if (index.size() != lattigo_ringN(ring.getRawHandle()))
    throw std::invalid_argument("permuteNTTWithIndexLvl: the index table needs one entry per coefficient");
  lattigo_permuteNTTWithIndexLvl(ring.getRawHandle(), level, in.getRawHandle(), index.data(), out.getRawHandle());
  throwOnFailure();
}

GoHandle<GoType::SecretKey> newSecretKey(const GoHandle<GoType::Parameters>& params)
{
  return checked(GoHandle<GoType::SecretKey>(lattigo_newSecretKey(params.getRawHandle())));
}

GoHandle<GoType::PolyQP> polyQPSecretKey(const GoHandle<GoType::SecretKey>& secretKey)
{
  return checked(GoHandle<GoType::PolyQP>(lattigo_polyQPSecretKey(secretKey.getRawHandle())));
}

GoHandle<GoType::SwitchingKey> newSwitchingKey(const GoHandle<GoType::Parameters>& params, uint64_t levelQ, uint64_t levelP)
{
  return checked(GoHandle<GoType::SwitchingKey>(lattigo_newSwitchingKey(params.getRawHandle(), levelQ, levelP)));
}

GoHandle<GoType::SwitchingKey> getSwitchingKey(const GoHandle<GoType::RotationKeys>& rotationKeys, uint64_t galoisElement)
{
  return checked(GoHandle<GoType::SwitchingKey>(lattigo_getSwitchingKey(rotationKeys.getRawHandle(), galoisElement)));
}

void setSwitchingKey(const GoHandle<GoType::RotationKeys>& rotationKeys, const GoHandle<GoType::SwitchingKey>& switchingKey, uint64_t galoisElement)
{
  lattigo_setSwitchingKey(rotationKeys.getRawHandle(), switchingKey.getRawHandle(), galoisElement);
  throwOnFailure();
}

uint64_t numOfDecomp(const GoHandle<GoType::SwitchingKey>& switchingKey)
{
  const uint64_t r = lattigo_numOfDecomp(switchingKey.getRawHandle());
  throwOnFailure();
  return r;
}

GoHandle<GoType::CiphertextQP> getCiphertextQP(const GoHandle<GoType::SwitchingKey>& switchingKey, uint64_t i, uint64_t j)
{
  return checked(GoHandle<GoType::CiphertextQP>(lattigo_getCiphertextQP(switchingKey.getRawHandle(), i, j)));
}

GoHandle<GoType::EvaluationKey> makeEmptyEvaluationKey()
{
  return checked(GoHandle<GoType::EvaluationKey>(lattigo_makeEmptyEvaluationKey()));
}

GoHandle<GoType::Evaluator> newEvaluator(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::EvaluationKey>& evaluationKey)
{
  return checked(GoHandle<GoType::Evaluator>(lattigo_newEvaluator(params.getRawHandle(), evaluationKey.getRawHandle())));
}

void switchKeys(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::SwitchingKey>& switchingKey, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_switchKeys(evaluator.getRawHandle(), ct.getRawHandle(), switchingKey.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

GoHandle<GoType::Ciphertext> newCiphertext(const GoHandle<GoType::Parameters>& params, uint64_t degree, uint64_t level)
{
  return checked(GoHandle<GoType::Ciphertext>(lattigo_newCiphertext(params.getRawHandle(), degree, level)));
}

GoHandle<GoType::Poly> getCiphertextPoly(const GoHandle<GoType::Ciphertext>& ct, uint64_t index)
{
  return checked(GoHandle<GoType::Poly>(lattigo_getCiphertextPoly(ct.getRawHandle(), index)));
}

GoHandle<GoType::PolyQP> getCiphertextPolyQP(const GoHandle<GoType::CiphertextQP>& ct, uint64_t index)
{
  return checked(GoHandle<GoType::PolyQP>(lattigo_getCiphertextPolyQP(ct.getRawHandle(), index)));
}

GoHandle<GoType::MetaData> getCiphertextMetaData(const GoHandle<GoType::Ciphertext>& ct)
{
  return checked(GoHandle<GoType::MetaData>(lattigo_getCiphertextMetaData(ct.getRawHandle())));
}

void setCiphertextMetaData(const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::MetaData>& metaData)
{
  lattigo_setCiphertextMetaData(ct.getRawHandle(), metaData.getRawHandle());
  throwOnFailure();
}

GoHandle<GoType::MetaData> getCiphertextQPMetaData(const GoHandle<GoType::CiphertextQP>& ct)
{
  return checked(GoHandle<GoType::MetaData>(lattigo_getCiphertextQPMetaData(ct.getRawHandle())));
}

void setCiphertextQPMetaData(const GoHandle<GoType::CiphertextQP>& ct, const GoHandle<GoType::MetaData>& metaData)
{
  lattigo_setCiphertextQPMetaData(ct.getRawHandle(), metaData.getRawHandle());
  throwOnFailure();
}

std::vector<uint64_t> getGaloisElementsOfRotationKeys(const GoHandle<GoType::RotationKeys>& rotationKeys)
{
  const uint64_t n = lattigo_getNumSwitchingKeys(rotationKeys.getRawHandle());
  throwOnFailure();
  std::vector<uint64_t> out(n, 0);
  lattigo_getGaloisElementsOfRotationKeys(rotationKeys.getRawHandle(), out.data());
  throwOnFailure();
  return out;
}

std::vector<uint64_t> permuteNTTIndex(const GoHandle<GoType::Ring>& ring, uint64_t galoisElement)
{
  const uint64_t n = lattigo_ringN(ring.getRawHandle());
  throwOnFailure();
  std::vector<uint64_t> out(n, 0);
  lattigo_permuteNTTIndex(ring.getRawHandle(), galoisElement, out.data());
  throwOnFailure();
  return out;
}

GoHandle<GoType::Ciphertext> copyNew(const GoHandle<GoType::Ciphertext>& ct)
{
  if (ct.empty())
    return GoHandle<GoType::Ciphertext>();
  return checked(GoHandle<GoType::Ciphertext>(lattigo_copyNew(ct.getRawHandle())));
}

} // namespace gobridge
} // namespace tilecrypt
