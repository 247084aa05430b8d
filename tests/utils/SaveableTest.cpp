/*
 * Tests Saveable and SaveableHeader: the byte layout of a header, round trips through streams and
 * files, the checks a reader makes on magic bytes, version, class-name length, class name and
 * context id, the global load-function registries, and refusals for objects attached to a Storage.
 * Headers are either written by the library or built by hand with headerBytes and magicAnd, so
 * malformed input can be fed to the reader. TestItem and StoredItem from SaveTestUtils supply the
 * bodies, and TestItem can be told to throw partway through saving. Failures are compared as
 * message text through errorOf, and some also as captured stderr.
 */
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hebase/FileStorage.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"
#include "utils/SaveTestUtils.h"

using namespace tilecrypt;
using savetest::bytesOf;
using savetest::StoredItem;
using savetest::TempDir;
using savetest::TestItem;
using ::testing::HasSubstr;
using Bytes = std::vector<unsigned char>;

namespace {

// Version bytes the reader accepts; magicAnd puts them after the magic bytes for hand-built
// headers.
const Bytes VERSION_BYTES = {0x01, 0x04, 0x05, 0x01};

// Writes raw magic and version bytes, then the class name and context id through the same
// BinIoUtils calls, so each field can be varied on its own.
std::string headerBytes(const Bytes& magicAndVersion,
                        const std::string& className,
                        int32_t contextId)
{
  std::ostringstream out;
  out.write(reinterpret_cast<const char*>(magicAndVersion.data()),
            magicAndVersion.size());
  BinIoUtils::writeString(out, className);
  BinIoUtils::writeInt32(out, contextId);
  return out.str();
}

// Prepends the four fixed leading bytes to the given version bytes.
Bytes magicAnd(const Bytes& version)
{
  Bytes res = {0x50, 0x52, 0x43, 0x54};
  res.insert(res.end(), version.begin(), version.end());
  return res;
}

// Returns the thrown message, or "<no error>" when nothing was thrown.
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

// Names are sorted so a listing compares the same whatever order the directory yields.
std::vector<std::string> listDir(const std::string& dir)
{
  std::vector<std::string> res;
  for (const auto& e : boost::filesystem::directory_iterator(dir))
    res.push_back(e.path().filename().string());
  std::sort(res.begin(), res.end());
  return res;
}

// Reads the whole file in binary mode so contents can be compared byte for byte.
std::string readFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

TEST(SaveableTest, HeaderGoldenBytes)
{
  std::ostringstream out;
  // The expected bytes fix the whole header layout, so any change in field order or width fails
  // here; reading them back must restore name, context id and version.
  SaveableHeader("CTile", 7).save(out);
  EXPECT_EQ(bytesOf(out.str()),
            Bytes({0x50, 0x52, 0x43, 0x54, 0x01, 0x04, 0x05, 0x01, 0x06, 0x00,
                   0x00, 0x00, 0x43, 0x54, 0x69, 0x6C, 0x65, 0x00, 0x07, 0x00,
                   0x00, 0x00}));

  std::istringstream in(out.str());
  SaveableHeader back(in);
  EXPECT_EQ(back.getClassName(), "CTile");
  EXPECT_EQ(back.getContextId(), 7);
  EXPECT_TRUE(back.getTilecryptVersion() == currentVersion);
}

TEST(SaveableTest, SaveAndLoadReturnByteCounts)
{
  TestItem item(TestItem::CLASS_NAME, 7);
  item.text = "hello";
  item.value = -42;
  std::stringstream s;
  // save returns the number of bytes it wrote, here the whole stream.
  std::streamoff written = item.save(s);
  EXPECT_EQ(written, static_cast<std::streamoff>(s.str().size()));
  EXPECT_EQ(s.str().substr(0, 8), std::string("PRCT\x01\x04\x05\x01", 8));

  TestItem back(TestItem::CLASS_NAME, 7);
  // load reports the same count, having consumed header and body.
  EXPECT_EQ(back.load(s), written);
  EXPECT_EQ(back.text, "hello");
  EXPECT_EQ(back.value, -42);
}

TEST(SaveableTest, MagicAndVersionReports)
{
  struct Case
  {
    std::string name;
    Bytes magicAndVersion;
    std::string thrown;
    std::string cerr;
  };
  std::vector<Case> cases = {
    {"bad magic",
     {0x61, 0x62, 0x63, 0x64, 0x01, 0x04, 0x05, 0x01},
     "Input file is corrupt, or not an Tilecrypt file.",
     "Input file is corrupt, or not an Tilecrypt file.\nFirst 4 bytes are "
     "64636261.\nTilecrypt files start with 54435250.\n"},
    {"older build",
     magicAnd({0x00, 0x04, 0x05, 0x01}),
     "Failed loading object from file: unsupported version.",
     "Failed loading object from file: unsupported version.\nInput file "
     "version: tilecrypt 1.5.4.0.\nCurrent version: tilecrypt 1.5.4.1.\n"},
    {"newer major",
     magicAnd({0x01, 0x04, 0x05, 0x02}),
     "Failed loading object from file: unsupported version.",
     "Failed loading object from file: unsupported version.\nInput file "
     "version: tilecrypt 2.5.4.1.\nCurrent version: tilecrypt 1.5.4.1.\n"},
  };
  // For each case the header reader prints a detailed report to stderr and then throws a shorter
  // message; both are checked, and c.name labels any failure.
  for (const Case& c : cases) {
    std::istringstream in(headerBytes(c.magicAndVersion, "CTile", 1));
    testing::internal::CaptureStderr();
    std::string thrown = errorOf([&] { SaveableHeader h(in); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.cerr) << c.name;
    EXPECT_EQ(thrown, c.thrown) << c.name;
  }
}

TEST(SaveableTest, ClassNameLengthBound)
{
  // A 99-character name is accepted; one more is rejected while reading, the stored size of 101
  // (characters plus one byte) exceeding the maximum of 100.
  std::istringstream ok(headerBytes(magicAnd(VERSION_BYTES), std::string(99, 'N'), 1));
  EXPECT_EQ(SaveableHeader(ok).getClassName(), std::string(99, 'N'));

  std::istringstream tooLong(
    headerBytes(magicAnd(VERSION_BYTES), std::string(100, 'N'), 1));
  EXPECT_THAT(errorOf([&] { SaveableHeader h(tooLong); }),
              HasSubstr("string of size 101 where the expected maximum at "
                        "current position is 100"));

  // Such a name is refused when saving, before anything is written.
  std::ostringstream out;
  // The writer applies the same bound and throws before writing any byte.
  EXPECT_ANY_THROW(SaveableHeader(std::string(100, 'N'), 1).save(out));
  EXPECT_TRUE(out.str().empty());
}

TEST(SaveableTest, HeaderChecksOfClassNameAndContext)
{
  // Saves a TestItem with the given class name and context id, giving a stream with a real header
  // and body.
  auto saved = [](const std::string& name, int ctx) {
    TestItem item(name, ctx);
    std::ostringstream out;
    item.save(out);
    return out.str();
  };

  std::istringstream otherContext(saved("CTile", 5));
  TestItem target("CTile", 6);
  testing::internal::CaptureStderr();
  // Context id 5 in the stream against 6 in the object throws, and the stderr report names both
  // ids.
  EXPECT_EQ(errorOf([&] { target.load(otherContext); }),
            "loading failed due to mismatching contexts.");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Loading failed due to mismatching contexts.\nThe input file belongs "
            "to context with id 5,\nwhile the context in memory has id 6.\n");

  // Plaintext tiles are exempt from the context check.
  std::istringstream plain(saved("PTile", 5));
  TestItem plainTarget("PTile", 6);
  // With class name "PTile" the same mismatch of ids is accepted.
  EXPECT_NO_THROW(plainTarget.load(plain));

  std::istringstream otherClass(saved("PTile", 6));
  testing::internal::CaptureStderr();
  // A "PTile" stream loaded into a "CTile" object fails the class-name check, and the report names
  // both names.
  EXPECT_EQ(errorOf([&] { target.load(otherClass); }),
            "loading failed due to a mismatching class name field");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Loading failed due to a mismatching class name field. Expecting: "
            "CTile. Received: PTile.");
}

TEST(SaveableTest, LoadByClassNameWithoutContext)
{
  TestItem item;
  item.text = "abc";
  item.value = 9;
  std::stringstream s;
  item.save(s);
  // loadWithoutContext reads the header and calls the load function registered for its class name,
  // which SaveTestUtils registers for TestItem, returning the object through a base pointer.
  std::shared_ptr<Saveable> loaded = Saveable::loadWithoutContext(s);
  auto typed = std::dynamic_pointer_cast<TestItem>(loaded);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->text, "abc");
  EXPECT_EQ(typed->value, 9);

  std::istringstream unknown(headerBytes(magicAnd(VERSION_BYTES), "NoSuchClass", -1));
  // An unregistered name fails, with the name appended directly to the message.
  EXPECT_EQ(errorOf([&] { Saveable::loadWithoutContext(unknown); }),
            "File contains unrecognized Saveable object (no context)NoSuchClass");
}

TEST(SaveableTest, RegistriesRefuseDuplicates)
{
  // The static registration in SaveTestUtils has already entered TestItem in the no-context map
  // once.
  EXPECT_EQ(Saveable::getRegisteredSaveableNoContextMap().count(
              TestItem::CLASS_NAME),
            1u);
  // A second registration under the same name throws instead of replacing the first.
  EXPECT_EQ(errorOf([] {
              Saveable::internalRegisterSaveableNoContext(
                TestItem::CLASS_NAME,
                [](const SaveableHeader&, std::istream&) {
                  return std::shared_ptr<Saveable>();
                });
            }),
            std::string("Duplicate load function of object ") +
              TestItem::CLASS_NAME);

  auto loader = [](const HeContext&, const SaveableHeader&, std::istream&) {
    return std::shared_ptr<Saveable>();
  };
  // The context-taking registry behaves the same way: a first registration returns true and a
  // repeat throws.
  EXPECT_TRUE(Saveable::internalRegisterSaveable("UtilsaveCtxItem", loader));
  EXPECT_EQ(Saveable::getRegisteredSaveableMap().count("UtilsaveCtxItem"), 1u);
  EXPECT_EQ(errorOf([&] {
              Saveable::internalRegisterSaveable("UtilsaveCtxItem", loader);
            }),
            "Duplicate load function of object UtilsaveCtxItem");
}

TEST(SaveableTest, MetadataLiesBetweenHeaderAndBody)
{
  StoredItem item;
  item.numParts = 2;
  item.body = 5;
  std::stringstream s;
  // StoredItem writes its metadata between header and body; after the header come the 8-byte part
  // count 2 and then the 4-byte body 5, each lowest byte first.
  item.save(s);
  std::string header = headerBytes(magicAnd(VERSION_BYTES), StoredItem::CLASS_NAME, 3);
  EXPECT_EQ(bytesOf(s.str()),
            bytesOf(header + std::string("\x02\0\0\0\0\0\0\0\x05\0\0\0", 12)));

  StoredItem back;
  // load reads the metadata back before the body, restoring both fields.
  back.load(s);
  EXPECT_EQ(back.numParts, 2u);
  EXPECT_EQ(back.body, 5);
}

TEST(SaveableTest, DefaultsOfTheBase)
{
  TestItem item;
  std::ostringstream out;
  // The base debugPrint only writes a placeholder for detailed verbosity.
  item.debugPrint("title", VERBOSITY_DETAILED, out);
  EXPECT_EQ(out.str(), "Object (detailed printing not implemented yet)");
  // By default an object does not allow storage, and the base metadata calls fail with
  // assert_error rather than doing nothing.
  EXPECT_FALSE(item.allowsStorage());
  EXPECT_THROW(item.saveMetadata(out), assert_error);
  std::istringstream in;
  EXPECT_THROW(item.loadMetadata(in), assert_error);
}

TEST(SaveableTest, FilesRoundTripAndFailedSaveKeepsOldFile)
{
  TempDir dir;
  const std::string file = dir / "item.bin";
  TestItem item;
  item.text = "first";
  item.value = 1;
  // saveToFile returns its byte count, equal to the size of the file it created.
  std::streamoff n = item.saveToFile(file);
  EXPECT_EQ(n, static_cast<std::streamoff>(boost::filesystem::file_size(file)));

  TestItem back;
  EXPECT_EQ(back.loadFromFile(file), n);
  EXPECT_EQ(back.text, "first");
  // A file can also be loaded by class name alone, without a prepared object.
  auto loaded = std::dynamic_pointer_cast<TestItem>(
    Saveable::loadFromFileWithoutContext(file));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->value, 1);

  // A save that fails half way leaves the previous file whole and no
  // temporary file behind.
  std::string before = readFile(file);
  item.text = "second";
  item.failAfterText = true;
  // The exception from saveImpl passes through saveToFile unchanged.
  EXPECT_EQ(errorOf([&] { item.saveToFile(file); }),
            "simulated failure while saving");
  // The file still holds its old bytes, and the directory holds no other entry.
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(listDir(dir.path), std::vector<std::string>({"item.bin"}));

  // Same for a save to a new file.
  EXPECT_ANY_THROW(item.saveToFile(dir / "new.bin"));
  // Nothing is left behind either when the target did not exist before.
  EXPECT_EQ(listDir(dir.path), std::vector<std::string>({"item.bin"}));

  // Opening failures, whether reading a file that is not there or writing into a directory that is
  // not there, share one message format naming the path.
  EXPECT_EQ(errorOf([&] { back.loadFromFile(dir / "missing.bin"); }),
            "Failed to open file " + (dir / "missing.bin"));
  EXPECT_EQ(errorOf([&] { item.saveToFile(dir / "no/such/dir.bin"); }),
            "Failed to open file " + (dir / "no/such/dir.bin"));

  // A file that ends inside the object fails with the stream's exception.
  std::ofstream(dir / "short.bin", std::ios::binary) << before.substr(0, before.size() - 2);
  // Cutting two bytes ends the file inside the body, and the read fails with
  // std::ios_base::failure.
  EXPECT_THROW(back.loadFromFile(dir / "short.bin"), std::ios_base::failure);
}

TEST(SaveableTest, SavingOverAFileKeepsItsLinkAndPermissions)
{
  namespace fs = boost::filesystem;
  TempDir dir;
  const std::string real = dir / "real.bin";
  const std::string link = dir / "link.bin";
  TestItem item;
  item.text = "first";
  item.saveToFile(real);
  // Restricts the file to owner read and write so the test can check those permissions survive the
  // next save.
  fs::permissions(real, fs::owner_read | fs::owner_write);
  fs::create_symlink(real, link);

  item.text = "second";
  // Saving through the link writes the file it points to: the link stays a link, the target keeps
  // its permissions, and loading the target gives the new text.
  item.saveToFile(link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::status(real).permissions(), fs::owner_read | fs::owner_write);
  TestItem back;
  back.loadFromFile(real);
  EXPECT_EQ(back.text, "second");

  // A file the caller may not write to is not replaced (root may write to
  // any file).
  if (geteuid() != 0) {
    // Once the file is read-only, saving to it fails at open with the same message as an absent
    // directory.
    fs::permissions(real, fs::owner_read);
    EXPECT_EQ(errorOf([&] { item.saveToFile(real); }),
              "Failed to open file " + real);
  }
}

TEST(SaveableTest, AttachedObjectIsNeitherSavedNorLoaded)
{
  TempDir dir;
  // The true flag has FileStorage create the directory "st".
  auto storage = std::make_shared<FileStorage>(dir / "st", true);
  StoredItem item;
  item.attachOutputStorage(storage);

  std::ostringstream out;
  // Once attached, the object refuses to be saved, before any byte is written.
  EXPECT_EQ(errorOf([&] { item.save(out); }),
            "Cannot save an object that is attached to a Storage object. Flush "
            "to storage instead.");
  EXPECT_TRUE(out.str().empty());
  EXPECT_ANY_THROW(item.saveToFile(dir / "x.bin"));
  // saveToFile fails as well and leaves no file besides the storage's own directory.
  EXPECT_FALSE(boost::filesystem::exists(dir / "x.bin"));
  EXPECT_EQ(listDir(dir.path), std::vector<std::string>({"st"}));

  std::istringstream in;
  // Loading into an attached object is refused too.
  EXPECT_EQ(errorOf([&] { item.load(in); }),
            "Cannot load an object that is attached to a Storage object. "
            "Loading will be done automatically.");
}
