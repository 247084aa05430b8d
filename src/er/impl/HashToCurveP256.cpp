#include "er/impl/HashToCurveP256.h"

#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

namespace tilecrypt {
namespace er {
namespace impl {

namespace {

void check(int ok, const char* what)
{
  if (ok != 1)
    throw std::runtime_error(std::string("OpenSSL failure in ") + what);
}

/// Opens a BN_CTX frame and closes it on every exit.
class CtxFrame
{
public:
  explicit CtxFrame(BN_CTX* c) : ctx(c) { BN_CTX_start(ctx); }
  ~CtxFrame() { BN_CTX_end(ctx); }
  CtxFrame(const CtxFrame&) = delete;
  CtxFrame& operator=(const CtxFrame&) = delete;

  BIGNUM* get()
  {
    BIGNUM* r = BN_CTX_get(ctx);
    if (r == nullptr)
      throw std::runtime_error("OpenSSL failure in BN_CTX_get");
    return r;
  }

private:
  BN_CTX* ctx;
};

constexpr size_t SHA256_BYTES = 32;
constexpr size_t SHA256_BLOCK_BYTES = 64;
/// Bytes per field element in hash_to_field: ceil((256 + 128) / 8).
constexpr size_t FIELD_ELEMENT_BYTES = 48;

} // namespace

BigNum newBigNum()
{
  BIGNUM* b = BN_new();
  if (b == nullptr)
    throw std::runtime_error("OpenSSL failure in BN_new");
  return BigNum(b);
}

BN_CTX* threadBnCtx()
{
  thread_local std::unique_ptr<BN_CTX, BnCtxFree> ctx;
  if (!ctx) {
    ctx.reset(BN_CTX_new());
    if (!ctx)
      throw std::runtime_error("OpenSSL failure in BN_CTX_new");
  }
  return ctx.get();
}

HashToCurveP256::HashToCurveP256(const EC_GROUP* g)
  : group(g),
    p(newBigNum()),
    a(newBigNum()),
    b(newBigNum()),
    z(newBigNum()),
    c1(newBigNum()),
    c2(newBigNum())
{
  if (EC_GROUP_get_curve_name(group) != NID_X9_62_prime256v1)
    throw std::invalid_argument("Hashing to a curve needs the P-256 group");
  BN_CTX* ctx = threadBnCtx();
  check(EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx),
        "EC_GROUP_get_curve");
  // z = -10.
  check(BN_set_word(z.get(), 10), "BN_set_word");
  check(BN_sub(z.get(), p.get(), z.get()), "BN_sub");
  // c1 = (p - 3) / 4.
  check(BN_sub(c1.get(), p.get(), BN_value_one()), "BN_sub");
  check(BN_sub_word(c1.get(), 2), "BN_sub_word");
  check(BN_rshift(c1.get(), c1.get(), 2), "BN_rshift");
  // c2 = sqrt(-z) = sqrt(10).
  BigNum ten = newBigNum();
  check(BN_set_word(ten.get(), 10), "BN_set_word");
  if (BN_mod_sqrt(c2.get(), ten.get(), p.get(), ctx) == nullptr)
    throw std::runtime_error("OpenSSL failure in BN_mod_sqrt");
  mont.reset(BN_MONT_CTX_new());
  if (!mont)
    throw std::runtime_error("OpenSSL failure in BN_MONT_CTX_new");
  check(BN_MONT_CTX_set(mont.get(), p.get(), ctx), "BN_MONT_CTX_set");
}

HashToCurveP256::~HashToCurveP256() = default;

std::vector<uint8_t> HashToCurveP256::expandMessageXmd(const uint8_t* msg,
                                                       size_t msgLen,
                                                       const std::string& dst,
                                                       size_t lenInBytes)
{
  const size_t ell = (lenInBytes + SHA256_BYTES - 1) / SHA256_BYTES;
  if (ell == 0 || ell > 255 || lenInBytes > 65535 || dst.empty() ||
      dst.size() > 255)
    throw std::invalid_argument("expand_message_xmd: length or tag out of "
                                "range");
  const uint8_t dstLen = static_cast<uint8_t>(dst.size());
  const auto* dstBytes = reinterpret_cast<const uint8_t*>(dst.data());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                             EVP_MD_CTX_free);
  if (!md)
    throw std::runtime_error("OpenSSL failure in EVP_MD_CTX_new");
  auto digest = [&](std::initializer_list<std::pair<const uint8_t*, size_t>>
                      parts,
                    uint8_t* out) {
    check(EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr),
          "EVP_DigestInit_ex");
    for (const auto& part : parts)
      check(EVP_DigestUpdate(md.get(), part.first, part.second),
            "EVP_DigestUpdate");
    check(EVP_DigestFinal_ex(md.get(), out, nullptr), "EVP_DigestFinal_ex");
  };

  static const uint8_t zPad[SHA256_BLOCK_BYTES] = {0};
  const uint8_t libStr[3] = {static_cast<uint8_t>(lenInBytes >> 8),
                             static_cast<uint8_t>(lenInBytes & 0xFF), 0};
  uint8_t b0[SHA256_BYTES];
  digest({{zPad, sizeof(zPad)},
          {msg, msgLen},
          {libStr, sizeof(libStr)},
          {dstBytes, dst.size()},
          {&dstLen, 1}},
         b0);

  std::vector<uint8_t> res(ell * SHA256_BYTES);
  uint8_t in[SHA256_BYTES];
  for (size_t i = 1; i <= ell; ++i) {
    if (i == 1) {
      std::memcpy(in, b0, SHA256_BYTES);
    } else {
      const uint8_t* prev = &res[(i - 2) * SHA256_BYTES];
      for (size_t k = 0; k < SHA256_BYTES; ++k)
        in[k] = b0[k] ^ prev[k];
    }
    const uint8_t index = static_cast<uint8_t>(i);
    digest({{in, SHA256_BYTES},
            {&index, 1},
            {dstBytes, dst.size()},
            {&dstLen, 1}},
           &res[(i - 1) * SHA256_BYTES]);
  }
  res.resize(lenInBytes);
  return res;
}

void HashToCurveP256::hashToField(const uint8_t* msg,
                                  size_t msgLen,
                                  const std::string& dst,
                                  BIGNUM* u0,
                                  BIGNUM* u1,
                                  BN_CTX* ctx) const
{
  const std::vector<uint8_t> bytes =
    expandMessageXmd(msg, msgLen, dst, 2 * FIELD_ELEMENT_BYTES);
  BIGNUM* us[2] = {u0, u1};
  for (int i = 0; i < 2; ++i) {
    if (BN_bin2bn(&bytes[i * FIELD_ELEMENT_BYTES], FIELD_ELEMENT_BYTES,
                  us[i]) == nullptr)
      throw std::runtime_error("OpenSSL failure in BN_bin2bn");
    check(BN_nnmod(us[i], us[i], p.get(), ctx), "BN_nnmod");
  }
}

bool HashToCurveP256::sqrtRatio(BIGNUM* y,
                                const BIGNUM* u,
                                const BIGNUM* v,
                                BN_CTX* ctx) const
{
  // The square-root ratio for p = 3 mod 4.
  CtxFrame f(ctx);
  BIGNUM* tv1 = f.get();
  BIGNUM* tv2 = f.get();
  BIGNUM* tv3 = f.get();
  const BIGNUM* q = p.get();
  check(BN_mod_sqr(tv1, v, q, ctx), "BN_mod_sqr");       // tv1 = v^2
  check(BN_mod_mul(tv2, u, v, q, ctx), "BN_mod_mul");    // tv2 = u v
  check(BN_mod_mul(tv1, tv1, tv2, q, ctx), "BN_mod_mul"); // tv1 = u v^3
  check(BN_mod_exp_mont(y, tv1, c1.get(), q, ctx, mont.get()),
        "BN_mod_exp_mont"); // y1 = tv1^c1
  check(BN_mod_mul(y, y, tv2, q, ctx), "BN_mod_mul"); // y1 = y1 tv2
  check(BN_mod_sqr(tv3, y, q, ctx), "BN_mod_sqr");
  check(BN_mod_mul(tv3, tv3, v, q, ctx), "BN_mod_mul");
  const bool isQR = BN_cmp(tv3, u) == 0;
  if (!isQR)
    check(BN_mod_mul(y, y, c2.get(), q, ctx), "BN_mod_mul"); // y2 = y1 c2
  return isQR;
}

void HashToCurveP256::mapToCurve(EC_POINT* out,
                                 const BIGNUM* u,
                                 BN_CTX* ctx) const
{
  CtxFrame f(ctx);
  BIGNUM* tv1 = f.get();
  BIGNUM* tv2 = f.get();
  BIGNUM* tv3 = f.get();
  BIGNUM* tv4 = f.get();
  BIGNUM* tv5 = f.get();
  BIGNUM* tv6 = f.get();
  BIGNUM* x = f.get();
  BIGNUM* y = f.get();
  BIGNUM* y1 = f.get();
  const BIGNUM* q = p.get();

  check(BN_mod_sqr(tv1, u, q, ctx), "BN_mod_sqr");          // tv1 = u^2
  check(BN_mod_mul(tv1, z.get(), tv1, q, ctx), "BN_mod_mul"); // tv1 = z u^2
  check(BN_mod_sqr(tv2, tv1, q, ctx), "BN_mod_sqr");        // tv2 = tv1^2
  check(BN_mod_add(tv2, tv2, tv1, q, ctx), "BN_mod_add");   // tv2 += tv1
  check(BN_mod_add(tv3, tv2, BN_value_one(), q, ctx), "BN_mod_add");
  check(BN_mod_mul(tv3, b.get(), tv3, q, ctx), "BN_mod_mul"); // tv3 = B (tv2+1)
  if (BN_is_zero(tv2)) {
    if (BN_copy(tv4, z.get()) == nullptr)
      throw std::runtime_error("OpenSSL failure in BN_copy");
  } else {
    check(BN_mod_sub(tv4, q, tv2, q, ctx), "BN_mod_sub"); // tv4 = -tv2
  }
  check(BN_mod_mul(tv4, a.get(), tv4, q, ctx), "BN_mod_mul"); // tv4 = A tv4
  check(BN_mod_sqr(tv2, tv3, q, ctx), "BN_mod_sqr");          // tv2 = tv3^2
  check(BN_mod_sqr(tv6, tv4, q, ctx), "BN_mod_sqr");          // tv6 = tv4^2
  check(BN_mod_mul(tv5, a.get(), tv6, q, ctx), "BN_mod_mul"); // tv5 = A tv6
  check(BN_mod_add(tv2, tv2, tv5, q, ctx), "BN_mod_add");
  check(BN_mod_mul(tv2, tv2, tv3, q, ctx), "BN_mod_mul");
  check(BN_mod_mul(tv6, tv6, tv4, q, ctx), "BN_mod_mul");
  check(BN_mod_mul(tv5, b.get(), tv6, q, ctx), "BN_mod_mul");
  check(BN_mod_add(tv2, tv2, tv5, q, ctx), "BN_mod_add");
  check(BN_mod_mul(x, tv1, tv3, q, ctx), "BN_mod_mul");
  const bool isGx1Square = sqrtRatio(y1, tv2, tv6, ctx);
  if (isGx1Square) {
    if (BN_copy(x, tv3) == nullptr || BN_copy(y, y1) == nullptr)
      throw std::runtime_error("OpenSSL failure in BN_copy");
  } else {
    check(BN_mod_mul(y, tv1, u, q, ctx), "BN_mod_mul");
    check(BN_mod_mul(y, y, y1, q, ctx), "BN_mod_mul");
  }
  if (BN_is_odd(u) != BN_is_odd(y) && !BN_is_zero(y))
    check(BN_sub(y, q, y), "BN_sub");
  // x = x / tv4.
  if (BN_mod_inverse(tv5, tv4, q, ctx) == nullptr)
    throw std::runtime_error("OpenSSL failure in BN_mod_inverse");
  check(BN_mod_mul(x, x, tv5, q, ctx), "BN_mod_mul");
  check(EC_POINT_set_affine_coordinates(group, out, x, y, ctx),
        "EC_POINT_set_affine_coordinates");
}

void HashToCurveP256::hashToCurve(EC_POINT* out,
                                  const uint8_t* msg,
                                  size_t msgLen,
                                  const std::string& dst,
                                  BN_CTX* ctx) const
{
  CtxFrame f(ctx);
  BIGNUM* u0 = f.get();
  BIGNUM* u1 = f.get();
  hashToField(msg, msgLen, dst, u0, u1, ctx);
  EcPoint q1(EC_POINT_new(group));
  if (!q1)
    throw std::runtime_error("OpenSSL failure in EC_POINT_new");
  mapToCurve(out, u0, ctx);
  mapToCurve(q1.get(), u1, ctx);
  check(EC_POINT_add(group, out, out, q1.get(), ctx), "EC_POINT_add");
}

} // namespace impl
} // namespace er
} // namespace tilecrypt
