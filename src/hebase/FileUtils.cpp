/*
 * Wraps Boost.Filesystem and POSIX calls for directory and file handling. Directory removal,
 * direct or through createCleanDir, passes guards that canonicalize the target and compare it,
 * component by component, with the file-system root, the working directory and the home
 * directories. Temporary directories and atomically written files both rely on exclusive creation
 * and retry when a name is already taken. The stream helpers set exception masks only after a
 * successful open, and sortByExtension uses extractFileExtensions to validate names and order them
 * together with their streams.
 */
#include "hebase/FileUtils.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <boost/filesystem.hpp>

#include "hebase/utils/Assert.h"
#include "hebase/utils/Directories.h"
#include "hebase/utils/PrintUtils.h"

namespace fs = boost::filesystem;

namespace tilecrypt {

const std::string ONNX_EXTENSION = ".onnx";
const std::string H5_EXTENSION = ".h5";
const std::string CSV_EXTENSION = ".csv";
const std::string JSON_EXTENSION = ".json";

namespace {

// Whether the canonical path a is b or one of b's ancestors.
bool isSameOrAncestor(const fs::path& a, const fs::path& b)
{
  // Walks a's components and requires each to match b's at the same position; b may have more.
  // /home is an ancestor of /home/u/x, but /ho is not one of /home, and /home/u2 is not one of
  // /home/u.
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end(); ++ia, ++ib) {
    if (ib == b.end() || *ia != *ib)
      return false;
  }
  return true;
}

bool canonicalOf(const std::string& p, fs::path& res)
{
  // Empty strings and paths that cannot be canonicalized, including ones that do not exist, give
  // false instead of throwing.
  if (p.empty())
    return false;
  boost::system::error_code ec;
  res = fs::canonical(p, ec);
  return !ec;
}

std::vector<fs::path> homeDirectories()
{
  std::vector<fs::path> res;
  fs::path p;
  const char* home = std::getenv("HOME");
  // Both the HOME variable and the password-database entry of the real user are collected, so a
  // home directory reached either way is protected; the same directory may appear twice.
  if (home != nullptr && canonicalOf(home, p))
    res.push_back(p);
  struct passwd pwd;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pwd, buf.data(), buf.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr &&
      canonicalOf(result->pw_dir, p))
    res.push_back(p);
  return res;
}

// Refuses to delete a path that the library could not have created as a
// working directory: anything but a real directory, the file-system root,
// the home directory, and the current working directory or its ancestors.
void assertSafeToRemove(const std::string& dirName)
{
  const std::string prefix = "Refusing to remove " + dirName + ": ";
  // symlink_status does not follow links, so a symbolic link, even one pointing to a directory, is
  // refused as not a directory.
  fs::file_status st = fs::symlink_status(dirName);
  if (st.type() != fs::directory_file)
    throw std::runtime_error(prefix + "it is not a directory");
  // The checks below compare the resolved path, so a name that leads through links or dots to a
  // protected directory is still caught.
  fs::path target = fs::canonical(dirName);
  if (target == target.root_path())
    throw std::runtime_error(prefix + "it is the file-system root");
  fs::path cwd = fs::canonical(fs::current_path());
  if (isSameOrAncestor(target, cwd))
    throw std::runtime_error(
      prefix + "it is the current working directory or one of its ancestors");
  for (const fs::path& home : homeDirectories())
    if (isSameOrAncestor(target, home))
      throw std::runtime_error(
        prefix + "it is the home directory or one of its ancestors");
}

} // namespace

void FileUtils::createDir(const std::string& dirName)
{
  fs::create_directory(dirName);
}

void FileUtils::removeDir(const std::string& dirName)
{
  // Names under 3 characters, such as "/", "." or "~/", are refused before the file system is
  // touched.
  if (dirName.size() < 3)
    throw std::runtime_error("dirName must contain at least 3 characters");
  boost::system::error_code ec;
  // A path that does not exist, or whose existence cannot be checked, makes the call return
  // without doing anything.
  if (!fs::exists(dirName, ec))
    return;
  assertSafeToRemove(dirName);
  fs::remove_all(dirName);
}

void FileUtils::createCleanDir(const std::string& dirName)
{
  // Only characters after the first slash count. "tmp/xyz" gives 3 and passes, while "a/bc" and
  // "/ab" give 2 and throw. With no slash, the whole name counts.
  size_t slash = dirName.find('/');
  size_t n = slash == std::string::npos ? dirName.size()
                                        : dirName.size() - slash - 1;
  if (n <= 2)
    throw std::runtime_error("Cannot create a clean directory " + dirName +
                             " with " + std::to_string(n) +
                             " characters, name must contain at least 3 "
                             "characters");
  removeDir(dirName);
  fs::create_directory(dirName);
}

std::string FileUtils::createUniqueTempDir()
{
  // The directory is private to its creator: made with owner-only access,
  // and a name that already exists (another caller's, or planted) is never
  // reused; a fresh name is drawn instead.
  const int maxAttempts = 100;
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    std::string dir = getUniqueTempDir();
    fs::path parent = fs::path(dir).parent_path();
    if (!parent.empty())
      fs::create_directories(parent);
    // mkdir creates the directory and fails on an existing name in one step, so a directory that
    // already exists is never taken over; 0700 is further narrowed by the umask.
    if (::mkdir(dir.c_str(), 0700) == 0)
      return dir;
    // Only a name clash retries with a fresh name. Any other error throws at once with errno, and
    // 100 clashes in a row end in the runtime_error below.
    if (errno != EEXIST)
      throw fs::filesystem_error(
        "Cannot create temporary directory",
        fs::path(dir),
        boost::system::error_code(errno, boost::system::system_category()));
  }
  throw std::runtime_error("Cannot create a unique temporary directory under " +
                           getBaseTempDir());
}

bool FileUtils::fileExists(const std::string& path)
{
  boost::system::error_code ec;
  // With an error_code, a missing path yields file_not_found; any other result, including a failed
  // query, counts as existing.
  return fs::status(path, ec).type() != fs::file_not_found;
}

std::string FileUtils::extractExtension(const std::string& fileName)
{
  return fs::path(fileName).extension().string();
}

bool FileUtils::pathHasSeparators(const std::string& s)
{
  return s.find('/') != std::string::npos || s.find('\\') != std::string::npos;
}

void FileUtils::rewindStreams(
  const std::vector<std::shared_ptr<std::istream>>& streams)
{
  for (const auto& s : streams)
    s->seekg(0, std::ios_base::beg);
}

std::ifstream FileUtils::openIfstream(const std::string& fileName,
                                      std::ios_base::openmode mode,
                                      std::ios_base::iostate exceptionMask)
{
  std::ifstream in(fileName, mode | std::ios_base::in);
  if (in.fail())
    throw std::runtime_error("Failed to open file " + fileName);
  // The mask is applied after the fail check, so a failed open always gives this runtime_error
  // rather than a stream exception.
  in.exceptions(exceptionMask);
  return in;
}

std::ofstream FileUtils::openOfstream(const std::string& fileName,
                                      std::ios_base::openmode mode,
                                      std::ios_base::iostate exceptionMask)
{
  std::ofstream out(fileName, mode | std::ios_base::out);
  if (out.fail())
    throw std::runtime_error("Failed to open file " + fileName);
  out.exceptions(exceptionMask);
  return out;
}

int64_t FileUtils::reportFileSize(const std::string& fileName,
                                  const std::string& label)
{
  // Opening with ate puts the read position at the end, so tellg returns the file size in bytes.
  std::ifstream in =
    openIfstream(fileName,
                 std::ios_base::binary | std::ios_base::ate,
                 std::ios_base::failbit | std::ios_base::badbit);
  int64_t size = static_cast<int64_t>(in.tellg());
  double divisor = 1;
  std::string unit;
  // Binary units: 1536 bytes prints 1.50 KB and 3145728 prints 3.00 MB. Below 1024 bytes, the
  // value prints with two decimals and an empty unit.
  if (size >= (int64_t(1) << 30)) {
    divisor = double(int64_t(1) << 30);
    unit = "GB";
  } else if (size >= (int64_t(1) << 20)) {
    divisor = double(int64_t(1) << 20);
    unit = "MB";
  } else if (size >= 1024) {
    divisor = 1024;
    unit = "KB";
  }
  float value = static_cast<float>(static_cast<double>(size) / divisor);
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << value;
  std::cout << "Size of " << (label.empty() ? fileName : label) << ": "
            << text.str() << " " << unit << std::endl;
  return size;
}

std::vector<std::string> FileUtils::extractFileExtensions(
  const std::vector<std::string>& fileNames,
  const std::set<std::string>& validExtensions)
{
  std::vector<std::string> res;
  res.reserve(fileNames.size());
  for (const std::string& name : fileNames) {
    std::string ext = extractExtension(name);
    // An empty validExtensions set accepts every extension, including the empty one of a name
    // without a dot.
    if (!validExtensions.empty() && validExtensions.count(ext) == 0)
      throw std::invalid_argument(
        "The provided file named " + name +
        " has a name with invalid file extension. The valid extensions are: " +
        PrintUtils::containerToString(validExtensions, false) + ".");
    res.push_back(ext);
  }
  return res;
}

void FileUtils::sortByExtension(
  std::vector<std::shared_ptr<std::istream>>& streams,
  std::vector<std::string>& fileNames,
  const std::set<std::string>& validExtensions)
{
  std::vector<std::string>& files = fileNames;
  // streams may be empty, in which case only the names are reordered; otherwise there must be one
  // stream for each name.
  always_assert(files.size() == streams.size() || streams.empty());
  // With zero or one name, nothing is validated, not even the extension.
  if (files.size() <= 1)
    return;
  std::vector<std::string> exts = extractFileExtensions(files, validExtensions);

  using Entry =
    std::tuple<std::string, size_t, std::string, std::shared_ptr<std::istream>>;
  std::vector<Entry> entries;
  entries.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    entries.emplace_back(
      exts[i], i, files[i], streams.empty() ? nullptr : streams[i]);
  // Sorting by extension, then by original index, makes the std::sort result stable. {"b.h5",
  // "a.csv", "c.h5"} becomes {"a.csv", "b.h5", "c.h5"}, since ".csv" < ".h5" and b came before c.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (std::get<0>(a) != std::get<0>(b))
      return std::get<0>(a) < std::get<0>(b);
    return std::get<1>(a) < std::get<1>(b);
  });
  // Each entry carries its name and its stream, so both vectors are rewritten in the same new
  // order.
  for (size_t i = 0; i < entries.size(); ++i) {
    files[i] = std::get<2>(entries[i]);
    if (!streams.empty())
      streams[i] = std::get<3>(entries[i]);
  }
}

std::streamoff FileUtils::writeFileAtomically(
  const std::string& fileName,
  unsigned int permissions,
  const std::function<std::streamoff(std::ostream&)>& writer)
{
  std::string tmpName;
  int fd = -1;
  std::random_device rd;
  // The temporary name adds the process id and a random number to fileName. O_EXCL refuses an
  // existing file, so a clash retries up to 16 times, while any other error stops the loop at
  // once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmpName = fileName + ".tmp" + std::to_string(::getpid()) + "_" +
              std::to_string(rd());
    fd = ::open(tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                static_cast<mode_t>(permissions));
    if (fd < 0 && errno != EEXIST)
      break;
  }
  if (fd < 0)
    throw std::runtime_error("Failed to open file " + fileName);
  ::close(fd);

  try {
    std::ofstream out;
    // Exceptions are on before open, so a failure to open or write jumps to the catch block.
    out.exceptions(std::ios::failbit | std::ios::badbit);
    out.open(tmpName, std::ios::out | std::ios::binary | std::ios::trunc);
    std::streamoff res = writer(out);
    out.close();
    // On POSIX, rename replaces an existing fileName in one step, so readers see either the old
    // file or the complete new one.
    if (std::rename(tmpName.c_str(), fileName.c_str()) != 0)
      throw std::runtime_error("Failed to write file " + fileName);
    return res;
  } catch (...) {
    // Any failure, including exceptions from writer and a failed rename, removes the temporary
    // file and rethrows the original exception.
    std::remove(tmpName.c_str());
    throw;
  }
}

} // namespace tilecrypt
