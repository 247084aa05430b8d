/*
 * Maps byte strings to points of P-256. expandMessageXmd stretches a message into 96 bytes, which
 * become two field elements reduced mod p. Each element goes through the simplified SWU map in
 * P256Field arithmetic, and the two points are added. The constructor fixes the constants a, b, z
 * and c2 from the OpenSSL group, and later calls only read them. SHA-256 and BN_CTX contexts are
 * kept per thread and built on that thread's first use. hashToCurve runs through hashToCurveMany,
 * which batches the affine additions so that one field inversion covers every message.
 */
#include "er/impl/HashToCurveP256.h"

#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/obj_mac.h>

namespace tilecrypt {
namespace er {
namespace impl {

namespace {

// OpenSSL reports success as 1, and any other result becomes a runtime_error naming the call.
// Callers also pass comparison results here, such as a byte count equal to 32.
void check(int ok, const char* what)
{
  if (ok != 1)
    throw std::runtime_error(std::string("OpenSSL failure in ") + what);
}

/// Opens a BN_CTX frame and closes it on every exit.
class CtxFrame
{
public:
  // BIGNUMs taken with get belong to ctx and are released by BN_CTX_end when the frame ends, so
  // they must not outlive it.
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

struct MdCtxFree
{
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

/// A thread's SHA-256 contexts: one to work in, and one holding the state
/// after the 64 zero bytes that every first digest of expand_message_xmd
/// starts with.
struct ThreadDigests
{
  const EVP_MD* sha256 = nullptr;
  MdCtx work;
  MdCtx afterZeros;
};

// work is moved in last, so if any setup step throws, t.work stays empty and the thread's next
// call retries the setup.
ThreadDigests& threadDigests()
{
  // Fetched once per process instead of at every digest.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  thread_local ThreadDigests t;
  if (!t.work) {
    if (md == nullptr)
      throw std::runtime_error("OpenSSL failure in EVP_MD_fetch");
    MdCtx work(EVP_MD_CTX_new());
    MdCtx zeros(EVP_MD_CTX_new());
    if (!work || !zeros)
      throw std::runtime_error("OpenSSL failure in EVP_MD_CTX_new");
    // One full SHA-256 block of zeros is hashed once here, so each first digest copies the saved
    // state instead of hashing the block again.
    static const uint8_t zPad[SHA256_BLOCK_BYTES] = {0};
    check(EVP_DigestInit_ex(zeros.get(), md, nullptr), "EVP_DigestInit_ex");
    check(EVP_DigestUpdate(zeros.get(), zPad, sizeof(zPad)),
          "EVP_DigestUpdate");
    t.sha256 = md;
    t.afterZeros = std::move(zeros);
    t.work = std::move(work);
  }
  return t;
}

} // namespace

BigNum newBigNum()
{
  BIGNUM* b = BN_new();
  if (b == nullptr)
    throw std::runtime_error("OpenSSL failure in BN_new");
  return BigNum(b);
}

// Created lazily for each thread and freed when that thread's storage is destroyed. A failed
// BN_CTX_new leaves ctx empty, so a later call tries again.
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

HashToCurveP256::HashToCurveP256(const EC_GROUP* g) : group(g)
{
  // The constants below hold only for this curve, so any other group is refused first.
  if (EC_GROUP_get_curve_name(group) != NID_X9_62_prime256v1)
    throw std::invalid_argument("Hashing to a curve needs the P-256 group");
  BN_CTX* ctx = threadBnCtx();
  BigNum p = newBigNum(), bnA = newBigNum(), bnB = newBigNum();
  check(EC_GROUP_get_curve(group, p.get(), bnA.get(), bnB.get(), ctx),
        "EC_GROUP_get_curve");
  uint8_t bytes[32];
  check(BN_bn2binpad(bnA.get(), bytes, 32) == 32, "BN_bn2binpad");
  a = P256Field::fromBytes32(bytes);
  check(BN_bn2binpad(bnB.get(), bytes, 32) == 32, "BN_bn2binpad");
  b = P256Field::fromBytes32(bytes);
  // z = -10, so c2 = sqrt(-z), which sqrtRatio needs, is a square root of 10.
  z = P256Field::neg(P256Field::fromUint(10));
  // The square root of 10 as 10^((p + 1) / 4).
  auto limbs = [&](const BIGNUM* v, uint64_t out[4]) {
    check(BN_bn2lebinpad(v, bytes, 32) == 32, "BN_bn2lebinpad");
    for (int i = 0; i < 4; ++i) {
      out[i] = 0;
      for (int k = 7; k >= 0; --k)
        out[i] = (out[i] << 8) | bytes[8 * i + k];
    }
  };
  BigNum e = newBigNum();
  // p is changed in place to p + 1, then shifted right by 2 to give e = (p + 1) / 4.
  check(BN_add_word(p.get(), 1), "BN_add_word");
  check(BN_rshift(e.get(), p.get(), 2), "BN_rshift");
  uint64_t sqrtExp[4];
  limbs(e.get(), sqrtExp);
  const Fe ten = P256Field::fromUint(10);
  c2 = P256Field::pow(ten, sqrtExp);
  // For p = 3 mod 4, squaring x^((p+1)/4) gives back x exactly when x is a square, so this
  // confirms c2 is a root of 10.
  if (P256Field::eqMask(P256Field::sqr(c2), ten) == 0)
    throw std::runtime_error("HashToCurveP256: no square root of 10");
}

HashToCurveP256::~HashToCurveP256() = default;

std::vector<uint8_t> HashToCurveP256::expandMessageXmd(const uint8_t* msg,
                                                       size_t msgLen,
                                                       const std::string& dst,
                                                       size_t lenInBytes)
{
  // ell counts the 32-byte blocks, rounded up: 96 bytes gives 3, and 100 bytes would give 4, with
  // the extra bytes cut by the final resize. The block index and the tag length must each fit in
  // one byte.
  const size_t ell = (lenInBytes + SHA256_BYTES - 1) / SHA256_BYTES;
  if (ell == 0 || ell > 255 || lenInBytes > 65535 || dst.empty() ||
      dst.size() > 255)
    throw std::invalid_argument("expand_message_xmd: length or tag out of "
                                "range");
  const uint8_t dstLen = static_cast<uint8_t>(dst.size());
  const auto* dstBytes = reinterpret_cast<const uint8_t*>(dst.data());

  ThreadDigests& t = threadDigests();
  EVP_MD_CTX* md = t.work.get();
  // The first digest starts from the state after the 64 zero bytes.
  auto digest = [&](bool afterZeros,
                    std::initializer_list<std::pair<const uint8_t*, size_t>>
                      parts,
                    uint8_t* out) {
    if (afterZeros)
      check(EVP_MD_CTX_copy_ex(md, t.afterZeros.get()), "EVP_MD_CTX_copy_ex");
    else
      check(EVP_DigestInit_ex(md, t.sha256, nullptr), "EVP_DigestInit_ex");
    for (const auto& part : parts)
      check(EVP_DigestUpdate(md, part.first, part.second), "EVP_DigestUpdate");
    check(EVP_DigestFinal_ex(md, out, nullptr), "EVP_DigestFinal_ex");
  };

  // The output length as two big-endian bytes, followed by one zero byte.
  const uint8_t libStr[3] = {static_cast<uint8_t>(lenInBytes >> 8),
                             static_cast<uint8_t>(lenInBytes & 0xFF), 0};
  uint8_t b0[SHA256_BYTES];
  // b0 covers the zero block, msg, the length bytes, the tag and the tag's length. It is never
  // output itself but seeds every block.
  digest(true,
         {{msg, msgLen},
          {libStr, sizeof(libStr)},
          {dstBytes, dst.size()},
          {&dstLen, 1}},
         b0);

  std::vector<uint8_t> res(ell * SHA256_BYTES);
  uint8_t in[SHA256_BYTES];
  // Each block after the first hashes b0 XOR the previous block, read back from res, so the blocks
  // must be produced in order.
  for (size_t i = 1; i <= ell; ++i) {
    if (i == 1) {
      std::memcpy(in, b0, SHA256_BYTES);
    } else {
      const uint8_t* prev = &res[(i - 2) * SHA256_BYTES];
      for (size_t k = 0; k < SHA256_BYTES; ++k)
        in[k] = b0[k] ^ prev[k];
    }
    const uint8_t index = static_cast<uint8_t>(i);
    digest(false,
           {{in, SHA256_BYTES},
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
  // fromBytes48 reduces each 48-byte chunk mod p, and toBytes32 writes the result big-endian, so
  // each BIGNUM lies in [0, p).
  const std::vector<uint8_t> bytes =
    expandMessageXmd(msg, msgLen, dst, 2 * FIELD_ELEMENT_BYTES);
  BIGNUM* us[2] = {u0, u1};
  for (int i = 0; i < 2; ++i) {
    uint8_t canonical[32];
    P256Field::toBytes32(
      P256Field::fromBytes48(&bytes[i * FIELD_ELEMENT_BYTES]), canonical);
    if (BN_bin2bn(canonical, 32, us[i]) == nullptr)
      throw std::runtime_error("OpenSSL failure in BN_bin2bn");
  }
}

uint64_t HashToCurveP256::sqrtRatio(Fe& y, const Fe& u, const Fe& v) const
{
  // The square-root ratio for p = 3 mod 4.
  using F = P256Field;
  // With c1 = (p - 3) / 4, y1 = u v (u v^3)^c1. When y1^2 v equals u, y1 is returned; otherwise y1
  // c2 is returned. Both are always computed and chosen by mask.
  Fe tv1 = F::sqr(v);
  const Fe tv2 = F::mul(u, v);
  tv1 = F::mul(tv1, tv2);
  Fe y1 = F::powPMinus3Over4(tv1);
  y1 = F::mul(y1, tv2);
  const Fe y2 = F::mul(y1, c2);
  const Fe tv3 = F::mul(F::sqr(y1), v);
  const uint64_t isQR = F::eqMask(tv3, u);
  y = F::select(isQR, y2, y1);
  return isQR;
}

HashToCurveP256::MapResult HashToCurveP256::map(const Fe& u) const
{
  // The simplified SWU map for a curve with A and B both non-zero.
  using F = P256Field;
  Fe tv1 = F::mul(z, F::sqr(u));
  Fe tv2 = F::add(F::sqr(tv1), tv1);
  Fe tv3 = F::mul(b, F::add(tv2, F::one()));
  // select yields its second value under an all-ones mask. So tv4 is -tv2 when tv2 is non-zero and
  // z otherwise, which keeps xd = a tv4 non-zero.
  Fe tv4 = F::select(~F::eqMask(tv2, F::zero()), z, F::neg(tv2));
  tv4 = F::mul(a, tv4);
  tv2 = F::sqr(tv3);
  Fe tv6 = F::sqr(tv4);
  Fe tv5 = F::mul(a, tv6);
  tv2 = F::add(tv2, tv5);
  tv2 = F::mul(tv2, tv3);
  tv6 = F::mul(tv6, tv4);
  tv5 = F::mul(b, tv6);
  tv2 = F::add(tv2, tv5);
  Fe x = F::mul(tv1, tv3);
  Fe y1;
  // tv2 / tv6 is g(x1) for x1 = tv3 / tv4. If it is a square, x1 and its root are used; otherwise
  // x2 = tv1 x1 is used with y = tv1 u y1.
  const uint64_t isGx1Square = sqrtRatio(y1, tv2, tv6);
  Fe y = F::mul(F::mul(tv1, u), y1);
  x = F::select(isGx1Square, x, tv3);
  y = F::select(isGx1Square, y, y1);
  // The mask is all ones when u and y have equal sgn0; otherwise y is negated to match.
  const uint64_t sameSign = 0 - (1 ^ (F::sgn0(u) ^ F::sgn0(y)));
  y = F::select(sameSign, F::neg(y), y);
  // x is returned as the fraction x / tv4, which leaves the inversion to the caller.
  return {x, tv4, y};
}

void HashToCurveP256::setAffine(EC_POINT* out,
                                const Fe& x,
                                const Fe& y,
                                BN_CTX* ctx) const
{
  CtxFrame f(ctx);
  BIGNUM* bx = f.get();
  BIGNUM* by = f.get();
  uint8_t bytes[32];
  P256Field::toBytes32(x, bytes);
  if (BN_bin2bn(bytes, 32, bx) == nullptr)
    throw std::runtime_error("OpenSSL failure in BN_bin2bn");
  P256Field::toBytes32(y, bytes);
  if (BN_bin2bn(bytes, 32, by) == nullptr)
    throw std::runtime_error("OpenSSL failure in BN_bin2bn");
  // OpenSSL refuses coordinates off the curve.
  check(EC_POINT_set_affine_coordinates(group, out, bx, by, ctx),
        "EC_POINT_set_affine_coordinates");
}

void HashToCurveP256::mapToCurve(EC_POINT* out,
                                 const BIGNUM* u,
                                 BN_CTX* ctx) const
{
  uint8_t bytes[32];
  // A u longer than 32 bytes makes BN_bn2binpad fail, and check turns that failure into an
  // exception.
  check(BN_bn2binpad(u, bytes, 32) == 32, "BN_bn2binpad");
  const MapResult r = map(P256Field::fromBytes32(bytes));
  setAffine(out, P256Field::mul(r.xn, P256Field::inv(r.xd)), r.y, ctx);
}

void HashToCurveP256::hashToCurve(EC_POINT* out,
                                  const uint8_t* msg,
                                  size_t msgLen,
                                  const std::string& dst,
                                  BN_CTX* ctx) const
{
  hashToCurveMany(&out, &msg, &msgLen, 1, dst, ctx);
}

void HashToCurveP256::hashToCurveMany(EC_POINT* const* outs,
                                      const uint8_t* const* msgs,
                                      const size_t* msgLens,
                                      size_t count,
                                      const std::string& dst,
                                      BN_CTX* ctx) const
{
  using F = P256Field;
  // Each Q0 + Q1 in affine coordinates. With xi = ni / di: x1 - x0 = n / d
  // where d = d0 d1 and n = n1 d0 - n0 d1; one inversion of d n serves both
  // 1 / d and 1 / n, and Montgomery's trick makes one inversion serve all
  // the messages.
  struct Item
  {
    MapResult q0, q1;
    Fe d, n, dn, inv;
    bool sameX;
  };
  // With count 0 nothing is written: acc stays one and every loop is skipped.
  std::vector<Item> items(count);
  std::vector<Fe> prefix(count);
  Fe acc = F::one();
  for (size_t i = 0; i < count; ++i) {
    Item& it = items[i];
    const std::vector<uint8_t> bytes =
      expandMessageXmd(msgs[i], msgLens[i], dst, 2 * FIELD_ELEMENT_BYTES);
    it.q0 = map(F::fromBytes48(&bytes[0]));
    it.q1 = map(F::fromBytes48(&bytes[FIELD_ELEMENT_BYTES]));
    it.d = F::mul(it.q0.xd, it.q1.xd);
    it.n = F::sub(F::mul(it.q1.xn, it.q0.xd), F::mul(it.q0.xn, it.q1.xd));
    // Equal x coordinates (doubling or opposite points) are left to OpenSSL.
    it.sameX = F::eqMask(it.n, F::zero()) != 0;
    // When the x values are equal, n is zero and would zero the whole product, so one stands in
    // for it and the other messages stay invertible.
    it.dn = it.sameX ? F::one() : F::mul(it.d, it.n);
    acc = F::mul(acc, it.dn);
    prefix[i] = acc;
  }
  // Before step i, inv = 1 / (dn0 ... dn_i), so inv times prefix[i - 1] is 1 / dn_i. With three
  // messages, step 2 yields 1 / dn2 and leaves 1 / (dn0 dn1), and step 0 takes the remaining 1 /
  // dn0.
  Fe inv = F::inv(acc);
  for (size_t i = count; i-- > 0;) {
    items[i].inv = i == 0 ? inv : F::mul(inv, prefix[i - 1]);
    inv = F::mul(inv, items[i].dn);
  }
  for (size_t i = 0; i < count; ++i) {
    const Item& it = items[i];
    // Equal x means Q1 = Q0 or Q1 = -Q0. Each point gets its own inversion, and EC_POINT_add
    // handles the doubling or the point at infinity.
    if (it.sameX) {
      EcPoint p1(EC_POINT_new(group));
      if (!p1)
        throw std::runtime_error("OpenSSL failure in EC_POINT_new");
      setAffine(outs[i], F::mul(it.q0.xn, F::inv(it.q0.xd)), it.q0.y, ctx);
      setAffine(p1.get(), F::mul(it.q1.xn, F::inv(it.q1.xd)), it.q1.y, ctx);
      check(EC_POINT_add(group, outs[i], outs[i], p1.get(), ctx),
            "EC_POINT_add");
      continue;
    }
    // Multiplying 1 / (d n) by n gives 1 / d, and multiplying it by d gives 1 / n.
    const Fe invD = F::mul(it.n, it.inv);
    const Fe invN = F::mul(it.d, it.inv);
    const Fe x0 = F::mul(F::mul(it.q0.xn, it.q1.xd), invD);
    const Fe x1 = F::mul(F::mul(it.q1.xn, it.q0.xd), invD);
    // The slope (y1 - y0) / (x1 - x0), with x1 - x0 = n / d, feeds the affine addition formulas
    // for x3 and y3.
    const Fe lambda = F::mul(F::mul(F::sub(it.q1.y, it.q0.y), it.d), invN);
    const Fe x3 = F::sub(F::sub(F::sqr(lambda), x0), x1);
    const Fe y3 = F::sub(F::mul(lambda, F::sub(x0, x3)), it.q0.y);
    setAffine(outs[i], x3, y3, ctx);
  }
}

} // namespace impl
} // namespace er
} // namespace tilecrypt
