/*
 * Supplies OS entropy and deterministic byte streams. secureRandomBytes reads getrandom and falls
 * back to /dev/urandom when that call is absent; its output seeds Prng, PrngFactory and each
 * thread's generator. A Prng serves bytes from a 4096-byte buffer that refill regenerates from the
 * seed and a block counter, so fill, nextU64 and nextU32 all advance one shared stream position.
 * PrngFactory derives child seeds by keyed hashing of an index, and the functions that hold a
 * temporary seed wipe it with secureZero before returning.
 */
#include "engine/Random.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/Blake2.h"

namespace tilecrypt::engine {

namespace {

constexpr char kStreamPersonal[16] = {'t', 'i', 'l', 'e', 'c', 'r', 'y', 'p',
                                      't', 'P', 'R', 'N', 'G', '-', 'v', '1'};
constexpr char kChildDomain[] = "tilecryptCHILD-v1";

void storeLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t loadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  // A null result falls back to the bare error number.
  return s ? std::string(s) : std::string("error ") + std::to_string(err);
}

void urandomBytes(uint8_t* p, size_t n) {
  int fd;
  // open is retried while a signal interrupts it; the descriptor is closed on every exit path
  // below, including each throw.
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw std::runtime_error("secure random source unavailable: cannot open /dev/urandom: " +
                             errnoText(errno));
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw std::runtime_error("secure random source failed: reading /dev/urandom: " +
                               errnoText(err));
    }
    // A zero-byte read would otherwise loop forever without progress.
    if (r == 0) {
      ::close(fd);
      throw std::runtime_error("secure random source failed: /dev/urandom returned no data");
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  ::close(fd);
}

}  // namespace

void secureRandomBytes(void* out, size_t n) {
  if (n == 0) return;
  if (out == nullptr) throw std::invalid_argument("secureRandomBytes: output buffer is null");
  uint8_t* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    size_t chunk = n < 256 ? n : 256;  // requests up to 256 bytes are never short
    ssize_t r = ::getrandom(p, chunk, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) {
        // Only the remaining n bytes are read from the file, continuing where getrandom stopped.
        urandomBytes(p, n);
        return;
      }
      throw std::runtime_error("secure random source failed: getrandom: " + errnoText(errno));
    }
    if (r == 0) throw std::runtime_error("secure random source failed: getrandom returned no data");
    p += r;
    n -= static_cast<size_t>(r);
  }
}

Seed freshSeed() {
  Seed s;
  secureRandomBytes(s.data(), s.size());
  return s;
}

Seed seedFromWords(const std::array<uint64_t, 8>& words) {
  Seed s;
  for (size_t i = 0; i < 8; ++i) storeLE64(&s[8 * i], words[i]);
  return s;
}

std::array<uint64_t, 8> seedToWords(const Seed& seed) {
  std::array<uint64_t, 8> w;
  for (size_t i = 0; i < 8; ++i) w[i] = loadLE64(&seed[8 * i]);
  return w;
}

void secureZero(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

// ---------------------------------------------------------------- Prng

Prng::Prng() : seed_(freshSeed()) {}

Prng::Prng(const Seed& seed) : seed_(seed) {}

Prng::Prng(const void* seed, size_t seedLength) {
  if (seedLength != kSeedBytes)
    throw std::invalid_argument("Prng seed must be " + std::to_string(kSeedBytes) + " bytes, got " +
                                std::to_string(seedLength));
  if (seed == nullptr) throw std::invalid_argument("Prng seed is null");
  std::memcpy(seed_.data(), seed, kSeedBytes);
}

Prng::~Prng() {
  secureZero(seed_.data(), seed_.size());
  secureZero(buffer_, sizeof buffer_);
}

Prng::Prng(Prng&& other) noexcept
    : seed_(other.seed_), counter_(other.counter_), pos_(other.pos_) {
  std::memcpy(buffer_, other.buffer_, sizeof buffer_);
  // The moved-from generator keeps no secret state.
  secureZero(other.seed_.data(), other.seed_.size());
  secureZero(other.buffer_, sizeof other.buffer_);
  other.counter_ = 0;
  // Setting pos_ to the buffer end makes the next read on the moved-from object call refill
  // instead of serving stale bytes.
  other.pos_ = kBufferBytes;
}

Prng& Prng::operator=(Prng&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    counter_ = other.counter_;
    pos_ = other.pos_;
    std::memcpy(buffer_, other.buffer_, sizeof buffer_);
    secureZero(other.seed_.data(), other.seed_.size());
    secureZero(other.buffer_, sizeof other.buffer_);
    other.counter_ = 0;
    other.pos_ = kBufferBytes;
  }
  return *this;
}

void Prng::refill() {
  uint8_t counterBytes[8];
  storeLE64(counterBytes, counter_);
  // Buffer number counter_ is a keyed hash of the counter, so any buffer can be regenerated from
  // the seed alone.
  Blake2xb x(static_cast<uint32_t>(kBufferBytes), seed_.data(), seed_.size(), nullptr,
             reinterpret_cast<const uint8_t*>(kStreamPersonal));
  x.update(counterBytes, sizeof counterBytes);
  x.squeeze(buffer_, kBufferBytes);
  ++counter_;
  pos_ = 0;
}

void Prng::fill(void* out, size_t n) {
  if (n == 0) return;
  if (out == nullptr) throw std::invalid_argument("Prng::fill: output buffer is null");
  uint8_t* dst = static_cast<uint8_t*>(out);
  while (n > 0) {
    // pos_ starts at kBufferBytes, so the very first read produces buffer 0 here.
    if (pos_ == kBufferBytes) refill();
    size_t take = kBufferBytes - pos_;
    if (take > n) take = n;
    std::memcpy(dst, buffer_ + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
}

uint64_t Prng::nextU64() {
  uint8_t b[8];
  // The fast path copies from the current buffer. When fewer than 8 bytes remain, fill spans the
  // buffer boundary and yields the same bytes, so the stream does not depend on how reads are
  // split.
  if (kBufferBytes - pos_ >= 8) {
    std::memcpy(b, buffer_ + pos_, 8);
    pos_ += 8;
  } else {
    fill(b, 8);
  }
  return loadLE64(b);
}

uint32_t Prng::nextU32() {
  uint8_t b[4];
  fill(b, 4);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

uint64_t Prng::uniformBelow(uint64_t bound) {
  if (bound == 0) throw std::invalid_argument("uniformBelow: bound must be at least 1");
  // The shifts spread the top set bit of bound - 1 down to bit 0. For bound = 10 this turns 9 into
  // mask 15, so values 10 to 15 are redrawn. Each draw is accepted with probability above one
  // half, since mask < 2 * bound.
  uint64_t mask = bound - 1;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  mask |= mask >> 32;
  for (;;) {
    uint64_t r = nextU64() & mask;
    if (r < bound) return r;
  }
}

Prng Prng::split() {
  Seed s;
  // The child's seed consumes 64 bytes of this stream, so the parent's later output differs from
  // the child's.
  fill(s.data(), s.size());
  Prng child(s);
  secureZero(s.data(), s.size());
  return child;
}

// ---------------------------------------------------------------- PrngFactory

PrngFactory::PrngFactory() : master_(freshSeed()) {}

PrngFactory::PrngFactory(const Seed& master) : master_(master) {}

PrngFactory::~PrngFactory() { secureZero(master_.data(), master_.size()); }

Seed PrngFactory::childSeed(uint64_t index) const {
  uint8_t indexBytes[8];
  storeLE64(indexBytes, index);
  Blake2b h(kSeedBytes, master_.data(), master_.size());
  // The terminating NUL is excluded from the hashed domain string.
  h.update(kChildDomain, sizeof kChildDomain - 1);
  h.update(indexBytes, sizeof indexBytes);
  Seed s;
  h.final(s.data(), s.size());
  return s;
}

Prng PrngFactory::child(uint64_t index) const {
  Seed s = childSeed(index);
  Prng p(s);
  secureZero(s.data(), s.size());
  return p;
}

// Relaxed ordering is enough because only the uniqueness of each index matters, not its order
// relative to other memory.
Prng PrngFactory::create() { return child(next_.fetch_add(1, std::memory_order_relaxed)); }

// ---------------------------------------------------------------- per thread

namespace {

struct ThreadGenerator {
  Prng prng;  // seeded from the OS
  pid_t pid = ::getpid();
};

}  // namespace

Prng& threadPrng() {
  thread_local ThreadGenerator gen;
  // A forked child inherits the parent's state; it must not replay the
  // parent's stream.
  pid_t now = ::getpid();
  // The first call in a process sees a matching pid, because the thread_local object is built on
  // that call.
  if (gen.pid != now) {
    gen.prng = Prng();
    gen.pid = now;
  }
  return gen.prng;
}

void randomFill(void* out, size_t n) { threadPrng().fill(out, n); }

uint64_t randomU64() { return threadPrng().nextU64(); }

uint64_t randomBelow(uint64_t bound) { return threadPrng().uniformBelow(bound); }

}  // namespace tilecrypt::engine
