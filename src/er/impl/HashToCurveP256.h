#ifndef SRC_ER_IMPL_HASHTOCURVEP256_H
#define SRC_ER_IMPL_HASHTOCURVEP256_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "er/impl/P256Field.h"

namespace tilecrypt {
namespace er {
namespace impl {

struct BnFree
{
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnClearFree
{
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree
{
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct EcPointFree
{
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};

using BigNum = std::unique_ptr<BIGNUM, BnFree>;
using SecretBigNum = std::unique_ptr<BIGNUM, BnClearFree>;
using EcPoint = std::unique_ptr<EC_POINT, EcPointFree>;

/// A new big number; throws when OpenSSL cannot allocate one.
BigNum newBigNum();

/// The calling thread's own big-number context, created at its first use
/// and freed when the thread ends. Calls on one thread nest through
/// BN_CTX_start and BN_CTX_end.
BN_CTX* threadBnCtx();

/// Hashing to the P-256 curve as the hash-to-curve standard (RFC 9380)
/// defines the suite P256_XMD:SHA-256_SSWU_RO_: expand_message_xmd with
/// SHA-256, hash_to_field into two field elements, the simplified
/// Shallue-van de Woestijne-Ulas map of each to the curve, and the sum of the
/// two points (P-256 has cofactor 1).
///
/// The field arithmetic of the maps runs on P256Field (no value-dependent
/// branches); the two points are added in affine coordinates with one shared
/// inversion, and only the sum becomes an OpenSSL point, whose coordinates
/// OpenSSL checks to lie on the curve. After construction the object is
/// only read; any number of threads may use it at once, each with its own
/// BN_CTX.
class HashToCurveP256
{
public:
  /// group must be the P-256 group.
  explicit HashToCurveP256(const EC_GROUP* group);
  ~HashToCurveP256();

  HashToCurveP256(const HashToCurveP256&) = delete;
  HashToCurveP256& operator=(const HashToCurveP256&) = delete;

  /// expand_message_xmd with SHA-256: lenInBytes uniform bytes from msg
  /// under the domain-separation tag dst (1 to 255 bytes; lenInBytes at most
  /// 255 * 32).
  static std::vector<uint8_t> expandMessageXmd(const uint8_t* msg,
                                               size_t msgLen,
                                               const std::string& dst,
                                               size_t lenInBytes);

  /// hash_to_field with count 2: u0 and u1 in [0, p).
  void hashToField(const uint8_t* msg,
                   size_t msgLen,
                   const std::string& dst,
                   BIGNUM* u0,
                   BIGNUM* u1,
                   BN_CTX* ctx) const;

  /// The simplified SWU map of the field element u to a point of the curve.
  void mapToCurve(EC_POINT* out, const BIGNUM* u, BN_CTX* ctx) const;

  /// hash_to_curve: the point of msg under dst.
  void hashToCurve(EC_POINT* out,
                   const uint8_t* msg,
                   size_t msgLen,
                   const std::string& dst,
                   BN_CTX* ctx) const;

  /// hash_to_curve of count messages at once, into outs[0..count): the
  /// same points, with one field inversion for all of them.
  void hashToCurveMany(EC_POINT* const* outs,
                       const uint8_t* const* msgs,
                       const size_t* msgLens,
                       size_t count,
                       const std::string& dst,
                       BN_CTX* ctx) const;

  const EC_GROUP* getGroup() const { return group; }

private:
  using Fe = P256Field::Fe;

  /// The map's result with x as a fraction: x = xn / xd.
  struct MapResult
  {
    Fe xn, xd, y;
  };

  const EC_GROUP* group;
  Fe a;
  Fe b;
  Fe z;
  /// A square root of -z.
  Fe c2;

  /// All ones and y = sqrt(u / v) when u / v is a square, else 0 and
  /// y = sqrt(z u / v).
  uint64_t sqrtRatio(Fe& y, const Fe& u, const Fe& v) const;
  MapResult map(const Fe& u) const;
  void setAffine(EC_POINT* out, const Fe& x, const Fe& y, BN_CTX* ctx) const;
};

} // namespace impl
} // namespace er
} // namespace tilecrypt

#endif
