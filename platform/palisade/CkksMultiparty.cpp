// Threshold operations of the crypto context over engine/multiparty.
#include <algorithm>
#include <stdexcept>

#include "engine/KeyGenerator.h"
#include "engine/PolyOps.h"
#include "engine/multiparty/ThresholdCkks.h"
#include "platform/palisade/CkksCryptoContext.h"

namespace tilecrypt::palisade {

namespace {

// Evaluation keys, public keys and key pairs made here need an owning CryptoContext, so the
// context must itself be owned by a shared_ptr. The cast removes the const that shared_from_this
// gives on a const object.
CryptoContext selfOf(const CryptoContextImpl& cc) {
  return std::const_pointer_cast<CryptoContextImpl>(cc.shared_from_this());
}

// Compares parameters rather than context objects, so a key from any context with equal parameters
// passes.
void checkSecret(const CryptoContextImpl& cc, const LPPrivateKey& sk, const char* what) {
  if (!sk) throw std::invalid_argument(std::string(what) + " needs a secret key");
  if (sk->GetCryptoContext()->GetCryptoParameters() != cc.GetCryptoParameters())
    throw std::invalid_argument("Keys passed to " + std::string(what) +
                                " were not generated with this crypto context");
}

void checkEval(const CryptoContextImpl& cc, const LPEvalKey& k, const char* what) {
  if (!k) throw std::invalid_argument(std::string(what) + ": evaluation key is null");
  if (k->GetCryptoContext()->GetCryptoParameters() != cc.GetCryptoParameters())
    throw std::invalid_argument(std::string(what) + ": evaluation key of another crypto context");
}

// Wraps a key switching key as a relinearization-kind evaluation key of this context under the
// given tag. It is not put into any store.
LPEvalKey standalone(const CryptoContextImpl& cc, const std::string& tag, engine::KeySwitchKey key) {
  auto relin = std::make_shared<engine::RelinKeys>();
  relin->key() = std::move(key);
  return std::make_shared<LPEvalKeyImpl>(selfOf(cc), tag, std::move(relin));
}

}  // namespace

// Generates a fresh secret key. The public key share is built on pk's uniform part, so that
// MultiAddPubKeys can sum the parties' keys. The two flags are ignored, and each pair gets a new
// random tag.
LPKeyPair CryptoContextImpl::MultipartyKeyGen(const LPPublicKey& pk, bool, bool) const {
  require(MULTIPARTY, "multi-party operation");
  if (!pk) throw std::invalid_argument("Input public key is empty");
  if (pk->GetCryptoContext()->GetCryptoParameters() != params_)
    throw std::invalid_argument("the public key was not created in this crypto context");
  engine::KeyGenerator kg(engine_);
  engine::PublicKey share = engine::threshold::publicKeyShare(*engine_, kg.secretKey(), pk->key());
  const std::string tag = detail::randomKeyTag();
  CryptoContext self = selfOf(*this);
  return LPKeyPair(std::make_shared<LPPublicKeyImpl>(self, tag, std::move(share)),
                   std::make_shared<LPPrivateKeyImpl>(self, tag, kg.secretKey()));
}

// A null base gives fresh uniform parts; the result carries newSk's tag.
LPEvalKey CryptoContextImpl::KeySwitchGen(const LPPrivateKey& oldSk, const LPPrivateKey& newSk) const {
  checkSecret(*this, oldSk, "KeySwitchGen");
  checkSecret(*this, newSk, "KeySwitchGen");
  return standalone(*this, newSk->GetKeyTag(),
                    engine::threshold::keySwitchKeyShare(*engine_, newSk->key(), oldSk->key().poly(), nullptr));
}

// Passing evalKey's key as the base makes the share reuse its uniform parts, which is what
// MultiAddEvalKeys needs to add the shares.
LPEvalKey CryptoContextImpl::MultiKeySwitchGen(const LPPrivateKey& oldSk, const LPPrivateKey& newSk,
                                               const LPEvalKey& evalKey) const {
  checkSecret(*this, oldSk, "MultiKeySwitchGen");
  checkSecret(*this, newSk, "MultiKeySwitchGen");
  checkEval(*this, evalKey, "MultiKeySwitchGen");
  return standalone(*this, newSk->GetKeyTag(),
                    engine::threshold::keySwitchKeyShare(*engine_, newSk->key(), oldSk->key().poly(), &evalKey->key()));
}

// Both shares must sit on the same uniform parts, as MultiKeySwitchGen's shares do.
LPEvalKey CryptoContextImpl::MultiAddEvalKeys(const LPEvalKey& a, const LPEvalKey& b, const std::string& keyTag) const {
  checkEval(*this, a, "MultiAddEvalKeys");
  checkEval(*this, b, "MultiAddEvalKeys");
  return standalone(*this, keyTag, engine::threshold::addKeySwitchKeysSameUniform(*engine_, a->key(), b->key()));
}

LPEvalKey CryptoContextImpl::MultiMultEvalKey(const LPEvalKey& evalKey, const LPPrivateKey& sk,
                                              const std::string& keyTag) const {
  checkEval(*this, evalKey, "MultiMultEvalKey");
  checkSecret(*this, sk, "MultiMultEvalKey");
  return standalone(*this, keyTag, engine::threshold::multiplyKeySwitchKey(*engine_, evalKey->key(), sk->key()));
}

// Uses addKeySwitchKeys, not the same-uniform sum that MultiAddEvalKeys uses.
LPEvalKey CryptoContextImpl::MultiAddEvalMultKeys(const LPEvalKey& a, const LPEvalKey& b,
                                                  const std::string& keyTag) const {
  checkEval(*this, a, "MultiAddEvalMultKeys");
  checkEval(*this, b, "MultiAddEvalMultKeys");
  return standalone(*this, keyTag, engine::threshold::addKeySwitchKeys(*engine_, a->key(), b->key()));
}

LPPublicKey CryptoContextImpl::MultiAddPubKeys(const LPPublicKey& a, const LPPublicKey& b,
                                               const std::string& keyTag) const {
  if (!a || !b) throw std::invalid_argument("MultiAddPubKeys: public key is null");
  if (a->GetCryptoContext()->GetCryptoParameters() != params_ ||
      b->GetCryptoContext()->GetCryptoParameters() != params_)
    throw std::invalid_argument("MultiAddPubKeys: public key of another crypto context");
  return std::make_shared<LPPublicKeyImpl>(selfOf(*this), keyTag,
                                           engine::threshold::addPublicKeys(*engine_, a->key(), b->key()));
}

// Collects distinct Galois elements. An index that maps to 1 is skipped, and indices that map to
// one element yield a single key. Every element needs a base key of this context; otherwise the
// call throws before any share is generated.
std::shared_ptr<CryptoContextImpl::EvalKeyMap> CryptoContextImpl::MultiEvalAtIndexKeyGen(
    const LPPrivateKey& sk, const std::shared_ptr<EvalKeyMap>& base, const std::vector<int32_t>& indexList,
    const std::string& keyTag) const {
  checkSecret(*this, sk, "MultiEvalAtIndexKeyGen");
  if (!base) throw std::invalid_argument("MultiEvalAtIndexKeyGen: the earlier party's rotation keys are null");
  std::vector<uint32_t> elements;
  for (int32_t index : indexList) {
    const uint32_t g = engine_->galoisElementForStep(index);
    if (g == 1 || std::find(elements.begin(), elements.end(), g) != elements.end()) continue;
    auto it = base->find(g);
    if (it == base->end() || !it->second)
      throw std::invalid_argument("MultiEvalAtIndexKeyGen: no earlier rotation key for index " + std::to_string(index));
    checkEval(*this, it->second, "MultiEvalAtIndexKeyGen");
    elements.push_back(g);
  }
  auto keys = std::make_shared<engine::GaloisKeys>();
  const size_t rows = engine_->keyBasisSize();
  for (uint32_t g : elements) {
    // sg is sk permuted by the element's Galois map over the key basis rows. The share switches
    // from sg to sk on the base key's uniform parts. sg is zeroed afterwards because it holds
    // secret material.
    engine::RnsPoly sg(engine_->polyDegree(), rows);
    engine::polyops::permute(sk->key().poly(), sg, engine_->galoisPermutation(g), rows);
    keys->set(g, engine::threshold::keySwitchKeyShare(*engine_, sk->key(), sg, &base->at(g)->key()));
    engine::secureZero(sg.data(), sg.wordCount() * sizeof(uint64_t));
  }
  auto out = std::make_shared<EvalKeyMap>();
  // Every entry shares the one key set and views its own element.
  for (uint32_t g : elements) (*out)[g] = std::make_shared<LPEvalKeyImpl>(selfOf(*this), keyTag, keys, g);
  return out;
}

// Each element of a must be present in b, and the size check afterwards rules out extra elements
// in b. The shares are added element by element, assuming each pair sits on the same uniform
// parts.
std::shared_ptr<CryptoContextImpl::EvalKeyMap> CryptoContextImpl::MultiAddEvalAutomorphismKeys(
    const std::shared_ptr<EvalKeyMap>& a, const std::shared_ptr<EvalKeyMap>& b, const std::string& keyTag) const {
  if (!a || !b) throw std::invalid_argument("MultiAddEvalAutomorphismKeys: a rotation key map is null");
  auto keys = std::make_shared<engine::GaloisKeys>();
  for (const auto& [g, k] : *a) {
    auto it = b->find(g);
    if (!k || it == b->end() || !it->second)
      throw std::invalid_argument("MultiAddEvalAutomorphismKeys: the maps hold different rotations");
    checkEval(*this, k, "MultiAddEvalAutomorphismKeys");
    checkEval(*this, it->second, "MultiAddEvalAutomorphismKeys");
    keys->set(g, engine::threshold::addKeySwitchKeysSameUniform(*engine_, k->key(), it->second->key()));
  }
  if (a->size() != b->size())
    throw std::invalid_argument("MultiAddEvalAutomorphismKeys: the maps hold different rotations");
  auto out = std::make_shared<EvalKeyMap>();
  for (const auto& [g, k] : *a) (*out)[g] = std::make_shared<LPEvalKeyImpl>(selfOf(*this), keyTag, keys, g);
  return out;
}

namespace {

std::vector<Ciphertext> partials(const CryptoContextImpl& cc, const LPPrivateKey& sk, const std::vector<Ciphertext>& cts,
                                 bool lead) {
  checkSecret(cc, sk, lead ? "MultipartyDecryptLead" : "MultipartyDecryptMain");
  for (const Ciphertext& ct : cts) cc.CheckCiphertext(ct);
  // Every party drops to the lowest level that holds the message with the
  // context's integer bits: shares then cost and reveal one level's worth.
  const CkksParameters& p = cc.GetCryptoParameters();
  const double integerBits = static_cast<double>(p.firstModSize) - static_cast<double>(p.scaleFactorBits);
  std::vector<Ciphertext> out;
  for (const Ciphertext& ct : cts) {
    const engine::CkksContext& ectx = *cc.engineContext();
    const size_t level = engine::threshold::decryptionLevel(ectx, ct->ciphertext(), std::max(integerBits, 1.0));
    // The result keeps ct's context and tag but holds a partial decryption. lead is passed through
    // to mark the lead party's share.
    out.push_back(std::make_shared<CiphertextImpl>(
      ct->GetCryptoContext(), ct->GetKeyTag(),
      engine::threshold::partialDecryption(ectx, ct->ciphertext(), sk->key(), lead, 0, static_cast<long>(level))));
  }
  return out;
}

}  // namespace

std::vector<Ciphertext> CryptoContextImpl::MultipartyDecryptLead(const LPPrivateKey& sk,
                                                                 const std::vector<Ciphertext>& cts) const {
  return partials(*this, sk, cts, true);
}

std::vector<Ciphertext> CryptoContextImpl::MultipartyDecryptMain(const LPPrivateKey& sk,
                                                                 const std::vector<Ciphertext>& cts) const {
  return partials(*this, sk, cts, false);
}

DecryptResult CryptoContextImpl::MultipartyDecryptFusion(const std::vector<Ciphertext>& parts,
                                                         Plaintext* result) const {
  if (!result) throw std::invalid_argument("fusion needs a plaintext to write to");
  std::vector<const engine::Ciphertext*> shares;
  // Every part must pass CheckCiphertext and carry the first part's tag before any share is fused.
  for (const Ciphertext& p : parts) {
    CheckCiphertext(p);
    if (p->GetKeyTag() != parts.front()->GetKeyTag())
      throw std::invalid_argument("partial decryptions of ciphertexts under different keys");
    shares.push_back(&p->ciphertext());
  }
  engine::Plaintext fused = engine::threshold::fuseDecryptions(*engine_, shares);
  std::vector<std::complex<double>> values = decode(fused);
  // The plaintext takes its depth from the first part, and DecryptResult reports the batch size as
  // the message length.
  const size_t depth = parts.front()->GetDepth();
  *result = std::make_shared<PlaintextImpl>(parts.front()->GetCryptoContext(), std::move(values), std::move(fused), depth);
  return DecryptResult(batchSize_);
}

}  // namespace tilecrypt::palisade
