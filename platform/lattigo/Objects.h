#ifndef TILECRYPT_PLATFORM_LATTIGO_OBJECTS_H
#define TILECRYPT_PLATFORM_LATTIGO_OBJECTS_H

// The objects behind the Lattigo stand-in's ids, the table that owns them and
// the one place where exceptions become recorded failures. Internal to
// platform/lattigo (and its tests).

#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/Bootstrapper.h"
#include "engine/Ciphertext.h"
#include "engine/CkksContext.h"
#include "engine/CkksEncoder.h"
#include "engine/CkksParams.h"
#include "engine/Decryptor.h"
#include "engine/Encryptor.h"
#include "engine/Evaluator.h"
#include "engine/Keys.h"
#include "engine/ModulusRaiser.h"
#include "engine/Plaintext.h"

namespace tilecrypt::lattigo {

// Object kinds; the values of the first six match the bridge's handle kinds.
enum class Kind : uint8_t {
  Parameters = 4,
  Evaluator = 10,
  SecretKey = 11,
  Ciphertext = 14,
  RotationKeys = 16,
  SwitchingKey = 17,
  Ring = 20,
  RingQP,
  Poly,
  PolyQP,
  BasisExtender,
  CiphertextQP,
  MetaData,
  KeyGenerator = 30,
  PublicKey,
  RelinearizationKey,
  EvaluationKey,
  Encoder,
  Encryptor,
  Decryptor,
  Plaintext,
  BootstrappingParameters = 40,
  BootstrappingKey,
  Bootstrapper,
  UniformSampler,
};

const char* kindName(Kind k);

// A parameter set: the engine context and the default scale.
struct Params {
  engine::CkksParams raw;
  engine::ContextPtr ctx;
  double scale = 0;
  // The modulus raiser of bootstrapping (and its q_0 + P instance), made on
  // first use; std::invalid_argument without P moduli.
  const engine::ModulusRaiser& raiser() const;
  // The encoder's tables, made once and shared by every library encoder of
  // these parameters (making an encoder then costs no precomputation).
  std::shared_ptr<const engine::CkksEncoder> encoder() const;

 private:
  mutable std::mutex raiserMutex_;
  mutable std::unique_ptr<engine::ModulusRaiser> raiser_;
  mutable std::shared_ptr<const engine::CkksEncoder> encoder_;
};
using ParamsPtr = std::shared_ptr<const Params>;

// The parameter set with these moduli and scale, shared with every live
// object made from equal parameters (so equal lists give equal primes and one
// engine context).
ParamsPtr internParams(const engine::CkksParams& raw, double scale);

struct KeyGeneratorObj { ParamsPtr p; };
// The secret key over the key basis (Q then P moduli), in NTT and Montgomery
// form, as its polynomial view shows it; the engine's key is in NTT form only.
// The engine's form (NTT only) is kept once made, until the key's
// polynomial is reached through a view again.
struct SecretKeyObj {
  SecretKeyObj(ParamsPtr params, engine::SecretKey key) : p(std::move(params)), sk(std::move(key)) {}
  SecretKeyObj(const SecretKeyObj& o) : p(o.p), sk(o.sk) {}
  ParamsPtr p;
  engine::SecretKey sk;
  static std::shared_ptr<SecretKeyObj> fromEngine(ParamsPtr p, engine::SecretKey key);
  std::shared_ptr<const engine::SecretKey> engineKeyShared() const;
  engine::SecretKey engineKey() const { return *engineKeyShared(); }
  // Called by every access through a polynomial view.
  void invalidate() const;

 private:
  mutable std::mutex cacheMutex_;
  mutable std::shared_ptr<const engine::SecretKey> plain_;
};
struct PublicKeyObj { ParamsPtr p; engine::PublicKey pk; };
struct RelinKeyObj { ParamsPtr p; engine::RelinKeys rlk; };
struct RotationKeysObj { ParamsPtr p; engine::GaloisKeys gk; };
struct EvaluationKeyObj {
  std::shared_ptr<const RelinKeyObj> rlk;      // may be null
  std::shared_ptr<const RotationKeysObj> rtk;  // may be null
};
struct EncoderObj {
  ParamsPtr p;
  std::shared_ptr<const engine::CkksEncoder> shared;
  const engine::CkksEncoder& enc() const { return *shared; }
};
struct EncryptorObj { ParamsPtr p; engine::Encryptor enc; };
struct DecryptorObj { ParamsPtr p; engine::Decryptor dec; };
struct EvaluatorObj {
  ParamsPtr p;
  engine::Evaluator ev;
  std::shared_ptr<const EvaluationKeyObj> key;
};
struct PlaintextObj { ParamsPtr p; engine::Plaintext pt; };
struct CiphertextObj {
  ParamsPtr p;
  engine::Ciphertext ct;
  bool montgomery = false;  // a flag of its metadata; the data are NTT values
};

// Scale and representation flags of a ciphertext or key component.
struct MetaDataObj {
  double scale = 1;
  bool ntt = true;
  bool montgomery = false;
};

// A switching key: one (b, a) pair per decomposition digit over the key
// basis, NTT and Montgomery form; for a Galois element g it switches s to
// s(X^(g^-1)) (b + a * s(X^(g^-1)) = P * digit * s), and rotation permutes
// after switching.
//
// The two keys of bootstrapping's encapsulation are switching keys of
// another shape (one of them over q_0 and P only): they hold the engine key
// in `encapsulation` and no components.
enum class EncapsulationRole : uint8_t { None = 0, SparseToDense = 1, DenseToSparse = 2 };
struct SwitchingKeyObj {
  ParamsPtr p;
  std::vector<std::array<engine::RnsPoly, 2>> comps;
  std::vector<MetaDataObj> meta;
  EncapsulationRole role = EncapsulationRole::None;
  engine::KeySwitchKey encapsulation;
};

// Bootstrapping parameters: the parameter set, the level a bootstrapped
// ciphertext comes back at, the levels of the linear stages (0: the plan
// chooses), the Hamming weight of the main secret (ephemeralSecretWeight) and
// that of the sparse secret inside the encapsulation keys.
struct BootstrapParamsObj {
  ParamsPtr p;
  uint64_t outputLevel = 0;
  uint64_t coeffToSlotLevels = 0;
  uint64_t slotToCoeffLevels = 0;
  uint64_t secretWeight = 0;
  uint64_t sparseWeight = 0;
  engine::BootstrapOptions options() const;
};
// Relinearization key, the rotations of the plan with conjugation, and the
// encapsulation keys.
struct BootstrapKeyObj {
  ParamsPtr p;
  std::shared_ptr<const RelinKeyObj> rlk;
  std::shared_ptr<const RotationKeysObj> rtk;
  engine::EncapsulationKeys encapsulation;
};
struct BootstrapperObj {
  ParamsPtr p;
  std::shared_ptr<const BootstrapParamsObj> btp;
  std::shared_ptr<const BootstrapKeyObj> key;
  std::unique_ptr<engine::Bootstrapper> boot;
};


// Rings: consecutive moduli of a parameter set's key basis (Q then P).
struct RingObj { ParamsPtr p; size_t first = 0; size_t count = 0; };
struct RingQPObj { ParamsPtr p; };
struct BasisExtenderObj { ParamsPtr p; };
struct UniformSamplerObj { std::shared_ptr<const RingObj> ring; };

// A polynomial: rows of storage owned by another object (or by itself),
// found anew on every access and checked to still hold the rows, so that a
// ciphertext rescaled after its polynomial was taken fails cleanly.
struct PolyObj {
  ParamsPtr p;
  std::shared_ptr<const void> owner;
  std::function<engine::RnsPoly&()> store;
  size_t firstRow = 0;
  size_t firstModulus = 0;  // key-basis index of the first row's modulus
  size_t rows = 0;
  uint64_t* row(size_t i) const;  // throws when the storage lost the row
  const engine::Modulus& modulus(size_t i) const { return p->ctx->modulus(firstModulus + i); }
  size_t degree() const { return p->ctx->polyDegree(); }
};
struct PolyQPObj { PolyObj q, p; };
struct CiphertextQPObj {
  std::shared_ptr<SwitchingKeyObj> key;
  size_t index = 0;
};

template <class T> struct KindOf;
template <> struct KindOf<Params> { static constexpr Kind value = Kind::Parameters; };
template <> struct KindOf<KeyGeneratorObj> { static constexpr Kind value = Kind::KeyGenerator; };
template <> struct KindOf<SecretKeyObj> { static constexpr Kind value = Kind::SecretKey; };
template <> struct KindOf<PublicKeyObj> { static constexpr Kind value = Kind::PublicKey; };
template <> struct KindOf<RelinKeyObj> { static constexpr Kind value = Kind::RelinearizationKey; };
template <> struct KindOf<RotationKeysObj> { static constexpr Kind value = Kind::RotationKeys; };
template <> struct KindOf<EvaluationKeyObj> { static constexpr Kind value = Kind::EvaluationKey; };
template <> struct KindOf<EncoderObj> { static constexpr Kind value = Kind::Encoder; };
template <> struct KindOf<EncryptorObj> { static constexpr Kind value = Kind::Encryptor; };
template <> struct KindOf<DecryptorObj> { static constexpr Kind value = Kind::Decryptor; };
template <> struct KindOf<EvaluatorObj> { static constexpr Kind value = Kind::Evaluator; };
template <> struct KindOf<PlaintextObj> { static constexpr Kind value = Kind::Plaintext; };
template <> struct KindOf<CiphertextObj> { static constexpr Kind value = Kind::Ciphertext; };
template <> struct KindOf<SwitchingKeyObj> { static constexpr Kind value = Kind::SwitchingKey; };
template <> struct KindOf<MetaDataObj> { static constexpr Kind value = Kind::MetaData; };
template <> struct KindOf<RingObj> { static constexpr Kind value = Kind::Ring; };
template <> struct KindOf<RingQPObj> { static constexpr Kind value = Kind::RingQP; };
template <> struct KindOf<BasisExtenderObj> { static constexpr Kind value = Kind::BasisExtender; };
template <> struct KindOf<PolyObj> { static constexpr Kind value = Kind::Poly; };
template <> struct KindOf<PolyQPObj> { static constexpr Kind value = Kind::PolyQP; };
template <> struct KindOf<CiphertextQPObj> { static constexpr Kind value = Kind::CiphertextQP; };
template <> struct KindOf<BootstrapParamsObj> { static constexpr Kind value = Kind::BootstrappingParameters; };
template <> struct KindOf<BootstrapKeyObj> { static constexpr Kind value = Kind::BootstrappingKey; };
template <> struct KindOf<BootstrapperObj> { static constexpr Kind value = Kind::Bootstrapper; };
template <> struct KindOf<UniformSamplerObj> { static constexpr Kind value = Kind::UniformSampler; };

// The process-wide object table. Ids come from a 64-bit counter starting at 1
// and are never reused; reference counts are atomic, and lookups, increments
// and decrements of different callers run concurrently (shared lock); only
// inserting and erasing an entry take the table exclusively.
class Registry {
 public:
  static Registry& instance();

  // Stores the object with one reference counted for the caller.
  uint64_t add(Kind kind, std::shared_ptr<const void> obj);
  template <class T>
  uint64_t add(std::shared_ptr<T> obj) {
    return add(KindOf<std::remove_const_t<T>>::value, std::shared_ptr<const void>(std::move(obj)));
  }

  // Throw std::invalid_argument for id 0, a freed or unknown id.
  void incref(uint64_t id);
  void decref(uint64_t id);

  // The object of that id, checked to be of that kind.
  std::shared_ptr<const void> get(uint64_t id, Kind kind) const;
  Kind kindOf(uint64_t id) const;
  template <class T>
  std::shared_ptr<T> get(uint64_t id) const {
    // Objects are stored const; mutable access is the C functions' own
    // (in-place out arguments), never the table's.
    return std::const_pointer_cast<T>(
        std::static_pointer_cast<const T>(get(id, KindOf<std::remove_const_t<T>>::value)));
  }

  // Test hooks: the reference count of an id (-1 when absent) and the number
  // of live objects.
  int64_t refCount(uint64_t id) const;
  size_t size() const;

 private:
  struct Entry {
    Entry(Kind k, std::shared_ptr<const void> o) : kind(k), refs(1), obj(std::move(o)) {}
    Kind kind;
    mutable std::atomic<int64_t> refs;
    std::shared_ptr<const void> obj;
  };
  const Entry& entry(uint64_t id) const;  // caller holds the lock

  mutable std::shared_mutex mutex_;
  std::unordered_map<uint64_t, std::unique_ptr<Entry>> table_;
  std::atomic<uint64_t> next_{1};
};

// The calling thread's failure slot.
void clearFailure() noexcept;
void recordFailure(const char* message) noexcept;

// The one exception-to-failure translation of the C functions: runs f,
// returning its result, or records the exception's message and returns
// `fallback`.
template <class R, class F>
R guarded(R fallback, F&& f) noexcept {
  clearFailure();
  try {
    return f();
  } catch (const std::exception& e) {
    recordFailure(e.what());
  } catch (...) {
    recordFailure("lattigo: unknown failure");
  }
  return fallback;
}
template <class F>
void guardedVoid(F&& f) noexcept {
  guarded(0, [&] {
    f();
    return 0;
  });
}

}  // namespace tilecrypt::lattigo

#endif
