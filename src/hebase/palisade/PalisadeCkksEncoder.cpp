/*
 * Encodes real or complex vectors into PALISADE CKKS packed plaintexts at a chosen chain index,
 * decodes them back, and encrypts and decrypts through the owning PalisadeCkksContext. Each
 * operation downcasts the abstract plaintext or ciphertext to its PALISADE type, so passing
 * another backend's object throws std::bad_cast. The crypto context and keys are fetched from the
 * context at call time, so the context must be initialised before any call, and each call is
 * wrapped in a named timer.
 */
#include "hebase/palisade/PalisadeCkksEncoder.h"

#include <stdexcept>

#include "hebase/palisade/PalisadeCkksCiphertext.h"
#include "hebase/palisade/PalisadeCkksContext.h"
#include "hebase/palisade/PalisadeCkksPlaintext.h"
#include "hebase/utils/TilecryptTimer.h"

namespace tilecrypt {

namespace {

// Shared by decoding and encryption, so neither dereferences a null PALISADE plaintext.
const palisade::Plaintext& plainOf(const AbstractPlaintext& p)
{
  const palisade::Plaintext& pt =
    dynamic_cast<const PalisadeCkksPlaintext&>(p).getPlaintext();
  if (!pt)
    throw std::runtime_error("PalisadeCkksPlaintext is empty");
  return pt;
}

// A depth-1 packed plaintext at the level of the chain index.
template <typename V>
void encodeValues(const PalisadeCkksContext& he,
                  AbstractPlaintext& p,
                  const std::vector<V>& values,
                  int chainIndex)
{
  TilecryptTimer timer("Palisade::encode");
  auto& target = dynamic_cast<PalisadeCkksPlaintext&>(p);
  // Chain index c becomes level top - c. With a top chain index of 3, chain index 1 gives level 2,
  // while chain index 5 gives level -2 and is rejected below.
  const int level = he.sealChainIndexToPalisadeLevel(chainIndex);
  // Checking the level rather than the chain index still accepts exactly chain indices 0 through
  // the top.
  if (level < 0 || level > he.getTopChainIndex())
    throw std::invalid_argument("chain index " + std::to_string(chainIndex) +
                                " is outside 0.." +
                                std::to_string(he.getTopChainIndex()));
  // The plaintext is replaced, not modified, so an earlier scale set on the target is not carried
  // over.
  target.setPlaintext(he.getCryptoContext()->MakeCKKSPackedPlaintext(
    values, 1, static_cast<palisade::usint>(level)));
}

} // namespace

PalisadeCkksEncoder::PalisadeCkksEncoder(const PalisadeCkksContext& he) : he(he) {}

PalisadeCkksEncoder::~PalisadeCkksEncoder() = default;

void PalisadeCkksEncoder::encode(AbstractPlaintext& p,
                                 const std::vector<double>& values,
                                 int chainIndex) const
{
  encodeValues(he, p, values, chainIndex);
}

void PalisadeCkksEncoder::encode(AbstractPlaintext& p,
                                 const std::vector<std::complex<double>>& values,
                                 int chainIndex) const
{
  encodeValues(he, p, values, chainIndex);
}

std::vector<double> PalisadeCkksEncoder::decodeDouble(const AbstractPlaintext& p) const
{
  TilecryptTimer timer("Palisade::decode");
  return plainOf(p)->GetRealPackedValue();
}

std::vector<std::complex<double>> PalisadeCkksEncoder::decodeComplex(
  const AbstractPlaintext& p) const
{
  TilecryptTimer timer("Palisade::decode");
  return plainOf(p)->GetCKKSPackedValue();
}

void PalisadeCkksEncoder::encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const
{
  TilecryptTimer timer("Palisade::encrypt");
  const palisade::Plaintext& pt = plainOf(p);
  auto& target = dynamic_cast<PalisadeCkksCiphertext&>(c);
  // In a multi-party context this is the joint key, which stays null until key generation has
  // finished.
  const palisade::LPPublicKey& key = he.getEncryptionKey();
  if (!key)
    throw std::runtime_error(he.isMultiParty()
                               ? "this PalisadeCkksContext has no joint public key yet"
                               : "this PalisadeCkksContext has no public key");
  target.setCiphertext(he.getCryptoContext()->Encrypt(key, pt));
}

void PalisadeCkksEncoder::decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const
{
  TilecryptTimer timer("Palisade::decrypt");
  auto& target = dynamic_cast<PalisadeCkksPlaintext&>(p);
  const palisade::Ciphertext& ct =
    dynamic_cast<const PalisadeCkksCiphertext&>(c).getCiphertext();
  // The secret key is checked before the ciphertext, so a context without a secret key always
  // fails with this message.
  if (!he.hasSecretKey())
    throw std::runtime_error("this PalisadeCkksContext does not have a secret key");
  if (!ct)
    throw std::runtime_error("PalisadeCkksCiphertext is empty");
  palisade::Plaintext result;
  // Decrypt writes into result through the pointer. Both the reported validity and a non-null
  // result are required, so on failure the target keeps its old plaintext.
  palisade::DecryptResult r =
    he.getCryptoContext()->Decrypt(he.getKeys().secretKey, ct, &result);
  if (!r.isValid || !result)
    throw std::runtime_error("PALISADE decryption failed");
  target.setPlaintext(result);
}

const HeContext& PalisadeCkksEncoder::getHeContext() const { return he; }

} // namespace tilecrypt
