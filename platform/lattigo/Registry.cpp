/*
 * Tracks every object handed across the C interface in one process-wide table, keyed by a 64-bit
 * id and holding a kind tag, an atomic reference count and a type-erased shared pointer. add
 * creates entries, incref and decref adjust counts, and get checks the expected kind before
 * handing back the object. A shared mutex lets lookups run in parallel while inserts and erases
 * are exclusive. Failures land in a per-thread slot that lattigo_lastError reads. internParams
 * interns parameter sets by their serialized bytes plus scale, so equal requests share one context
 * while any holder keeps it alive.
 */
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "engine/Serialization.h"
#include "platform/lattigo/Lattigo.h"
#include "platform/lattigo/Objects.h"

namespace tilecrypt::lattigo {

// Gives the readable kind name used in wrong-kind error messages. A value outside the enum yields
// "unknown".
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Parameters: return "Parameters";
    case Kind::Evaluator: return "Evaluator";
    case Kind::SecretKey: return "SecretKey";
    case Kind::Ciphertext: return "Ciphertext";
    case Kind::RotationKeys: return "RotationKeys";
    case Kind::SwitchingKey: return "SwitchingKey";
    case Kind::KeyGenerator: return "KeyGenerator";
    case Kind::PublicKey: return "PublicKey";
    case Kind::RelinearizationKey: return "RelinearizationKey";
    case Kind::EvaluationKey: return "EvaluationKey";
    case Kind::Encoder: return "Encoder";
    case Kind::Encryptor: return "Encryptor";
    case Kind::Decryptor: return "Decryptor";
    case Kind::Plaintext: return "Plaintext";
    case Kind::Ring: return "Ring";
    case Kind::RingQP: return "RingQP";
    case Kind::Poly: return "Poly";
    case Kind::PolyQP: return "PolyQP";
    case Kind::BasisExtender: return "BasisExtender";
    case Kind::CiphertextQP: return "CiphertextQP";
    case Kind::MetaData: return "MetaData";
    case Kind::BootstrappingParameters: return "BootstrappingParameters";
    case Kind::BootstrappingKey: return "BootstrappingKey";
    case Kind::Bootstrapper: return "Bootstrapper";
    case Kind::UniformSampler: return "UniformSampler";
  }
  return "unknown";
}

Registry& Registry::instance() {
  // Never destroyed: handles released during static destruction stay safe.
  static Registry* r = new Registry();
  return *r;
}

uint64_t Registry::add(Kind kind, std::shared_ptr<const void> obj) {
  // The id comes from an atomic counter before the lock is taken, so concurrent adds get distinct
  // ids without contending. Only the table insert needs the exclusive lock.
  const uint64_t id = next_.fetch_add(1, std::memory_order_relaxed);
  auto e = std::make_unique<Entry>(kind, std::move(obj));
  std::unique_lock lock(mutex_);
  table_.emplace(id, std::move(e));
  return id;
}

// The caller must already hold mutex_, shared or exclusive. Every member below takes the lock
// before calling this.
const Registry::Entry& Registry::entry(uint64_t id) const {
  // Id 0 never names an object. It is the value the handle-returning entry points yield on
  // failure.
  if (id == 0) throw std::invalid_argument("lattigo: empty handle (id 0)");
  auto it = table_.find(id);
  if (it == table_.end()) {
    throw std::invalid_argument("lattigo: no object with id " + std::to_string(id) + " (freed or never made)");
  }
  return *it->second;
}

void Registry::incref(uint64_t id) {
  // A shared lock suffices because refs is atomic. Only changes to the table itself need
  // exclusion.
  std::shared_lock lock(mutex_);
  entry(id).refs.fetch_add(1, std::memory_order_relaxed);
}

void Registry::decref(uint64_t id) {
  {
    std::shared_lock lock(mutex_);
    // Only the caller that drops the count from 1 to 0 goes on to erase. Every other caller
    // returns while still holding just the shared lock.
    if (entry(id).refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  }
  std::shared_ptr<const void> doomed;  // destroyed after the lock is released
  {
    std::unique_lock lock(mutex_);
    auto it = table_.find(id);
    // Between the two locks another thread may have erased the entry or increfed it back above
    // zero. Both cases are rechecked under the exclusive lock before erasing.
    if (it == table_.end() || it->second->refs.load(std::memory_order_acquire) > 0) return;
    doomed = std::move(it->second->obj);
    table_.erase(it);
  }
}

std::shared_ptr<const void> Registry::get(uint64_t id, Kind kind) const {
  std::shared_lock lock(mutex_);
  const Entry& e = entry(id);
  if (e.kind != kind) {
    throw std::invalid_argument("lattigo: object " + std::to_string(id) + " is a " + kindName(e.kind) +
                                ", not a " + kindName(kind));
  }
  // Returns a shared_ptr copy, so the caller keeps the object alive even if a concurrent decref
  // erases the entry.
  return e.obj;
}

Kind Registry::kindOf(uint64_t id) const {
  std::shared_lock lock(mutex_);
  return entry(id).kind;
}

int64_t Registry::refCount(uint64_t id) const {
  std::shared_lock lock(mutex_);
  auto it = table_.find(id);
  // Returns -1 for an unknown id instead of throwing, so it can probe ids that were already freed.
  return it == table_.end() ? -1 : it->second->refs.load();
}

size_t Registry::size() const {
  std::shared_lock lock(mutex_);
  return table_.size();
}

namespace {
// The failure slot is per thread, so concurrent callers never read each other's messages.
thread_local std::string tFailure;
thread_local bool tFailed = false;
}  // namespace

// Clears only the flag. The old text stays, but lattigo_lastError hides it while the flag is
// false.
void clearFailure() noexcept { tFailed = false; }

void recordFailure(const char* message) noexcept {
  try {
    tFailure = message;
  } catch (...) {
    // If copying the message fails, the text is emptied but the flag is still set. lastError then
    // returns an empty string rather than null.
    tFailure.clear();
  }
  tFailed = true;
}

const engine::ModulusRaiser& Params::raiser() const {
  // Builds the raiser once per Params under its mutex. The reference stays valid as long as the
  // Params lives.
  std::lock_guard lock(raiserMutex_);
  if (!raiser_) raiser_ = std::make_unique<engine::ModulusRaiser>(ctx);
  return *raiser_;
}

std::shared_ptr<const engine::CkksEncoder> Params::encoder() const {
  // Shares raiserMutex_ with raiser() and returns a shared pointer, so encoder handles keep the
  // encoder alive.
  std::lock_guard lock(raiserMutex_);
  if (!encoder_) encoder_ = std::make_shared<const engine::CkksEncoder>(ctx);
  return encoder_;
}

ParamsPtr internParams(const engine::CkksParams& raw, double scale) {
  if (!(scale > 0) || !std::isfinite(scale)) throw std::invalid_argument("lattigo: default scale must be positive");
  engine::ByteWriter w;
  raw.save(w);
  w.f64(scale);
  // Two requests share a Params only when both the serialized raw parameters and the exact scale
  // bits match.
  std::vector<uint8_t> key = w.take();
  static std::mutex m;
  // The cache holds weak pointers, so a parameter set no handle uses is freed. The map itself is
  // allocated with new and never destroyed.
  static std::map<std::vector<uint8_t>, std::weak_ptr<const Params>>* cache =
      new std::map<std::vector<uint8_t>, std::weak_ptr<const Params>>();
  std::lock_guard lock(m);
  auto it = cache->find(key);
  if (it != cache->end()) {
    // A live entry is reused. An expired one falls through and is replaced below.
    if (auto p = it->second.lock()) return p;
  }
  auto p = std::make_shared<Params>();
  p->raw = raw;
  // The whole function runs under m, so two threads asking for the same key never build two
  // contexts.
  p->ctx = engine::CkksContext::create(raw);
  p->scale = scale;
  // Drop expired entries so the cache stays as small as the live parameter sets.
  for (auto e = cache->begin(); e != cache->end();) e = e->second.expired() ? cache->erase(e) : std::next(e);
  (*cache)[key] = p;
  return p;
}

}  // namespace tilecrypt::lattigo

using tilecrypt::lattigo::Registry;

extern "C" {

// Reference counting never clears the failure slot: handles are released
// between a call and its caller's check of that call's failure.
void lattigo_incref(lattigo_Handle id) {
  try {
    // Exceptions are caught here because they must not cross the extern "C" boundary. They are
    // recorded in the failure slot instead.
    Registry::instance().incref(id);
  } catch (const std::exception& e) {
    tilecrypt::lattigo::recordFailure(e.what());
  }
}

void lattigo_decref(lattigo_Handle id) {
  try {
    Registry::instance().decref(id);
  } catch (const std::exception& e) {
    tilecrypt::lattigo::recordFailure(e.what());
  }
}

const char* lattigo_lastError(void) {
  // Returns null unless this thread's failure flag is set. The pointer stays valid until this
  // thread records or clears another failure.
  return tilecrypt::lattigo::tFailed ? tilecrypt::lattigo::tFailure.c_str() : nullptr;
}

}  // extern "C"
