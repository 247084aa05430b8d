#ifndef SRC_GOBRIDGE_GOHANDLE_H
#define SRC_GOBRIDGE_GOHANDLE_H

#include <cstdint>

#include "platform/lattigo/Lattigo.h"

namespace tilecrypt {
namespace gobridge {

/// The kind of library object a handle holds; it only gives each kind its own
/// handle type and never reaches the library.
enum class GoType
{
  Parameters = 4,
  Evaluator = 10,
  SecretKey = 11,
  Ciphertext = 14,
  RotationKeys = 16,
  SwitchingKey = 17,
  BootstrappingParameters = 40,
  Bootstrapper,
  BootstrappingKey,
  CiphertextQP,
  MetaData,
  Poly,
  PolyQP,
  Ring,
  RingQP,
  BasisExtender,
  UniformSampler,
  Encoder,
  Encryptor,
  Decryptor,
  Plaintext,
  KeyGenerator,
  PublicKey,
  RelinearizationKey,
  EvaluationKey,
};

/// Owns one reference count of a Lattigo object id (0: empty). Construction
/// from a raw id adopts it (the library returns new ids counted once for the
/// caller); copies add a reference, destruction removes one.
template <GoType T>
class GoHandle
{
public:
  GoHandle() = default;
  explicit GoHandle(uint64_t id) : id_(id) {}
  GoHandle(const GoHandle& o) : id_(o.id_)
  {
    if (id_ != 0)
      lattigo_incref(id_);
  }
  GoHandle(GoHandle&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  GoHandle& operator=(const GoHandle& o)
  {
    if (o.id_ != id_) {
      if (id_ != 0)
        lattigo_decref(id_);
      id_ = o.id_;
      if (id_ != 0)
        lattigo_incref(id_);
    }
    return *this;
  }
  GoHandle& operator=(GoHandle&& o) noexcept
  {
    if (this != &o) {
      if (o.id_ == id_) {
        if (o.id_ != 0)
          lattigo_decref(o.id_);  // two references to one object: keep one
      } else if (id_ != 0) {
        lattigo_decref(id_);
      }
      id_ = o.id_;
      o.id_ = 0;
    }
    return *this;
  }
  ~GoHandle()
  {
    if (id_ != 0)
      lattigo_decref(id_);
  }

  uint64_t getRawHandle() const { return id_; }
  bool empty() const { return id_ == 0; }

private:
  uint64_t id_ = 0;
};

/// A secret key and its public key, as the key-pair functions return them
/// (destroyed public key first).
struct GoKeyPair
{
  GoHandle<GoType::SecretKey> sk;
  GoHandle<GoType::PublicKey> pk;
};

} // namespace gobridge
} // namespace tilecrypt

#endif
