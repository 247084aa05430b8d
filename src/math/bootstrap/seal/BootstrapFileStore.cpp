/*
 * Stores and loads bootstrapping's transform files with integrity checks. Loading reads the whole
 * file and checks magic, version, description digest, length and trailing checksum, then returns
 * only the body. Any mismatch yields nothing, so the caller recomputes. Storing builds the 48-byte
 * head, hashes head and body together, and writes head, body and checksum to a unique temporary
 * file. It then syncs that file and renames it over the target. Version and length are written and
 * read in the host's byte order.
 */
#include "math/bootstrap/seal/BootstrapFileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <random>
#include <stdexcept>

#include "engine/Blake2.h"
#include "hebase/utils/Directories.h"

namespace tilecrypt {

namespace {

constexpr char MAGIC[4] = {'T', 'C', 'B', 'T'};
// 2: FFT layers applied by baby and giant steps (diagonals stored rotated
// for their giant steps, a layer count before the layers).
constexpr uint32_t VERSION = 2;
// MAX_BODY is 64 << 30 bytes, that is 64 GiB. load also refuses to read a file larger than this
// plus 1024.
constexpr size_t HASH_BYTES = 32;
// Far above any transform of a 2^16 ring; a longer length is corrupt.
constexpr uint64_t MAX_BODY = uint64_t{64} << 30;

using Hash = std::array<unsigned char, HASH_BYTES>;

// BLAKE2b-256 of the concatenation of the given pieces.
Hash hashOf(std::initializer_list<std::pair<const void*, size_t>> pieces)
{
  engine::Blake2b b(HASH_BYTES);
  for (const auto& p : pieces)
    b.update(p.first, p.second);
  Hash h;
  b.final(h.data(), h.size());
  return h;
}

Hash hashOf(const void* data, size_t length)
{
  return hashOf({{data, length}});
}

std::string hex(const Hash& h, size_t bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string res;
  // Two lowercase digits per byte, high nibble first; bytes = 8 gives 16 characters.
  for (size_t i = 0; i < bytes; ++i) {
    res.push_back(digits[h[i] >> 4]);
    res.push_back(digits[h[i] & 15]);
  }
  return res;
}

// mkdir owner-only; an existing entry must be a real directory.
void ensureDir(const std::string& path)
{
  // EEXIST is tolerated because the lstat below decides whether the existing entry is acceptable.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create the bootstrap directory " + path +
                             ": " + std::strerror(errno));
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("The bootstrap directory " + path +
                             " is not a directory (symbolic links are not "
                             "followed)");
}

bool isRealDir(const std::string& path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void writeAll(int fd, const std::string& data, const std::string& path)
{
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    // Retries when a signal interrupts the write. A zero-byte write is treated as failure so the
    // loop cannot spin forever.
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      throw std::runtime_error("Failed to write " + path + ": " +
                               std::strerror(errno));
    done += static_cast<size_t>(w);
  }
}

} // namespace

BootstrapFileStore::BootstrapFileStore(const std::string& signature)
  : dir(getOutputDir() + "/bootstrap/" + sanitise(signature))
{}

std::string BootstrapFileStore::sanitise(const std::string& signature)
{
  std::string res;
  for (unsigned char c : signature)
    res.push_back((std::isalnum(c) || c == '.' || c == '-' || c == '_') ? static_cast<char>(c)
                                                                       : '_');
  // An empty name, "." and ".." would name the bootstrap directory itself or its parent, so they
  // get a leading '_'. For example, "" becomes "_" and ".." becomes "_..".
  if (res.empty() || res == "." || res == "..")
    res = "_" + res;
  // A 200-byte signature becomes its first 96 sanitised bytes, then '_', then 16 hex digits of a
  // hash of the unsanitised signature: 113 bytes. The hash keeps signatures that share a 96-byte
  // prefix apart.
  if (res.size() > 128)
    res = res.substr(0, 96) + "_" + hex(hashOf(signature.data(), signature.size()), 8);
  return res;
}

std::string BootstrapFileStore::pathOf(const std::string& name) const
{
  return dir + "/" + name;
}

void BootstrapFileStore::createDirs() const
{
  const std::string out = getOutputDir();
  // The output directory is created only when missing. Its parents are not created.
  if (!isRealDir(out) && ::mkdir(out.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create the output directory " + out);
  ensureDir(out + "/bootstrap");
  ensureDir(dir);
}

std::optional<std::string> BootstrapFileStore::load(
  const std::string& name,
  const std::string& description) const
{
  // A missing or symbolic-link directory means nothing is stored. load never creates directories.
  if (!isRealDir(getOutputDir() + "/bootstrap") || !isRealDir(dir))
    return std::nullopt;
  const std::string path = pathOf(name);
  // O_NOFOLLOW makes the open fail on a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string data;
  struct stat st;
  // A non-regular file, an oversized one or a failed fstat leaves data empty, which the size check
  // below rejects. A short read truncates data and then fails the length check.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) <= MAX_BODY + 1024) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
      ssize_t r = ::read(fd, &data[done], data.size() - done);
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        break;
      done += static_cast<size_t>(r);
    }
    data.resize(done);
  }
  ::close(fd);
  // head is 4 + 4 + 32 + 8 = 48 bytes. A 100-byte body gives a 180-byte file whose checksum covers
  // the first 148 bytes.
  const size_t head = sizeof(MAGIC) + 4 + HASH_BYTES + 8;
  if (data.size() < head + HASH_BYTES || std::memcmp(data.data(), MAGIC, 4) != 0)
    return std::nullopt;
  uint32_t version;
  std::memcpy(&version, data.data() + 4, 4);
  if (version != VERSION)
    return std::nullopt;
  // A file written for a different description fails here and reads as absent.
  const Hash digest = hashOf(description.data(), description.size());
  if (std::memcmp(data.data() + 8, digest.data(), HASH_BYTES) != 0)
    return std::nullopt;
  uint64_t length;
  std::memcpy(&length, data.data() + 8 + HASH_BYTES, 8);
  // The length is bounded before use, so head + length cannot overflow.
  if (length > MAX_BODY || data.size() != head + length + HASH_BYTES)
    return std::nullopt;
  const Hash sum = hashOf(data.data(), head + length);
  if (std::memcmp(data.data() + head + length, sum.data(), HASH_BYTES) != 0)
    return std::nullopt;
  // The body in place: no second copy of a large file.
  data.resize(head + length);
  data.erase(0, head);
  return data;
}

void BootstrapFileStore::store(const std::string& name,
                               const std::string& description,
                               const std::string& body) const
{
  createDirs();
  std::string head(MAGIC, 4);
  head.append(reinterpret_cast<const char*>(&VERSION), 4);
  const Hash digest = hashOf(description.data(), description.size());
  head.append(reinterpret_cast<const char*>(digest.data()), HASH_BYTES);
  const uint64_t length = body.size();
  head.append(reinterpret_cast<const char*>(&length), 8);
  // Written piece by piece: the body is not copied.
  const Hash sum = hashOf({{head.data(), head.size()}, {body.data(), body.size()}});
  const std::string tail(reinterpret_cast<const char*>(sum.data()), HASH_BYTES);

  std::random_device rd;
  // The leading dot, process id and random number keep concurrent writers from sharing a temporary
  // file. O_EXCL refuses any file that already exists.
  const std::string tmp = pathOf("." + name + ".tmp." + std::to_string(::getpid()) +
                                 "." + std::to_string(rd()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error("Failed to open file " + tmp + ": " + std::strerror(errno));
  try {
    writeAll(fd, head, tmp);
    writeAll(fd, body, tmp);
    writeAll(fd, tail, tmp);
    // Synced before the rename so the content is on disk before the new name appears.
    if (::fsync(fd) != 0)
      throw std::runtime_error("Failed to write " + tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  // A rename within the same directory replaces the old file in one step. On failure the temporary
  // file is removed and the old file stays as it was.
  if (::rename(tmp.c_str(), pathOf(name).c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("Failed to store " + pathOf(name) + ": " +
                             std::strerror(errno));
  }
}

} // namespace tilecrypt
