/*
 * Evaluates boolean gates on LWE-encrypted bits. Each public entry point first checks that its
 * ciphertexts have the parameters' dimension n and modulus q. It then forms a linear combination
 * whose phase lies in [q/2, q) exactly when the output is 1, and hands it to bootstrapSign.
 * bootstrapSign builds the test-polynomial accumulator, runs the key's blind rotation, extracts
 * the constant coefficient, and goes from Q to qKS, key-switches, then goes from qKS to q. evalNot
 * stays linear and needs no key.
 */
#include "engine/binfhe/BinFhe.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Random.h"
#include "engine/binfhe/Rgsw.h"

namespace tilecrypt::engine::binfhe {

namespace {

void checkInput(const BinFheParams& p, const LweCiphertext& ct) {
  if (ct.modulus != p.q() || ct.a.size() != p.n())
    throw std::invalid_argument("LWE ciphertext of dimension " + std::to_string(ct.a.size()) +
                                " modulo " + std::to_string(ct.modulus) +
                                " does not belong to parameters of dimension " +
                                std::to_string(p.n()) + " modulo " + std::to_string(p.q()));
}

struct AccumulatorWorkspace {
  std::vector<uint32_t> a, b;
};

// An encryption of [phase(ct) in [q/2, q)] at modulus q, dimension n.
LweCiphertext bootstrapSign(const BinFheParams& p, const BootstrapKey& key,
                            const LweCiphertext& ct) {
  const size_t N = p.ringDim();
  const uint64_t Q = p.Q();
  const uint64_t twoN = 2 * uint64_t{N};
  // Q/8 rounded to nearest; e.g. Q = 12289 gives 12293 / 8 = 1536.
  const uint64_t q8 = (Q + 4) / 8;
  // Reused per thread so gates do not allocate. a must be zeroed on each call, while b is fully
  // overwritten below: the N positions (shift + j) mod 2N, folded mod N, hit every index exactly
  // once.
  thread_local AccumulatorWorkspace ws;
  ws.a.assign(N, 0);
  ws.b.resize(N);
  // acc = (0, X^b~ * t(X)), t = -Q/8 + Q/8 (X + ... + X^(N-1)).
  const uint64_t shift = (ct.b * (twoN / p.q())) % twoN;
  for (size_t j = 0; j < N; ++j) {
    uint64_t pos = (shift + j) % twoN;
    bool negative = j == 0;
    // X^N = -1, so exponents in [N, 2N) fold back with a sign flip; e.g. with shift 400, j = 700
    // lands at index 76 and stores Q - q8 instead of q8.
    if (pos >= N) {
      pos -= N;
      negative = !negative;
    }
    ws.b[pos] = static_cast<uint32_t>(negative ? Q - q8 : q8);
  }
  key.blindRotation.rotate(p, ct, ws.a.data(), ws.b.data());

  // Constant coefficient of b - a*s: a'_0 = a_0, a'_j = -a_(N-j).
  LweCiphertext ext;
  ext.modulus = Q;
  ext.a.resize(N);
  ext.a[0] = ws.a[0];
  // In the negacyclic ring the constant coefficient of a*s is a_0 s_0 - sum a_(N-j) s_j, hence the
  // negated, reversed tail.
  for (size_t j = 1; j < N; ++j) ext.a[j] = negMod(ws.a[N - j], Q);
  // Moves the extracted ±Q/8 to 0 or Q/4, the bit encoding.
  ext.b = addMod(ws.b[0], q8, Q);
  // Down to qKS for the key switch from ring dimension N to n, then down to q for the output.
  LweCiphertext switched = key.keySwitch.apply(lweModSwitch(ext, p.qKS()));
  return lweModSwitch(switched, p.q());
}

}  // namespace

std::shared_ptr<const BootstrapKey> generateBootstrapKey(const BinFheParams& params,
                                                         const LweSecretKey& sk) {
  if (sk.size() != params.n())
    throw std::invalid_argument("bootstrapping key: LWE key of dimension " +
                                std::to_string(sk.size()) + ", parameters need " +
                                std::to_string(params.n()));
  Prng prng;  // seeded from the OS
  RingSecretKey ringKey(params, prng);
  auto key = std::make_shared<BootstrapKey>();
  key->blindRotation = BlindRotationKey::generate(params, ringKey, sk);
  key->keySwitch = KeySwitchKey::generate(params, ringKey.coefficients(), sk);
  return key;
}

LweCiphertext encryptBit(const BinFheParams& params, const LweSecretKey& sk, int64_t m) {
  if (sk.size() != params.n())
    throw std::invalid_argument("LWE key of dimension " + std::to_string(sk.size()) +
                                " does not match parameters of dimension " +
                                std::to_string(params.n()));
  return lweEncrypt(sk, m, params.q(), params.sigma(), threadPrng());
}

LweCiphertext bootstrap(const BinFheParams& p, const BootstrapKey& key, const LweCiphertext& ct) {
  checkInput(p, ct);
  // {0, q/4} + 3q/8 = {3q/8, 5q/8}: the upper half exactly for 1.
  LweCiphertext shifted = ct;
  // Masking by q - 1 reduces mod q, q being a power of two; e.g. q = 512: bit 1 at 128 moves to
  // 320, and bit 0 at 0 moves to 192.
  shifted.b = (ct.b + 3 * p.q() / 8) & (p.q() - 1);
  return bootstrapSign(p, key, shifted);
}

LweCiphertext evalBinGate(const BinFheParams& p, const BootstrapKey& key, BinGate gate,
                          const LweCiphertext& ct1, const LweCiphertext& ct2) {
  checkInput(p, ct1);
  checkInput(p, ct2);
  const uint64_t q = p.q(), mask = q - 1;
  uint64_t factor = 1, constant = 0;
  switch (gate) {
    // Sums 0, q/4, q/2 for 0, 1, 2 inputs set.
    case BinGate::AND: constant = q / 8; break;          // q/8, 3q/8, 5q/8
    case BinGate::OR: constant = 3 * q / 8; break;       // 3q/8, 5q/8, 7q/8
    case BinGate::NAND: constant = 5 * q / 8; break;     // 5q/8, 7q/8, q/8
    case BinGate::NOR: constant = 7 * q / 8; break;      // 7q/8, q/8, 3q/8
    // Doubled sums 0, q/2, 0.
    case BinGate::XOR:
    case BinGate::XOR_FAST: factor = 2; constant = q / 4; break;       // q/4, 3q/4
    case BinGate::XNOR:
    case BinGate::XNOR_FAST: factor = 2; constant = 3 * q / 4; break;  // 3q/4, q/4
    default:
      throw std::invalid_argument("unknown gate " + std::to_string(static_cast<int>(gate)));
  }
  LweCiphertext sum;
  sum.modulus = q;
  sum.a.resize(p.n());
  for (size_t i = 0; i < p.n(); ++i) sum.a[i] = (factor * (ct1.a[i] + ct2.a[i])) & mask;
  sum.b = (factor * (ct1.b + ct2.b) + constant) & mask;
  return bootstrapSign(p, key, sum);
}

LweCiphertext evalNot(const BinFheParams& p, const LweCiphertext& ct) {
  checkInput(p, ct);
  const uint64_t q = p.q(), mask = q - 1;
  LweCiphertext r;
  r.modulus = q;
  r.a.resize(ct.a.size());
  for (size_t i = 0; i < ct.a.size(); ++i) r.a[i] = (q - ct.a[i]) & mask;
  // The phase becomes q/4 - phase: 0 maps to q/4 and q/4 maps to 0, with the noise only negated.
  r.b = (q / 4 + q - ct.b) & mask;
  return r;
}

}  // namespace tilecrypt::engine::binfhe
