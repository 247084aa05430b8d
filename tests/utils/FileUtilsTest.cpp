/*
 * Tests the FileUtils directory, name, stream and size helpers, plus the removal guards shared
 * with FileStorage, inside a TempDir. The fixture saves the working directory, HOME and
 * TILECRYPT_TEMP_DIR. It then points HOME at dir/home/user, the temp directory at dir/tmp and the
 * working directory at dir/work/sub. This lets the guards for home and working directory be tried
 * on paths the test owns. TearDown restores all three, unsetting a variable that was absent
 * before.
 */
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hebase/FileStorage.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/Assert.h"
#include "utils/SaveTestUtils.h"

using namespace tilecrypt;
using savetest::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = boost::filesystem;

namespace {

template <typename F>
std::string errorOf(F f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

void touch(const std::string& path, size_t size = 1)
{
  // Creates or truncates the file and writes size bytes of 'x'.
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

/// Runs the test in a fresh temporary directory with HOME and the temporary
/// directory pointing inside it, and restores the process state afterwards.
class FileUtilsTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    oldCwd = fs::current_path();
    const char* home = std::getenv("HOME");
    hadHome = home != nullptr;
    if (hadHome)
      oldHome = home;
    const char* temp = std::getenv("TILECRYPT_TEMP_DIR");
    hadTemp = temp != nullptr;
    if (hadTemp)
      oldTemp = temp;
    fs::create_directories(dir / "home/user");
    // The third argument 1 makes setenv overwrite any existing value.
    setenv("HOME", (dir / "home/user").c_str(), 1);
    setenv("TILECRYPT_TEMP_DIR", (dir / "tmp").c_str(), 1);
    fs::create_directories(dir / "work/sub");
    fs::current_path(dir / "work/sub");
  }

  void TearDown() override
  {
    // The working directory is restored first, so the process no longer sits inside dir when the
    // test ends.
    fs::current_path(oldCwd);
    if (hadHome)
      setenv("HOME", oldHome.c_str(), 1);
    else
      unsetenv("HOME");
    if (hadTemp)
      setenv("TILECRYPT_TEMP_DIR", oldTemp.c_str(), 1);
    else
      unsetenv("TILECRYPT_TEMP_DIR");
  }

  TempDir dir;
  fs::path oldCwd;
  std::string oldHome, oldTemp;
  bool hadHome = false, hadTemp = false;
};

} // namespace

TEST_F(FileUtilsTest, CreateAndCleanDirectories)
{
  EXPECT_EQ(errorOf([] { FileUtils::removeDir("ab"); }),
            "dirName must contain at least 3 characters");
  // A missing directory is not an error for removeDir.
  EXPECT_NO_THROW(FileUtils::removeDir(dir / "missing"));

  // The length check applies to the last path component: "/ab" counts 2 characters and "../x"
  // counts 1.
  EXPECT_EQ(errorOf([] { FileUtils::createCleanDir("/ab"); }),
            "Cannot create a clean directory /ab with 2 characters, name must "
            "contain at least 3 characters");
  EXPECT_THAT(errorOf([] { FileUtils::createCleanDir("../x"); }),
              HasSubstr("with 1 characters"));

  // Relative name without a slash, in the working directory.
  FileUtils::createCleanDir("abc");
  touch("abc/f");
  fs::create_directory("abc/inner");
  touch("abc/inner/g");
  // Recreating an existing directory empties it, nested content included.
  FileUtils::createCleanDir("abc");
  EXPECT_TRUE(fs::is_directory("abc"));
  EXPECT_TRUE(fs::is_empty("abc"));

  FileUtils::createDir(dir / "one");
  // createDir accepts an existing directory but does not create missing parents.
  EXPECT_NO_THROW(FileUtils::createDir(dir / "one"));
  EXPECT_ANY_THROW(FileUtils::createDir(dir / "no/parent"));

  FileUtils::removeDir(dir / "one");
  EXPECT_FALSE(fs::exists(dir / "one"));

  std::string unique = FileUtils::createUniqueTempDir();
  EXPECT_THAT(unique, StartsWith(dir / "tmp/tilecrypt_"));
  EXPECT_TRUE(fs::is_directory(unique));
  // The unique directory is made under TILECRYPT_TEMP_DIR with exactly owner_all, i.e. read, write
  // and execute for the owner and nothing for anyone else.
  EXPECT_EQ(fs::status(unique).permissions(), fs::owner_all);
}

TEST_F(FileUtilsTest, RemovalGuards)
{
  fs::create_directory(dir / "target");
  touch(dir / "target/keep");
  touch(dir / "file.txt");
  fs::create_directory_symlink(dir / "target", dir / "link");

  struct Case
  {
    std::string path;
    std::string reason;
  };
  // Refused cases: a regular file, a symlink to a directory, the working directory or an ancestor
  // however spelled (./., ../sub and ../../work resolve from dir/work/sub), and home or an
  // ancestor.
  std::vector<Case> cases = {
    {dir / "file.txt", "it is not a directory"},
    {dir / "link", "it is not a directory"},
    {dir / "work/sub", "the current working directory or one of its ancestors"},
    {"./.", "the current working directory or one of its ancestors"},
    {"../sub", "the current working directory or one of its ancestors"},
    {dir / "work", "the current working directory or one of its ancestors"},
    {"../../work", "the current working directory or one of its ancestors"},
    {dir.path, "the current working directory or one of its ancestors"},
    {dir / "home/user", "the home directory or one of its ancestors"},
    {dir / "home", "the home directory or one of its ancestors"},
  };
  for (const Case& c : cases) {
    std::string msg = errorOf([&] { FileUtils::removeDir(c.path); });
    EXPECT_THAT(msg, StartsWith("Refusing to remove " + c.path + ": ")) << c.path;
    EXPECT_THAT(msg, HasSubstr(c.reason)) << c.path;
    // createCleanDir must refuse the same paths, since cleaning would delete their contents.
    EXPECT_ANY_THROW(FileUtils::createCleanDir(c.path)) << c.path;
  }
  // FileStorage with true as second argument refuses a working-directory ancestor and a regular
  // file.
  EXPECT_ANY_THROW(FileStorage(dir / "work", true));
  EXPECT_ANY_THROW(FileStorage(dir / "file.txt", true));

  // Nothing was touched.
  EXPECT_TRUE(fs::exists(dir / "target/keep"));
  EXPECT_TRUE(fs::exists(dir / "file.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_directory(dir / "work/sub"));
  EXPECT_TRUE(fs::is_directory(dir / "home/user"));
}

TEST_F(FileUtilsTest, NamesAndExtensions)
{
  struct Case
  {
    std::string name;
    std::string ext;
  };
  // The extension is the last dot and what follows it in the final component; a dot in a directory
  // name does not count.
  for (const Case& c : std::vector<Case>{{"/a/b/model.json", ".json"},
                                         {"x.tar.gz", ".gz"},
                                         {"noext", ""},
                                         {"dir.d/file", ""}})
    EXPECT_EQ(FileUtils::extractExtension(c.name), c.ext) << c.name;

  EXPECT_TRUE(FileUtils::pathHasSeparators("a/b"));
  EXPECT_TRUE(FileUtils::pathHasSeparators("a\\b"));
  EXPECT_FALSE(FileUtils::pathHasSeparators("batch-0"));

  EXPECT_TRUE(FileUtils::fileExists(dir.path));
  EXPECT_FALSE(FileUtils::fileExists(dir / "nothing"));

  // An empty set of valid extensions accepts any name, and a name without a dot yields an empty
  // extension.
  EXPECT_EQ(FileUtils::extractFileExtensions({"a.csv", "b"}, {}),
            std::vector<std::string>({".csv", ""}));
  try {
    FileUtils::extractFileExtensions({"a.csv", "b"}, {".csv"});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "The provided file named b has a name with invalid file "
              "extension. The valid extensions are: [.csv].");
  }
}

TEST_F(FileUtilsTest, SortByExtension)
{
  std::set<std::string> valid = {ONNX_EXTENSION, H5_EXTENSION, CSV_EXTENSION,
                                 JSON_EXTENSION};
  std::vector<std::shared_ptr<std::istream>> streams;
  for (int i = 0; i < 4; ++i)
    streams.push_back(std::make_shared<std::istringstream>("s" + std::to_string(i + 1)));
  auto original = streams;
  std::vector<std::string> names = {"w.json", "m.onnx", "d.csv", "x.json"};
  // Names end up grouped by extension (d.csv, then both .json names, then .onnx), and the streams
  // are permuted in step: d.csv came from position 2, so original[2] moves first.
  FileUtils::sortByExtension(streams, names, valid);
  EXPECT_EQ(names, std::vector<std::string>({"d.csv", "w.json", "x.json", "m.onnx"}));
  EXPECT_EQ(streams, decltype(streams)({original[2], original[0], original[3],
                                       original[1]}));

  std::vector<std::shared_ptr<std::istream>> none;
  names = {"b.h5", "a.csv"};
  // An empty stream list is allowed, and only the names are sorted.
  FileUtils::sortByExtension(none, names, valid);
  EXPECT_EQ(names, std::vector<std::string>({"a.csv", "b.h5"}));
  EXPECT_TRUE(none.empty());

  // A refused extension leaves both lists unchanged.
  names = {"b.h5", "a.txt"};
  // .txt is not in the valid set; the check runs before any reordering.
  EXPECT_THROW(FileUtils::sortByExtension(none, names, valid),
               std::invalid_argument);
  EXPECT_EQ(names, std::vector<std::string>({"b.h5", "a.txt"}));

  std::vector<std::shared_ptr<std::istream>> two(original.begin(),
                                                 original.begin() + 2);
  names = {"a.csv", "b.csv", "c.csv"};
  // A stream count that differs from the name count fails an assertion whose message quotes the
  // condition.
  EXPECT_THAT(errorOf([&] { FileUtils::sortByExtension(two, names, valid); }),
              HasSubstr("files.size() == streams.size() || streams.empty()"));

  // Rewinding puts every stream back at its start.
  std::string word;
  *original[0] >> word;
  // The first read reaches the end of "s1" and sets eofbit, so rewinding must also leave the
  // stream readable again.
  FileUtils::rewindStreams(original);
  *original[0] >> word;
  EXPECT_EQ(word, "s1");
}

TEST_F(FileUtilsTest, StreamsAndFileSizes)
{
  EXPECT_EQ(errorOf([&] {
              // A failed open throws with the path in the message.
              FileUtils::openIfstream(dir / "missing", std::ios::binary,
                                      std::ios::failbit | std::ios::badbit);
            }),
            "Failed to open file " + (dir / "missing"));
  EXPECT_EQ(errorOf([&] {
              FileUtils::openOfstream(dir / "no/dir/f", std::ios::binary,
                                      std::ios::badbit);
            }),
            "Failed to open file " + (dir / "no/dir/f"));

  touch(dir / "two", 2);
  // The mask stays on the returned stream, so reading 3 bytes from a 2-byte file throws
  // std::ios_base::failure.
  std::ifstream in = FileUtils::openIfstream(dir / "two", std::ios::binary,
                                             std::ios::failbit | std::ios::badbit);
  char buf[3];
  EXPECT_THROW(in.read(buf, 3), std::ios_base::failure);

  struct Case
  {
    size_t size;
    std::string label;
    std::string printed;
  };
  // Sizes print with two decimals and a unit: 1024 bytes is 1.00 KB, 1536 is 1.50 KB and 2^20 is
  // 1.00 MB, while 1023 gets a blank unit. A nonempty label replaces the path.
  std::vector<Case> cases = {
    {1024, "", "Size of " + (dir / "f") + ": 1.00 KB\n"},
    {1023, "weights", "Size of weights: 1023.00 \n"},
    {1536, "", "Size of " + (dir / "f") + ": 1.50 KB\n"},
    {size_t(1) << 20, "w", "Size of w: 1.00 MB\n"},
  };
  for (const Case& c : cases) {
    fs::remove(dir / "f");
    touch(dir / "f", c.size);
    testing::internal::CaptureStdout();
    int64_t size = FileUtils::reportFileSize(dir / "f", c.label);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(size, static_cast<int64_t>(c.size));
  }
}
