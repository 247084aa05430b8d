/*
 * Maps PALISADE-style parameter-set and method numbers onto engine boolean-FHE parameters, and
 * wraps the engine's LWE keys, ciphertexts and gates behind a context object. The context must be
 * set up in order: GenerateBinFHEContext stores parameters, KeyGen draws a secret key, and
 * BTKeyGen derives bootstrapping keys from that key. Only then can bootstrapped encryption,
 * two-input gates and Bootstrap run. The private accessors params() and bootstrapKey() throw
 * std::logic_error when a step was skipped. Every handle argument is dereferenced through a helper
 * that rejects empty pointers.
 */
#include "platform/palisade/BinFHEContext.h"

#include <stdexcept>
#include <string>

namespace tilecrypt::palisade {

namespace binfhe = engine::binfhe;

// The method is checked before the set, so a call with both numbers bad reports the method. Each
// table row fills one literal: for example, set 3 with method 1 gives n = 502, N = 1024,
// key-switching base 2^7, gadget base 2^9 and the GINX method.
binfhe::BinFheParamsLiteral binFheParamSet(int set, int method) {
  if (method != AP && method != GINX)
    throw std::invalid_argument("BinFHEContext: bootstrapping method " + std::to_string(method) +
                                " is not supported (0 AP, 1 GINX)");
  // n, N, q, bits of Q, qKS, sigma, key-switching base, gadget base, B_r.
  struct Row {
    uint32_t n, N;
    uint64_t q;
    int qBits;
    uint64_t qKS;
    uint32_t baseKS, baseG, baseR;
  };
  static const Row rows[] = {
    {64, 512, 512, 27, 1 << 14, 25, 1 << 9, 23},         // TOY
    {422, 1024, 1024, 28, 1 << 14, 1 << 7, 1 << 10, 32},  // MEDIUM
    {512, 1024, 1024, 27, 1 << 14, 1 << 7, 1 << 9, 32},   // STD128_AP
    {502, 1024, 1024, 27, 1 << 14, 1 << 7, 1 << 9, 32},   // STD128_APOPT
    {512, 1024, 1024, 27, 1 << 14, 1 << 7, 1 << 7, 32},   // STD128
    {502, 1024, 1024, 27, 1 << 14, 1 << 7, 1 << 7, 32},   // STD128_OPT
  };
  // The upper bound is STD128_OPT, so numbers 6 to 9 are refused even though the enum names them,
  // and negative numbers are refused too.
  if (set < 0 || set > STD128_OPT)
    throw std::invalid_argument(
      "BinFHEContext: parameter set " + std::to_string(set) +
      " is not supported (0 TOY, 1 MEDIUM, 2 STD128_AP, 3 STD128_APOPT, 4 STD128, 5 STD128_OPT)");
  const Row& r = rows[set];
  binfhe::BinFheParamsLiteral l;
  l.lweDimension = r.n;
  l.ringDimension = r.N;
  l.lweModulus = r.q;
  l.ringModulusBits = r.qBits;
  l.keySwitchModulus = r.qKS;
  l.sigma = 3.19;
  l.keySwitchBase = r.baseKS;
  l.gadgetBase = r.baseG;
  l.refreshBase = r.baseR;
  l.method = static_cast<binfhe::BlindRotationMethod>(method);
  return l;
}

// The parameters are built into a local before anything is assigned, so if creation throws, the
// context keeps its earlier parameters and keys.
void BinFHEContext::GenerateBinFHEContext(BINFHEPARAMSET set, BINFHEMETHOD method) {
  auto params = binfhe::BinFheParams::create(binFheParamSet(set, method));
  params_ = std::move(params);
  // Any bootstrapping keys belong to the previous parameters, so they are dropped and BTKeyGen has
  // to run again.
  btKey_.reset();
}

const binfhe::BinFheParams& BinFHEContext::params() const {
  if (!params_)
    throw std::logic_error(
      "BinFHEContext: no parameters; call GenerateBinFHEContext first");
  return *params_;
}

const binfhe::BootstrapKey& BinFHEContext::bootstrapKey() const {
  // This call is made only for its check, so a context with no parameters reports that before it
  // reports missing keys.
  params();
  if (!btKey_)
    throw std::logic_error("BinFHEContext: no bootstrapping keys; call BTKeyGen first");
  return *btKey_;
}

namespace {

// Turns an empty handle into std::invalid_argument naming the missing object, instead of
// dereferencing null.
template <class T>
const T& deref(const std::shared_ptr<const T>& p, const char* what) {
  if (!p) throw std::invalid_argument(std::string("BinFHEContext: empty ") + what);
  return *p;
}

LWECiphertext wrap(binfhe::LweCiphertext ct) {
  return std::make_shared<LWECiphertextImpl>(std::move(ct));
}

}  // namespace

LWEPrivateKey BinFHEContext::KeyGen() const {
  engine::Prng prng;  // seeded from the OS
  // The key length is the LWE dimension n of the current parameters, for example 512 for set 2;
  // this throws if GenerateBinFHEContext has not run.
  return std::make_shared<LWEPrivateKeyImpl>(binfhe::lweKeyGen(params().n(), prng));
}

void BinFHEContext::BTKeyGen(ConstLWEPrivateKey sk) {
  const LWEPrivateKeyImpl& key = deref(sk, "secret key");
  // Replaces any earlier bootstrapping keys of this context; params() throws first when no
  // parameters are set.
  btKey_ = binfhe::generateBootstrapKey(params(), key.GetElement());
}

LWECiphertext BinFHEContext::Encrypt(ConstLWEPrivateKey sk, const LWEPlaintext& m,
                                     BINFHEOUTPUT output) const {
  const LWEPrivateKeyImpl& key = deref(sk, "secret key");
  // The output kind is checked before any encryption work is done.
  if (output != FRESH && output != BOOTSTRAPPED)
    throw std::invalid_argument("BinFHEContext: unknown output kind " + std::to_string(output));
  binfhe::LweCiphertext ct = binfhe::encryptBit(params(), key.GetElement(), m);
  if (output == FRESH) return wrap(std::move(ct));
  // BOOTSTRAPPED output also needs BTKeyGen to have run, or bootstrapKey() throws.
  return wrap(binfhe::bootstrap(params(), bootstrapKey(), ct));
}

void BinFHEContext::Decrypt(ConstLWEPrivateKey sk, ConstLWECiphertext ct,
                            LWEPlaintext* result) const {
  const LWEPrivateKeyImpl& key = deref(sk, "secret key");
  const LWECiphertextImpl& c = deref(ct, "ciphertext");
  if (result == nullptr) throw std::invalid_argument("BinFHEContext: null result");
  // The result is discarded; decryption uses only the key and the ciphertext, but this still
  // refuses a context without parameters.
  params();
  *result = binfhe::lweDecrypt(key.GetElement(), c.GetElement());
}

LWECiphertext BinFHEContext::EvalBinGate(BINGATE gate, ConstLWECiphertext ct1,
                                         ConstLWECiphertext ct2) const {
  const LWECiphertextImpl& a = deref(ct1, "ciphertext");
  const LWECiphertextImpl& b = deref(ct2, "ciphertext");
  // This needs both parameters and bootstrapping keys, and either one missing throws before the
  // engine is called.
  return wrap(binfhe::evalBinGate(params(), bootstrapKey(), static_cast<binfhe::BinGate>(gate),
                                  a.GetElement(), b.GetElement()));
}

LWECiphertext BinFHEContext::EvalNOT(ConstLWECiphertext ct) const {
  // NOT takes no bootstrapping key, so it works before BTKeyGen has run.
  return wrap(binfhe::evalNot(params(), deref(ct, "ciphertext").GetElement()));
}

LWECiphertext BinFHEContext::Bootstrap(ConstLWECiphertext ct) const {
  const LWECiphertextImpl& c = deref(ct, "ciphertext");
  return wrap(binfhe::bootstrap(params(), bootstrapKey(), c.GetElement()));
}

}  // namespace tilecrypt::palisade
