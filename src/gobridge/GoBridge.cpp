/*
 * Wraps the flat C interface of the lattigo_* functions in typed C++ calls: library objects travel
 * as uint64 ids held in GoHandle<T>, and after a library call the wrappers ask lattigo_lastError
 * and throw its message as std::runtime_error. Calls that create objects go through adopt, which
 * wraps the id before checking for an error. Array results take their size from a count query or a
 * known size, and the library fills a zeroed buffer through a raw pointer. Arrays going in are
 * passed as data pointer and element count, serialization writes through streamWriteCallback into
 * a std::ostream, and deserialization drains an istream into bytes.
 */
#include "gobridge/GoBridge.h"

#include <cmath>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>

namespace tilecrypt {
namespace gobridge {

// Turns a pending library error into an exception: a non-null message from lattigo_lastError
// becomes the text of a std::runtime_error, while a null pointer lets the caller go on.
void throwOnFailure()
{
  if (const char* e = lattigo_lastError())
    throw std::runtime_error(e);
}

// Sink handed to the marshal functions together with &out as context, so context has to point at a
// std::ostream. Nothing is returned to the library, so a failed write only shows in the stream's
// own state flags.
void streamWriteCallback(void* context, const uint8_t* data, uint64_t length)
{
  static_cast<std::ostream*>(context)->write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(length));
}

// Takes everything from the current read position to end of input, one byte at a time through the
// stream buffer, so the istream's state flags are neither consulted nor set; an exhausted stream
// yields an empty vector.
std::vector<uint8_t> readAllBytes(std::istream& in)
{
  std::vector<uint8_t> out;
  std::streambuf* buf = in.rdbuf();
  // A stream with no buffer attached has nothing to read, so the result stays empty.
  if (buf == nullptr)
    return out;
  // sbumpc returns an int_type, so end of input is told apart from a stored 0xFF byte by comparing
  // with eof() before the cast to uint8_t.
  for (auto c = buf->sbumpc(); c != std::char_traits<char>::eof(); c = buf->sbumpc())
    out.push_back(static_cast<uint8_t>(c));
  return out;
}

namespace {

// Wraps an id returned by an object-creating library call, then checks the error state.
template <GoType T>
GoHandle<T> adopt(uint64_t id)
{
  // The handle is built before the check so that, when throwOnFailure throws, the id is already
  // owned by a GoHandle whose destructor runs during unwinding instead of being left as a bare
  // integer.
  GoHandle<T> h(id);
  throwOnFailure();
  return h;
}

// A zeroed buffer of n values for the library to fill.
template <class T>
std::vector<T> buffer(uint64_t n)
{
  // The comparison with max_size happens while n is still uint64_t, so a huge count cannot be cut
  // down by the cast to size_t below; with a 32-bit size_t, for example, 2^32 would otherwise wrap
  // to 0.
  if (n > std::vector<T>().max_size())
    throw std::length_error("gobridge: the library reported " + std::to_string(n) + " values");
  // Value-initialization zeroes every element, and an allocation failure is rethrown as
  // std::length_error, so callers see one exception type for any count that cannot be held.
  try {
    return std::vector<T>(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    throw std::length_error("gobridge: cannot hold the " + std::to_string(n) + " values the library reported");
  }
}

// log2 of the number of values; throws unless it is a power of two.
uint64_t logLength(size_t n)
{
  // The double log2 is truncated toward zero: n = 8 gives k = 3, while n = 6 gives k = 2.
  const uint64_t k = n == 0 ? 0 : static_cast<uint64_t>(std::log2(static_cast<double>(n)));
  // The power-of-two test rebuilds n from k: for n = 6, 1 << 2 = 4 differs from 6 and the call
  // throws, and n = 0 throws without any shift. Both encode and encodeNew use this, so both report
  // the text naming encodeNew.
  if (n == 0 || (uint64_t{1} << k) != n)
    throw std::invalid_argument("Invalid input length for encodeNew");
  return k;
}

} // namespace

// Builds parameters from bit sizes of the Q and P moduli, one byte per modulus.
GoHandle<GoType::Parameters> newParametersFromLogModuli(uint64_t logN, const std::vector<uint8_t>& logQ, const std::vector<uint8_t>& logP, uint8_t logScale)
{
  // The 255 limit is checked before the library sees the counts; here the vector sizes are passed
  // as they are, while newParameters casts them to uint8_t.
  if (logQ.size() > 255 || logP.size() > 255)
    throw std::invalid_argument("newParametersFromLogModuli requires <=255 primes of each type.");
  return adopt<GoType::Parameters>(lattigo_newParametersFromLogModuli(logN, logQ.data(), logQ.size(), logP.data(), logP.size(), logScale));
}

GoHandle<GoType::Parameters> newParameters(uint64_t logN, const std::vector<uint64_t>& q, const std::vector<uint64_t>& p, uint64_t securityLevel, uint64_t logScale, uint8_t ringType)
{
  if (q.size() > 255 || p.size() > 255)
    throw std::invalid_argument("newParameters requires <=255 primes of each type.");
  // The casts to uint8_t keep the counts exact only because the sizes were checked against 255
  // above; ringType is forwarded unchanged.
  return adopt<GoType::Parameters>(lattigo_newParameters(logN, q.data(), static_cast<uint8_t>(q.size()), p.data(), static_cast<uint8_t>(p.size()), securityLevel, logScale, ringType));
}

// Returns logN + 1 Galois elements: the buffer is sized from logN(params) before the library
// writes into it, so logN = 14 gives 15 entries.
std::vector<uint64_t> galoisElementsForRowInnerSum(const GoHandle<GoType::Parameters>& params)
{
  const uint64_t logn = logN(params);
  std::vector<uint64_t> out = buffer<uint64_t>(logn + 1);
  lattigo_galoisElementsForRowInnerSum(params.getRawHandle(), out.data());
  throwOnFailure();
  return out;
}

// Creates a ring of degree n over the given moduli, passed as pointer and count.
GoHandle<GoType::Ring> newRing(uint64_t n, const std::vector<uint64_t>& moduli)
{
  return adopt<GoType::Ring>(lattigo_newRing(n, moduli.data(), moduli.size()));
}

std::vector<uint64_t> permuteNTTIndex(const GoHandle<GoType::Ring>& ring, uint64_t galoisElement)
{
  // The index table has one entry per ring coefficient, so its size comes from ringN(ring) and the
  // library fills it through the raw pointer.
  std::vector<uint64_t> out = buffer<uint64_t>(ringN(ring));
  lattigo_permuteNTTIndex(ring.getRawHandle(), galoisElement, out.data());
  throwOnFailure();
  return out;
}

// The library is given no length for index, so the vector has to hold as many entries as it reads,
// as the table that permuteNTTIndex returns for the same ring does.
void permuteNTTWithIndexLvl(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const std::vector<uint64_t>& index, const GoHandle<GoType::Poly>& out)
{
  lattigo_permuteNTTWithIndexLvl(ring.getRawHandle(), level, in.getRawHandle(), index.data(), out.getRawHandle());
  throwOnFailure();
}

namespace {
// Converts a lattigo_Pair of ids into a secret-key and public-key handle pair.
GoKeyPair keyPair(lattigo_Pair p)
{
  // Both ids are wrapped before the error check, so a throw from throwOnFailure still leaves each
  // id inside a handle that is destroyed during unwinding.
  GoKeyPair out{GoHandle<GoType::SecretKey>(p.first), GoHandle<GoType::PublicKey>(p.second)};
  throwOnFailure();
  return out;
}
} // namespace

GoKeyPair genKeyPair(const GoHandle<GoType::KeyGenerator>& keyGenerator)
{
  return keyPair(lattigo_genKeyPair(keyGenerator.getRawHandle()));
}

// Differs from genKeyPair only in the library call; hammingWeight is forwarded as is.
GoKeyPair genKeyPairSparse(const GoHandle<GoType::KeyGenerator>& keyGenerator, uint64_t hammingWeight)
{
  return keyPair(lattigo_genKeyPairSparse(keyGenerator.getRawHandle(), hammingWeight));
}

GoHandle<GoType::RotationKeys> genRotationKeysForRotations(const GoHandle<GoType::KeyGenerator>& keyGenerator, const GoHandle<GoType::SecretKey>& secretKey, const std::vector<int>& rotations, bool includeConjugate)
{
  // The library takes int64_t steps, so the int rotations are widened into a temporary array that
  // lives until the call returns; includeConjugate travels as 1 or 0.
  const std::vector<int64_t> r(rotations.begin(), rotations.end());
  return adopt<GoType::RotationKeys>(lattigo_genRotationKeysForRotations(keyGenerator.getRawHandle(), secretKey.getRawHandle(), r.data(), r.size(), includeConjugate ? 1 : 0));
}

// Builds a rotation-key set for the listed Galois elements, passed as pointer and count.
GoHandle<GoType::RotationKeys> newRotationKeys(const GoHandle<GoType::Parameters>& params, const std::vector<uint64_t>& galoisElements)
{
  return adopt<GoType::RotationKeys>(lattigo_newRotationKeys(params.getRawHandle(), galoisElements.data(), galoisElements.size()));
}

std::vector<uint64_t> getGaloisElementsOfRotationKeys(const GoHandle<GoType::RotationKeys>& rotationKeys)
{
  // Two-step read: the count is fetched and checked first, so a failed count query throws before
  // any buffer is sized from it.
  const uint64_t n = lattigo_getNumSwitchingKeys(rotationKeys.getRawHandle());
  throwOnFailure();
  // The count sizes the buffer that lattigo_getGaloisElementsOfRotationKeys fills; a count of zero
  // gives an empty vector.
  std::vector<uint64_t> out = buffer<uint64_t>(n);
  lattigo_getGaloisElementsOfRotationKeys(rotationKeys.getRawHandle(), out.data());
  throwOnFailure();
  return out;
}

// Creates an evaluation key from no arguments; setRelinKeyForEvaluationKey and
// setRotKeysForEvaluationKey can attach keys to it afterwards.
GoHandle<GoType::EvaluationKey> makeEmptyEvaluationKey()
{
  return adopt<GoType::EvaluationKey>(lattigo_makeEmptyEvaluationKey());
}

std::vector<int> bootstrappingRotations(const GoHandle<GoType::BootstrappingParameters>& bootstrappingParams)
{
  // Same count-then-fill order as getGaloisElementsOfRotationKeys, with int64_t steps.
  const uint64_t n = lattigo_numBootstrappingRotations(bootstrappingParams.getRawHandle());
  throwOnFailure();
  std::vector<int64_t> steps = buffer<int64_t>(n);
  lattigo_bootstrappingRotations(bootstrappingParams.getRawHandle(), steps.data());
  throwOnFailure();
  // The int64_t steps are converted to int, the element type that genRotationKeysForRotations
  // takes and widens back before its own library call.
  return std::vector<int>(steps.begin(), steps.end());
}

std::pair<GoHandle<GoType::SwitchingKey>, GoHandle<GoType::SwitchingKey>> genBootstrapSwkPair(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::BootstrappingParameters>& bootstrappingParams, const GoHandle<GoType::SecretKey>& secretKey)
{
  const lattigo_Pair p = lattigo_genBootstrapSwkPair(params.getRawHandle(), bootstrappingParams.getRawHandle(), secretKey.getRawHandle());
  // Both switching-key ids are wrapped before the error check, for the same unwinding reason as in
  // keyPair.
  std::pair<GoHandle<GoType::SwitchingKey>, GoHandle<GoType::SwitchingKey>> out{GoHandle<GoType::SwitchingKey>(p.first), GoHandle<GoType::SwitchingKey>(p.second)};
  throwOnFailure();
  return out;
}

void encode(const GoHandle<GoType::Encoder>& encoder, const std::vector<double>& values, const GoHandle<GoType::Plaintext>& plaintext)
{
  // values.size() must be a power of two and only its log2 is sent, so 1024 values go over as k =
  // 10; the library gets no other length for values.data().
  const uint64_t k = logLength(values.size());
  lattigo_encode(encoder.getRawHandle(), values.data(), k, plaintext.getRawHandle());
  throwOnFailure();
}

GoHandle<GoType::Plaintext> encodeNew(const GoHandle<GoType::Encoder>& encoder, const std::vector<double>& values, uint64_t level, double scale)
{
  // Same length rule as encode; level and scale go to the library along with k.
  const uint64_t k = logLength(values.size());
  return adopt<GoType::Plaintext>(lattigo_encodeNew(encoder.getRawHandle(), values.data(), level, k, scale));
}

std::vector<double> decode(const GoHandle<GoType::Encoder>& encoder, const GoHandle<GoType::Plaintext>& plaintext, uint64_t logSlots)
{
  // Shifts of 63 or more are refused before 1 << logSlots is computed, since a shift of 64 is
  // undefined and 2^63 doubles could not be allocated anyway; the message names the requested
  // power.
  if (logSlots >= 63)
    throw std::length_error("gobridge: 2^" + std::to_string(logSlots) + " values cannot be held");
  // The buffer is sized 2^logSlots, so logSlots = 10 gives 1024 doubles for the library to write
  // into.
  std::vector<double> out = buffer<double>(uint64_t{1} << logSlots);
  lattigo_decode(encoder.getRawHandle(), plaintext.getRawHandle(), logSlots, out.data());
  throwOnFailure();
  return out;
}

std::vector<GoHandle<GoType::Ciphertext>> rotateHoisted(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const std::vector<int64_t>& rotations)
{
  // One output id per requested rotation; an empty rotation list yields an empty result.
  std::vector<uint64_t> ids = buffer<uint64_t>(rotations.size());
  lattigo_rotateHoisted(evaluator.getRawHandle(), ct.getRawHandle(), rotations.data(), rotations.size(), ids.data());
  std::vector<GoHandle<GoType::Ciphertext>> out;
  out.reserve(ids.size());
  // Every id is wrapped into a handle before the error check, so if throwOnFailure throws, all ids
  // the library returned are owned by handles in out while it unwinds.
  for (uint64_t id : ids)
    out.emplace_back(id);
  throwOnFailure();
  return out;
}

GoHandle<GoType::Ciphertext> copyNew(const GoHandle<GoType::Ciphertext>& ct)
{
  // An empty handle is copied as an empty handle without calling the library.
  if (ct.empty())
    return {};
  return adopt<GoType::Ciphertext>(lattigo_copyNew(ct.getRawHandle()));
}

// Same empty-handle shortcut as copyNew, for a CiphertextQP.
GoHandle<GoType::CiphertextQP> copyNewCiphertextQP(const GoHandle<GoType::CiphertextQP>& ct)
{
  if (ct.empty())
    return {};
  return adopt<GoType::CiphertextQP>(lattigo_copyNewCiphertextQP(ct.getRawHandle()));
}

// The index-based lookups here and in the next three functions forward the uint8_t index unchanged
// and adopt the returned id.
GoHandle<GoType::Parameters> getDefaultClassicalParams(uint8_t index)
{
  return adopt<GoType::Parameters>(lattigo_getDefaultClassicalParams(index));
}

GoHandle<GoType::Parameters> getDefaultPQParams(uint8_t index)
{
  return adopt<GoType::Parameters>(lattigo_getDefaultPQParams(index));
}

GoHandle<GoType::Parameters> params(uint8_t index)
{
  return adopt<GoType::Parameters>(lattigo_params(index));
}

GoHandle<GoType::BootstrappingParameters> getBootstrappingParams(uint8_t index)
{
  return adopt<GoType::BootstrappingParameters>(lattigo_getBootstrappingParams(index));
}

// The scalar getters from here on share one shape: call the library, check the error state, then
// cast the raw result to the declared C++ type.
uint64_t numSlots(const GoHandle<GoType::Parameters>& params)
{
  const auto r = lattigo_numSlots(params.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

// Also sizes the buffer in galoisElementsForRowInnerSum.
uint64_t logN(const GoHandle<GoType::Parameters>& params)
{
  const auto r = lattigo_logN(params.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

uint64_t logSlots(const GoHandle<GoType::Parameters>& params)
{
  const auto r = lattigo_logSlots(params.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

uint64_t maxLevel(const GoHandle<GoType::Parameters>& params)
{
  const auto r = lattigo_maxLevel(params.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

double paramsScale(const GoHandle<GoType::Parameters>& params)
{
  const auto r = lattigo_paramsScale(params.getRawHandle());
  throwOnFailure();
  return static_cast<double>(r);
}

double sigma(const GoHandle<GoType::Parameters>& params)
{
  const auto r = lattigo_sigma(params.getRawHandle());
  throwOnFailure();
  return static_cast<double>(r);
}

uint64_t qiCount(const GoHandle<GoType::Parameters>& params)
{
  const auto r = lattigo_qiCount(params.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

uint64_t piCount(const GoHandle<GoType::Parameters>& params)
{
  const auto r = lattigo_piCount(params.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

uint64_t getQi(const GoHandle<GoType::Parameters>& params, uint64_t index)
{
  const auto r = lattigo_getQi(params.getRawHandle(), index);
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

uint64_t getPi(const GoHandle<GoType::Parameters>& params, uint64_t index)
{
  const auto r = lattigo_getPi(params.getRawHandle(), index);
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

uint64_t logQP(const GoHandle<GoType::Parameters>& params)
{
  const auto r = lattigo_logQP(params.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

uint64_t logQLvl(const GoHandle<GoType::Parameters>& params, uint64_t level)
{
  const auto r = lattigo_logQLvl(params.getRawHandle(), level);
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

double noiseBound(const GoHandle<GoType::Parameters>& params)
{
  const auto r = lattigo_noiseBound(params.getRawHandle());
  throwOnFailure();
  return static_cast<double>(r);
}

uint64_t ephemeralSecretWeight(const GoHandle<GoType::BootstrappingParameters>& bootstrappingParams)
{
  const auto r = lattigo_ephemeralSecretWeight(bootstrappingParams.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

// rotation is signed, so negative steps reach the library as they are.
uint64_t galoisElementForColumnRotationBy(const GoHandle<GoType::Parameters>& params, int64_t rotation)
{
  const auto r = lattigo_galoisElementForColumnRotationBy(params.getRawHandle(), rotation);
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

uint64_t galoisElementForRowRotation(const GoHandle<GoType::Parameters>& params)
{
  const auto r = lattigo_galoisElementForRowRotation(params.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

uint64_t inverseGaloisElement(const GoHandle<GoType::Parameters>& params, uint64_t galoisElement)
{
  const auto r = lattigo_inverseGaloisElement(params.getRawHandle(), galoisElement);
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

// The raw result is cast to int64_t, so the rotation can come back negative.
int64_t rotationFromGaloisElement(const GoHandle<GoType::Parameters>& params, uint64_t galoisElement)
{
  const auto r = lattigo_rotationFromGaloisElement(params.getRawHandle(), galoisElement);
  throwOnFailure();
  return static_cast<int64_t>(r);
}

// ringQ, ringP and ringQP each adopt a new id; the Ring handles from ringQ and ringP can be passed
// to newBasisExtender, newPoly and the single-ring transforms.
GoHandle<GoType::Ring> ringQ(const GoHandle<GoType::Parameters>& params)
{
  return adopt<GoType::Ring>(lattigo_ringQ(params.getRawHandle()));
}

GoHandle<GoType::Ring> ringP(const GoHandle<GoType::Parameters>& params)
{
  return adopt<GoType::Ring>(lattigo_ringP(params.getRawHandle()));
}

GoHandle<GoType::RingQP> ringQP(const GoHandle<GoType::Parameters>& params)
{
  return adopt<GoType::RingQP>(lattigo_ringQP(params.getRawHandle()));
}

// Sizes the index table in permuteNTTIndex.
uint64_t ringN(const GoHandle<GoType::Ring>& ring)
{
  const auto r = lattigo_ringN(ring.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

GoHandle<GoType::Poly> newPoly(const GoHandle<GoType::Ring>& ring)
{
  return adopt<GoType::Poly>(lattigo_newPoly(ring.getRawHandle()));
}

GoHandle<GoType::PolyQP> newPolyQP(const GoHandle<GoType::RingQP>& ringQP)
{
  return adopt<GoType::PolyQP>(lattigo_newPolyQP(ringQP.getRawHandle()));
}

GoHandle<GoType::PolyQP> copyNewPolyQP(const GoHandle<GoType::PolyQP>& polyQP)
{
  return adopt<GoType::PolyQP>(lattigo_copyNewPolyQP(polyQP.getRawHandle()));
}

// Each call adopts a fresh id, so the returned handle is a separate GoHandle from the PolyQP
// handle passed in; polyP works the same way.
GoHandle<GoType::Poly> polyQ(const GoHandle<GoType::PolyQP>& polyQP)
{
  return adopt<GoType::Poly>(lattigo_polyQ(polyQP.getRawHandle()));
}

GoHandle<GoType::Poly> polyP(const GoHandle<GoType::PolyQP>& polyQP)
{
  return adopt<GoType::Poly>(lattigo_polyP(polyQP.getRawHandle()));
}

uint64_t polyDegree(const GoHandle<GoType::Poly>& poly)
{
  const auto r = lattigo_polyDegree(poly.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

// Arguments go destination first here and in copyPolyQP.
void copyPoly(const GoHandle<GoType::Poly>& dst, const GoHandle<GoType::Poly>& src)
{
  lattigo_copyPoly(dst.getRawHandle(), src.getRawHandle());
  throwOnFailure();
}

void copyPolyQP(const GoHandle<GoType::PolyQP>& dst, const GoHandle<GoType::PolyQP>& src)
{
  lattigo_copyPolyQP(dst.getRawHandle(), src.getRawHandle());
  throwOnFailure();
}

// Unlike copyPoly, copyLvl and copyLvlToOtherLvl take the source before the destination, with the
// levels ahead of both.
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
  return adopt<GoType::BasisExtender>(lattigo_newBasisExtender(ringQ.getRawHandle(), ringP.getRawHandle()));
}

// levelQ and levelP are forwarded with the two polynomials; an extender of this type is made by
// newBasisExtender from a Q ring and a P ring.
void modUpQtoP(const GoHandle<GoType::BasisExtender>& extender, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::Poly>& polyQ, const GoHandle<GoType::Poly>& polyP)
{
  lattigo_modUpQtoP(extender.getRawHandle(), levelQ, levelP, polyQ.getRawHandle(), polyP.getRawHandle());
  throwOnFailure();
}

// The four RingQP transforms from here share one signature: ring, both levels, input and output
// handles, then an error check.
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

// Single-ring counterparts of the RingQP transforms, with one level instead of two.
void nttLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const GoHandle<GoType::Poly>& out)
{
  lattigo_nttLvlRing(ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void invNTTLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& in, const GoHandle<GoType::Poly>& out)
{
  lattigo_invNTTLvlRing(ring.getRawHandle(), level, in.getRawHandle(), out.getRawHandle());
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

void ringQPAddLvl(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& a, const GoHandle<GoType::PolyQP>& b, const GoHandle<GoType::PolyQP>& out)
{
  lattigo_ringQPAddLvl(ring.getRawHandle(), levelQ, levelP, a.getRawHandle(), b.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

// Both multiply-and-add wrappers take the output as the last handle, in the RingQP form here and
// the single-ring form below.
void mulCoeffsMontgomeryAndAddLvl(const GoHandle<GoType::RingQP>& ring, uint64_t levelQ, uint64_t levelP, const GoHandle<GoType::PolyQP>& a, const GoHandle<GoType::PolyQP>& b, const GoHandle<GoType::PolyQP>& out)
{
  lattigo_mulCoeffsMontgomeryAndAddLvl(ring.getRawHandle(), levelQ, levelP, a.getRawHandle(), b.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void mulCoeffsMontgomeryAndAddLvlRing(const GoHandle<GoType::Ring>& ring, uint64_t level, const GoHandle<GoType::Poly>& a, const GoHandle<GoType::Poly>& b, const GoHandle<GoType::Poly>& out)
{
  lattigo_mulCoeffsMontgomeryAndAddLvlRing(ring.getRawHandle(), level, a.getRawHandle(), b.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

uint64_t log2OfInnerSum(uint64_t level, const GoHandle<GoType::Ring>& ring, const GoHandle<GoType::Poly>& poly)
{
  const auto r = lattigo_log2OfInnerSum(level, ring.getRawHandle(), poly.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

// Takes a KeyGenerator handle, named prng here, along with the ring, and adopts the sampler id the
// library returns.
GoHandle<GoType::UniformSampler> newUniformSampler(const GoHandle<GoType::KeyGenerator>& prng, const GoHandle<GoType::Ring>& ring)
{
  return adopt<GoType::UniformSampler>(lattigo_newUniformSampler(prng.getRawHandle(), ring.getRawHandle()));
}

GoHandle<GoType::KeyGenerator> newKeyGenerator(const GoHandle<GoType::Parameters>& params)
{
  return adopt<GoType::KeyGenerator>(lattigo_newKeyGenerator(params.getRawHandle()));
}

GoHandle<GoType::SecretKey> genSecretKey(const GoHandle<GoType::KeyGenerator>& keyGenerator)
{
  return adopt<GoType::SecretKey>(lattigo_genSecretKey(keyGenerator.getRawHandle()));
}

GoHandle<GoType::PublicKey> genPublicKey(const GoHandle<GoType::KeyGenerator>& keyGenerator, const GoHandle<GoType::SecretKey>& secretKey)
{
  return adopt<GoType::PublicKey>(lattigo_genPublicKey(keyGenerator.getRawHandle(), secretKey.getRawHandle()));
}

GoHandle<GoType::RelinearizationKey> genRelinearizationKey(const GoHandle<GoType::KeyGenerator>& keyGenerator, const GoHandle<GoType::SecretKey>& secretKey)
{
  return adopt<GoType::RelinearizationKey>(lattigo_genRelinearizationKey(keyGenerator.getRawHandle(), secretKey.getRawHandle()));
}

GoHandle<GoType::SecretKey> newSecretKey(const GoHandle<GoType::Parameters>& params)
{
  return adopt<GoType::SecretKey>(lattigo_newSecretKey(params.getRawHandle()));
}

GoHandle<GoType::SecretKey> copyNewSecretKey(const GoHandle<GoType::SecretKey>& secretKey)
{
  return adopt<GoType::SecretKey>(lattigo_copyNewSecretKey(secretKey.getRawHandle()));
}

GoHandle<GoType::PolyQP> polyQPSecretKey(const GoHandle<GoType::SecretKey>& secretKey)
{
  return adopt<GoType::PolyQP>(lattigo_polyQPSecretKey(secretKey.getRawHandle()));
}

GoHandle<GoType::PublicKey> newPublicKey(const GoHandle<GoType::Parameters>& params)
{
  return adopt<GoType::PublicKey>(lattigo_newPublicKey(params.getRawHandle()));
}

GoHandle<GoType::RelinearizationKey> newRelinearizationKey(const GoHandle<GoType::Parameters>& params)
{
  return adopt<GoType::RelinearizationKey>(lattigo_newRelinearizationKey(params.getRawHandle()));
}

GoHandle<GoType::SwitchingKey> newSwitchingKey(const GoHandle<GoType::Parameters>& params, uint64_t levelQ, uint64_t levelP)
{
  return adopt<GoType::SwitchingKey>(lattigo_newSwitchingKey(params.getRawHandle(), levelQ, levelP));
}

GoHandle<GoType::SwitchingKey> copyNewSwitchingKey(const GoHandle<GoType::SwitchingKey>& switchingKey)
{
  return adopt<GoType::SwitchingKey>(lattigo_copyNewSwitchingKey(switchingKey.getRawHandle()));
}

// Adopts the id of the switching key stored for one Galois element; switchingKeyExist asks whether
// an element has a key.
GoHandle<GoType::SwitchingKey> getSwitchingKey(const GoHandle<GoType::RotationKeys>& rotationKeys, uint64_t galoisElement)
{
  return adopt<GoType::SwitchingKey>(lattigo_getSwitchingKey(rotationKeys.getRawHandle(), galoisElement));
}

// Argument order is the key set, then the key, then its Galois element.
void setSwitchingKey(const GoHandle<GoType::RotationKeys>& rotationKeys, const GoHandle<GoType::SwitchingKey>& switchingKey, uint64_t galoisElement)
{
  lattigo_setSwitchingKey(rotationKeys.getRawHandle(), switchingKey.getRawHandle(), galoisElement);
  throwOnFailure();
}

// The library's result is turned into bool, so any nonzero value counts as true.
bool switchingKeyExist(const GoHandle<GoType::RotationKeys>& rotationKeys, uint64_t galoisElement)
{
  const auto r = lattigo_switchingKeyExist(rotationKeys.getRawHandle(), galoisElement);
  throwOnFailure();
  return static_cast<bool>(r);
}

int numOfDecomp(const GoHandle<GoType::SwitchingKey>& switchingKey)
{
  const auto r = lattigo_numOfDecomp(switchingKey.getRawHandle());
  throwOnFailure();
  return static_cast<int>(r);
}

// i and j are forwarded unchecked; setCiphertextQP takes the same pair in the same order.
GoHandle<GoType::CiphertextQP> getCiphertextQP(const GoHandle<GoType::SwitchingKey>& switchingKey, uint64_t i, uint64_t j)
{
  return adopt<GoType::CiphertextQP>(lattigo_getCiphertextQP(switchingKey.getRawHandle(), i, j));
}

void setCiphertextQP(const GoHandle<GoType::SwitchingKey>& switchingKey, const GoHandle<GoType::CiphertextQP>& ciphertextQP, uint64_t i, uint64_t j)
{
  lattigo_setCiphertextQP(switchingKey.getRawHandle(), ciphertextQP.getRawHandle(), i, j);
  throwOnFailure();
}

bool switchingKeyIsCorrect(const GoHandle<GoType::SwitchingKey>& switchingKey, uint64_t galoisElement, const GoHandle<GoType::SecretKey>& skIn, const GoHandle<GoType::SecretKey>& skOut)
{
  const auto r = lattigo_switchingKeyIsCorrect(switchingKey.getRawHandle(), galoisElement, skIn.getRawHandle(), skOut.getRawHandle());
  throwOnFailure();
  return static_cast<bool>(r);
}

// Combines a relinearization key and rotation keys into one evaluation key;
// makeEvaluationKeyOnlyRelin takes the relinearization key alone.
GoHandle<GoType::EvaluationKey> makeEvaluationKey(const GoHandle<GoType::RelinearizationKey>& relinKey, const GoHandle<GoType::RotationKeys>& rotationKeys)
{
  return adopt<GoType::EvaluationKey>(lattigo_makeEvaluationKey(relinKey.getRawHandle(), rotationKeys.getRawHandle()));
}

GoHandle<GoType::EvaluationKey> makeEvaluationKeyOnlyRelin(const GoHandle<GoType::RelinearizationKey>& relinKey)
{
  return adopt<GoType::EvaluationKey>(lattigo_makeEvaluationKeyOnlyRelin(relinKey.getRawHandle()));
}

void setRelinKeyForEvaluationKey(const GoHandle<GoType::EvaluationKey>& evaluationKey, const GoHandle<GoType::RelinearizationKey>& relinKey)
{
  lattigo_setRelinKeyForEvaluationKey(evaluationKey.getRawHandle(), relinKey.getRawHandle());
  throwOnFailure();
}

void setRotKeysForEvaluationKey(const GoHandle<GoType::EvaluationKey>& evaluationKey, const GoHandle<GoType::RotationKeys>& rotationKeys)
{
  lattigo_setRotKeysForEvaluationKey(evaluationKey.getRawHandle(), rotationKeys.getRawHandle());
  throwOnFailure();
}

// A bootstrapping key is either generated here from key generator, parameters, bootstrapping
// parameters and secret key, or put together in genBootstrappingKeyByParams from existing keys,
// such as the pair from genBootstrapSwkPair.
GoHandle<GoType::BootstrappingKey> genBootstrappingKey(const GoHandle<GoType::KeyGenerator>& keyGenerator, const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::BootstrappingParameters>& bootstrappingParams, const GoHandle<GoType::SecretKey>& secretKey)
{
  return adopt<GoType::BootstrappingKey>(lattigo_genBootstrappingKey(keyGenerator.getRawHandle(), params.getRawHandle(), bootstrappingParams.getRawHandle(), secretKey.getRawHandle()));
}

GoHandle<GoType::BootstrappingKey> genBootstrappingKeyByParams(const GoHandle<GoType::RelinearizationKey>& relinKey, const GoHandle<GoType::RotationKeys>& rotationKeys, const GoHandle<GoType::SwitchingKey>& denseToSparse, const GoHandle<GoType::SwitchingKey>& sparseToDense)
{
  return adopt<GoType::BootstrappingKey>(lattigo_genBootstrappingKeyByParams(relinKey.getRawHandle(), rotationKeys.getRawHandle(), denseToSparse.getRawHandle(), sparseToDense.getRawHandle()));
}

GoHandle<GoType::Encoder> newEncoder(const GoHandle<GoType::Parameters>& params)
{
  return adopt<GoType::Encoder>(lattigo_newEncoder(params.getRawHandle()));
}

GoHandle<GoType::Plaintext> newPlaintext(const GoHandle<GoType::Parameters>& params, uint64_t level)
{
  return adopt<GoType::Plaintext>(lattigo_newPlaintext(params.getRawHandle(), level));
}

GoHandle<GoType::Plaintext> newPlaintextFromPoly(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::Poly>& poly, double scale)
{
  return adopt<GoType::Plaintext>(lattigo_newPlaintextFromPoly(params.getRawHandle(), poly.getRawHandle(), scale));
}

double plaintextGetScale(const GoHandle<GoType::Plaintext>& plaintext)
{
  const auto r = lattigo_plaintextGetScale(plaintext.getRawHandle());
  throwOnFailure();
  return static_cast<double>(r);
}

void plaintextSetScale(const GoHandle<GoType::Plaintext>& plaintext, double scale)
{
  lattigo_plaintextSetScale(plaintext.getRawHandle(), scale);
  throwOnFailure();
}

GoHandle<GoType::Poly> getPlaintextPoly(const GoHandle<GoType::Plaintext>& plaintext)
{
  return adopt<GoType::Poly>(lattigo_getPlaintextPoly(plaintext.getRawHandle()));
}

// One encryptor is built from a public key and one from a secret key, and both also need the
// parameters.
GoHandle<GoType::Encryptor> newEncryptorFromPk(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::PublicKey>& publicKey)
{
  return adopt<GoType::Encryptor>(lattigo_newEncryptorFromPk(params.getRawHandle(), publicKey.getRawHandle()));
}

GoHandle<GoType::Encryptor> newEncryptorFromSk(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::SecretKey>& secretKey)
{
  return adopt<GoType::Encryptor>(lattigo_newEncryptorFromSk(params.getRawHandle(), secretKey.getRawHandle()));
}

GoHandle<GoType::Ciphertext> encryptNew(const GoHandle<GoType::Encryptor>& encryptor, const GoHandle<GoType::Plaintext>& plaintext)
{
  return adopt<GoType::Ciphertext>(lattigo_encryptNew(encryptor.getRawHandle(), plaintext.getRawHandle()));
}

// The target CiphertextQP comes in as a handle and nothing is returned, so the error check is the
// only result seen here.
void encryptZeroQP(const GoHandle<GoType::Encryptor>& encryptor, const GoHandle<GoType::SecretKey>& secretKey, const GoHandle<GoType::CiphertextQP>& ciphertextQP)
{
  lattigo_encryptZeroQP(encryptor.getRawHandle(), secretKey.getRawHandle(), ciphertextQP.getRawHandle());
  throwOnFailure();
}

GoHandle<GoType::Decryptor> newDecryptor(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::SecretKey>& secretKey)
{
  return adopt<GoType::Decryptor>(lattigo_newDecryptor(params.getRawHandle(), secretKey.getRawHandle()));
}

GoHandle<GoType::Plaintext> decryptNew(const GoHandle<GoType::Decryptor>& decryptor, const GoHandle<GoType::Ciphertext>& ciphertext)
{
  return adopt<GoType::Plaintext>(lattigo_decryptNew(decryptor.getRawHandle(), ciphertext.getRawHandle()));
}

// newEvaluator builds from parameters and an evaluation key; evaluatorWithKey takes an existing
// evaluator and a key and adopts the id it gets back as a new handle.
GoHandle<GoType::Evaluator> newEvaluator(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::EvaluationKey>& evaluationKey)
{
  return adopt<GoType::Evaluator>(lattigo_newEvaluator(params.getRawHandle(), evaluationKey.getRawHandle()));
}

GoHandle<GoType::Evaluator> evaluatorWithKey(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::EvaluationKey>& evaluationKey)
{
  return adopt<GoType::Evaluator>(lattigo_evaluatorWithKey(evaluator.getRawHandle(), evaluationKey.getRawHandle()));
}

// The arithmetic wrappers from here to switchKeys pass the destination as the out handle and
// return nothing; mulRelinNew is the one variant among them that adopts a new ciphertext instead.
void add(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct0, const GoHandle<GoType::Ciphertext>& ct1, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_add(evaluator.getRawHandle(), ct0.getRawHandle(), ct1.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void sub(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct0, const GoHandle<GoType::Ciphertext>& ct1, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_sub(evaluator.getRawHandle(), ct0.getRawHandle(), ct1.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void mul(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct0, const GoHandle<GoType::Ciphertext>& ct1, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_mul(evaluator.getRawHandle(), ct0.getRawHandle(), ct1.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void mulRelin(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct0, const GoHandle<GoType::Ciphertext>& ct1, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_mulRelin(evaluator.getRawHandle(), ct0.getRawHandle(), ct1.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

GoHandle<GoType::Ciphertext> mulRelinNew(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct0, const GoHandle<GoType::Ciphertext>& ct1)
{
  return adopt<GoType::Ciphertext>(lattigo_mulRelinNew(evaluator.getRawHandle(), ct0.getRawHandle(), ct1.getRawHandle()));
}

void addPlain(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Plaintext>& plaintext, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_addPlain(evaluator.getRawHandle(), ct.getRawHandle(), plaintext.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void subPlain(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Plaintext>& plaintext, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_subPlain(evaluator.getRawHandle(), ct.getRawHandle(), plaintext.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void mulPlain(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Plaintext>& plaintext, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_mulPlain(evaluator.getRawHandle(), ct.getRawHandle(), plaintext.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void neg(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_neg(evaluator.getRawHandle(), ct.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

void relinearize(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_relinearize(evaluator.getRawHandle(), ct.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

// addConst and multByConst take the output handle before the constant, unlike the plaintext
// operations that end with out; rescale follows the same order with its threshold.
void addConst(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Ciphertext>& out, double constant)
{
  lattigo_addConst(evaluator.getRawHandle(), ct.getRawHandle(), out.getRawHandle(), constant);
  throwOnFailure();
}

void multByConst(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Ciphertext>& out, double constant)
{
  lattigo_multByConst(evaluator.getRawHandle(), ct.getRawHandle(), out.getRawHandle(), constant);
  throwOnFailure();
}

void rescale(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::Ciphertext>& out, double threshold)
{
  lattigo_rescale(evaluator.getRawHandle(), ct.getRawHandle(), out.getRawHandle(), threshold);
  throwOnFailure();
}

// dropLevel has no output handle: ct itself is passed along with a signed level count.
void dropLevel(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, int64_t levels)
{
  lattigo_dropLevel(evaluator.getRawHandle(), ct.getRawHandle(), levels);
  throwOnFailure();
}

// rotation is signed; rotateHoisted covers several steps from one ciphertext in a single library
// call.
void rotate(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, int64_t rotation, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_rotate(evaluator.getRawHandle(), ct.getRawHandle(), rotation, out.getRawHandle());
  throwOnFailure();
}

// re and im are signed 64-bit parts of the multiplier, and out is the last handle passed.
void multByGaussianIntegerAndAdd(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, int64_t re, int64_t im, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_multByGaussianIntegerAndAdd(evaluator.getRawHandle(), ct.getRawHandle(), re, im, out.getRawHandle());
  throwOnFailure();
}

void switchKeys(const GoHandle<GoType::Evaluator>& evaluator, const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::SwitchingKey>& switchingKey, const GoHandle<GoType::Ciphertext>& out)
{
  lattigo_switchKeys(evaluator.getRawHandle(), ct.getRawHandle(), switchingKey.getRawHandle(), out.getRawHandle());
  throwOnFailure();
}

GoHandle<GoType::Ciphertext> newCiphertext(const GoHandle<GoType::Parameters>& params, uint64_t degree, uint64_t level)
{
  return adopt<GoType::Ciphertext>(lattigo_newCiphertext(params.getRawHandle(), degree, level));
}

GoHandle<GoType::CiphertextQP> newCiphertextQP(const GoHandle<GoType::Parameters>& params)
{
  return adopt<GoType::CiphertextQP>(lattigo_newCiphertextQP(params.getRawHandle()));
}

int level(const GoHandle<GoType::Ciphertext>& ct)
{
  const auto r = lattigo_level(ct.getRawHandle());
  throwOnFailure();
  return static_cast<int>(r);
}

double ciphertextGetScale(const GoHandle<GoType::Ciphertext>& ct)
{
  const auto r = lattigo_ciphertextGetScale(ct.getRawHandle());
  throwOnFailure();
  return static_cast<double>(r);
}

void ciphertextSetScale(const GoHandle<GoType::Ciphertext>& ct, double scale)
{
  lattigo_ciphertextSetScale(ct.getRawHandle(), scale);
  throwOnFailure();
}

uint64_t ciphertextDegree(const GoHandle<GoType::Ciphertext>& ct)
{
  const auto r = lattigo_ciphertextDegree(ct.getRawHandle());
  throwOnFailure();
  return static_cast<uint64_t>(r);
}

// index picks one polynomial of the ciphertext, and the adopted handle is distinct from ct's own
// handle.
GoHandle<GoType::Poly> getCiphertextPoly(const GoHandle<GoType::Ciphertext>& ct, uint64_t index)
{
  return adopt<GoType::Poly>(lattigo_getCiphertextPoly(ct.getRawHandle(), index));
}

GoHandle<GoType::PolyQP> getCiphertextPolyQP(const GoHandle<GoType::CiphertextQP>& ct, uint64_t index)
{
  return adopt<GoType::PolyQP>(lattigo_getCiphertextPolyQP(ct.getRawHandle(), index));
}

// Metadata moves as its own handle: getCiphertextMetaData adopts a new id and
// setCiphertextMetaData passes a MetaData handle to a ciphertext; the CiphertextQP pair below
// works the same way.
GoHandle<GoType::MetaData> getCiphertextMetaData(const GoHandle<GoType::Ciphertext>& ct)
{
  return adopt<GoType::MetaData>(lattigo_getCiphertextMetaData(ct.getRawHandle()));
}

void setCiphertextMetaData(const GoHandle<GoType::Ciphertext>& ct, const GoHandle<GoType::MetaData>& metaData)
{
  lattigo_setCiphertextMetaData(ct.getRawHandle(), metaData.getRawHandle());
  throwOnFailure();
}

GoHandle<GoType::MetaData> getCiphertextQPMetaData(const GoHandle<GoType::CiphertextQP>& ct)
{
  return adopt<GoType::MetaData>(lattigo_getCiphertextQPMetaData(ct.getRawHandle()));
}

void setCiphertextQPMetaData(const GoHandle<GoType::CiphertextQP>& ct, const GoHandle<GoType::MetaData>& metaData)
{
  lattigo_setCiphertextQPMetaData(ct.getRawHandle(), metaData.getRawHandle());
  throwOnFailure();
}

// A bootstrapper needs both parameter sets and a key from genBootstrappingKey or
// genBootstrappingKeyByParams; bootstrap then adopts the id of the ciphertext the library returns.
GoHandle<GoType::Bootstrapper> newBootstrapper(const GoHandle<GoType::Parameters>& params, const GoHandle<GoType::BootstrappingParameters>& bootstrappingParams, const GoHandle<GoType::BootstrappingKey>& bootstrappingKey)
{
  return adopt<GoType::Bootstrapper>(lattigo_newBootstrapper(params.getRawHandle(), bootstrappingParams.getRawHandle(), bootstrappingKey.getRawHandle()));
}

GoHandle<GoType::Ciphertext> bootstrap(const GoHandle<GoType::Bootstrapper>& bootstrapper, const GoHandle<GoType::Ciphertext>& ct)
{
  return adopt<GoType::Ciphertext>(lattigo_bootstrap(bootstrapper.getRawHandle(), ct.getRawHandle()));
}

// The library writes through streamWriteCallback with &out as context, so bytes land in out as
// they are produced; a failed write shows only in out's state flags, not in the error check.
void marshalBinaryCiphertext(const GoHandle<GoType::Ciphertext>& object, std::ostream& out)
{
  lattigo_marshalBinaryCiphertext(object.getRawHandle(), streamWriteCallback, &out);
  throwOnFailure();
}

GoHandle<GoType::Ciphertext> unmarshalBinaryCiphertext(std::istream& in)
{
  // The whole rest of the stream is read and handed over as one buffer, so any data after the
  // object in the same stream is consumed too; each unmarshal function below works the same way.
  const std::vector<uint8_t> bytes = readAllBytes(in);
  return adopt<GoType::Ciphertext>(lattigo_unmarshalBinaryCiphertext(bytes.data(), bytes.size()));
}

// Parameters use the same callback-then-check sequence as the ciphertext serializer above.
void marshalBinaryParameters(const GoHandle<GoType::Parameters>& object, std::ostream& out)
{
  lattigo_marshalBinaryParameters(object.getRawHandle(), streamWriteCallback, &out);
  throwOnFailure();
}

GoHandle<GoType::Parameters> unmarshalBinaryParameters(std::istream& in)
{
  const std::vector<uint8_t> bytes = readAllBytes(in);
  return adopt<GoType::Parameters>(lattigo_unmarshalBinaryParameters(bytes.data(), bytes.size()));
}

void marshalBinaryBootstrapParameters(const GoHandle<GoType::BootstrappingParameters>& object, std::ostream& out)
{
  lattigo_marshalBinaryBootstrapParameters(object.getRawHandle(), streamWriteCallback, &out);
  throwOnFailure();
}

GoHandle<GoType::BootstrappingParameters> unmarshalBinaryBootstrapParameters(std::istream& in)
{
  const std::vector<uint8_t> bytes = readAllBytes(in);
  return adopt<GoType::BootstrappingParameters>(lattigo_unmarshalBinaryBootstrapParameters(bytes.data(), bytes.size()));
}

void marshalBinarySecretKey(const GoHandle<GoType::SecretKey>& object, std::ostream& out)
{
  lattigo_marshalBinarySecretKey(object.getRawHandle(), streamWriteCallback, &out);
  throwOnFailure();
}

GoHandle<GoType::SecretKey> unmarshalBinarySecretKey(std::istream& in)
{
  const std::vector<uint8_t> bytes = readAllBytes(in);
  return adopt<GoType::SecretKey>(lattigo_unmarshalBinarySecretKey(bytes.data(), bytes.size()));
}

void marshalBinaryPublicKey(const GoHandle<GoType::PublicKey>& object, std::ostream& out)
{
  lattigo_marshalBinaryPublicKey(object.getRawHandle(), streamWriteCallback, &out);
  throwOnFailure();
}

GoHandle<GoType::PublicKey> unmarshalBinaryPublicKey(std::istream& in)
{
  const std::vector<uint8_t> bytes = readAllBytes(in);
  return adopt<GoType::PublicKey>(lattigo_unmarshalBinaryPublicKey(bytes.data(), bytes.size()));
}

void marshalBinaryRelinearizationKey(const GoHandle<GoType::RelinearizationKey>& object, std::ostream& out)
{
  lattigo_marshalBinaryRelinearizationKey(object.getRawHandle(), streamWriteCallback, &out);
  throwOnFailure();
}

GoHandle<GoType::RelinearizationKey> unmarshalBinaryRelinearizationKey(std::istream& in)
{
  const std::vector<uint8_t> bytes = readAllBytes(in);
  return adopt<GoType::RelinearizationKey>(lattigo_unmarshalBinaryRelinearizationKey(bytes.data(), bytes.size()));
}

void marshalBinaryRotationKeys(const GoHandle<GoType::RotationKeys>& object, std::ostream& out)
{
  lattigo_marshalBinaryRotationKeys(object.getRawHandle(), streamWriteCallback, &out);
  throwOnFailure();
}

GoHandle<GoType::RotationKeys> unmarshalBinaryRotationKeys(std::istream& in)
{
  const std::vector<uint8_t> bytes = readAllBytes(in);
  return adopt<GoType::RotationKeys>(lattigo_unmarshalBinaryRotationKeys(bytes.data(), bytes.size()));
}

void marshalBinarySwitchingKey(const GoHandle<GoType::SwitchingKey>& object, std::ostream& out)
{
  lattigo_marshalBinarySwitchingKey(object.getRawHandle(), streamWriteCallback, &out);
  throwOnFailure();
}

GoHandle<GoType::SwitchingKey> unmarshalBinarySwitchingKey(std::istream& in)
{
  const std::vector<uint8_t> bytes = readAllBytes(in);
  return adopt<GoType::SwitchingKey>(lattigo_unmarshalBinarySwitchingKey(bytes.data(), bytes.size()));
}

void marshalBinaryBootstrappingKey(const GoHandle<GoType::BootstrappingKey>& object, std::ostream& out)
{
  lattigo_marshalBinaryBootstrappingKey(object.getRawHandle(), streamWriteCallback, &out);
  throwOnFailure();
}

// Last of the unmarshal wrappers: any error the library reports is raised by adopt's check once
// the returned id is wrapped.
GoHandle<GoType::BootstrappingKey> unmarshalBinaryBootstrappingKey(std::istream& in)
{
  const std::vector<uint8_t> bytes = readAllBytes(in);
  return adopt<GoType::BootstrappingKey>(lattigo_unmarshalBinaryBootstrappingKey(bytes.data(), bytes.size()));
}


} // namespace gobridge
} // namespace tilecrypt
