/*
 * Tests the Storage layer: FileStorage's directory and buffer-file rules, Buffer's modes and
 * single close, saving a whole object into a named buffer, and attaching a storage-capable
 * Saveable for output or input. MemoryStorage is an in-memory Storage that keeps the text of each
 * write buffer once it is closed and counts closes, so tests can inspect header and metadata
 * buffers without files. For attached objects the order matters: attaching for output writes the
 * header, flushToStorage writes the metadata, and attaching for input reads both back.
 */
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hebase/FileStorage.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/Saveable.h"
#include "utils/SaveTestUtils.h"

using namespace tilecrypt;
using savetest::StoredItem;
using savetest::TempDir;
using savetest::TestItem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Runs f and returns the thrown message, or "<no error>" when nothing was thrown.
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

/// Keeps buffers in memory and counts the closes it is told of.
class MemoryStorage : public Storage
{
public:
  // at() throws std::out_of_range for a name never written.
  Buffer openForRead(const std::string& name) override
  {
    return Buffer(*this, name,
                  std::shared_ptr<std::istream>(
                    std::make_shared<std::istringstream>(buffers.at(name))));
  }
  // Each write buffer gets a fresh string stream; its text is kept only once the buffer reports
  // its close.
  Buffer openForWrite(const std::string& name) override
  {
    return Buffer(*this, name,
                  std::shared_ptr<std::ostream>(
                    std::make_shared<std::ostringstream>()));
  }
  // Called on each buffer close; every close is counted, but text is copied only for write
  // buffers, whose stream openForWrite made an ostringstream.
  void onBufferClose(Buffer& buffer) override
  {
    ++closes;
    if (buffer.getMode() == Buffer::OPEN_OUT)
      buffers[buffer.getName()] =
        dynamic_cast<std::ostringstream&>(*buffer.getOutStream()).str();
  }

  // Text of each closed write buffer by name; writing a name again overwrites it.
  std::map<std::string, std::string> buffers;
  int closes = 0;
};

} // namespace

TEST(StorageTest, FileStorageRootDirectory)
{
  TempDir dir;
  boost::filesystem::create_directory(dir / "st");
  std::ofstream(dir / "st/old") << "x";
  // With create set, an existing directory is emptied, so the stale file "old" is gone.
  FileStorage st(dir / "st", true);
  EXPECT_TRUE(boost::filesystem::is_empty(dir / "st"));

  // Without create, an existing directory is opened as it is, while a path that does not exist is
  // rejected with invalid_argument.
  EXPECT_NO_THROW(FileStorage(dir / "st", false));
  try {
    FileStorage missing(dir / "missing", false);
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open FileStorage with path " + (dir / "missing") +
                ": path doesn't exist. Create it or turn on the 'create' flag.");
  }
}

TEST(StorageTest, FileStorageBuffers)
{
  TempDir dir;
  FileStorage st(dir / "st", true);

  // Names with either kind of separator are rejected, because each buffer is a file directly
  // inside the storage directory.
  for (std::string bad : {"a/b", "a\\b"}) {
    try {
      st.openForWrite(bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "Illegal buffer name: " + bad +
                  ": FileStorage currently doesn't support buffer names with "
                  "path seperators, slashes or backslashes.");
    }
  }

  {
    // The buffer is closed by its destructor at the end of the block, after which the file exists.
    Buffer out = st.openForWrite("batch-0");
    EXPECT_EQ(out.getMode(), Buffer::OPEN_OUT);
    out.out() << "payload";
  }
  EXPECT_TRUE(boost::filesystem::exists(dir / "st/batch-0"));
  {
    Buffer in = st.openForRead("batch-0");
    std::string text;
    in.in() >> text;
    EXPECT_EQ(text, "payload");
    // A read buffer asserts on out(), and the assertion text names the failed condition.
    EXPECT_THROW(in.out(), assert_error);
    EXPECT_THAT(errorOf([&] { in.out(); }), HasSubstr("mode == OPEN_OUT"));
  }

  try {
    // A buffer name can be written only once in a FileStorage.
    st.openForWrite("batch-0");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "FileStorage at path " + (dir / "st/batch-0") +
                " trying to write to file batch-0 but file already exists.");
  }
  try {
    // Reading a name never written fails with runtime_error, not invalid_argument.
    st.openForRead("never");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "FileStorage at path " + (dir / "st/never") +
                " failed to open file never for reading.");
  }

  // A buffer file that ends early fails with the stream's exception.
  Buffer in = st.openForRead("batch-0");
  char buf[100];
  // The file holds only "payload", so reading 100 bytes hits its end and throws
  // std::ios_base::failure.
  EXPECT_THROW(in.in().read(buf, 100), std::ios_base::failure);
}

TEST(StorageTest, BufferClosesOnce)
{
  MemoryStorage st;
  {
    Buffer b = st.openForWrite("x");
    // A write buffer refuses in() with an assertion naming OPEN_IN.
    EXPECT_THAT(errorOf([&] { b.in(); }), HasSubstr("mode == OPEN_IN"));
    b.out() << "abc";
    // The second close does nothing: the mode is already CLOSED, and neither it nor the destructor
    // reports another close.
    b.close();
    b.close();
    EXPECT_EQ(b.getMode(), Buffer::CLOSED);
  }
  EXPECT_EQ(st.closes, 1);
  EXPECT_EQ(st.buffers.at("x"), "abc");
  {
    // A read buffer also reports its close when destroyed without an explicit close, bringing the
    // count to 2.
    Buffer b = st.openForRead("x");
  }
  EXPECT_EQ(st.closes, 2);
}

TEST(StorageTest, SaveIntoNamedBuffer)
{
  TempDir dir;
  FileStorage st(dir / "st", true);
  TestItem item;
  item.text = "in storage";
  // save writes the complete object, header included, into a buffer file that the file loader can
  // read by class name.
  st.save(item, "item");
  auto loaded = std::dynamic_pointer_cast<TestItem>(
    Saveable::loadFromFileWithoutContext(dir / "st/item"));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->text, "in storage");

  // An attached object is refused before its buffer is created.
  StoredItem attached;
  attached.attachOutputStorage(std::make_shared<MemoryStorage>());
  // The refusal comes before the buffer is opened, so no file is created.
  EXPECT_EQ(errorOf([&] { st.save(attached, "attached"); }),
            "Cannot save an object that is attached to a Storage object. "
            "Flush to storage instead.");
  EXPECT_FALSE(boost::filesystem::exists(dir / "st/attached"));
}

TEST(StorageTest, AttachOutputThenInput)
{
  auto st = std::make_shared<MemoryStorage>();
  StoredItem item(4);
  EXPECT_FALSE(item.isOutputStorageAttached());
  // Attaching for output writes the "header" buffer at once but no "metadata" yet.
  item.attachOutputStorage(st);
  EXPECT_TRUE(item.isOutputStorageAttached());
  EXPECT_FALSE(item.isInputStorageAttached());
  EXPECT_EQ(item.getOutputStorage(), st);
  // getInputStorage asserts when no input storage is attached.
  EXPECT_THAT(errorOf([&] { item.getInputStorage(); }),
              HasSubstr("isInputStorageAttached()"));
  EXPECT_EQ(st->buffers.count("metadata"), 0u);

  std::istringstream header(st->buffers.at("header"));
  SaveableHeader h(header);
  EXPECT_EQ(h.getClassName(), StoredItem::CLASS_NAME);
  EXPECT_EQ(h.getContextId(), 4);

  item.numParts = 7;
  // flushToStorage writes the metadata buffer, here the 8-byte part count.
  item.flushToStorage();
  EXPECT_EQ(st->buffers.at("metadata").size(), 8u);

  StoredItem reader(4);
  // Attaching for input reads the header and metadata back, restoring numParts as 7.
  reader.attachInputStorage(st);
  EXPECT_TRUE(reader.isInputStorageAttached());
  EXPECT_EQ(reader.getInputStorage(), st);
  EXPECT_EQ(reader.numParts, 7u);
  // An object attached for input cannot flush; only output attachment allows it.
  EXPECT_EQ(errorOf([&] { reader.flushToStorage(); }),
            "This object is not attached to a Storage object, cannot flush. "
            "Save the object instead.");
  // A second attach of either kind is refused, with slightly different messages.
  EXPECT_EQ(errorOf([&] { reader.attachInputStorage(st); }),
            "This object is already attached to a storage");
  EXPECT_EQ(errorOf([&] { item.attachOutputStorage(st); }),
            "This object is already attached to a Storage object");
}

TEST(StorageTest, AttachRefusals)
{
  auto st = std::make_shared<MemoryStorage>();
  TestItem plain;
  // TestItem keeps the base allowsStorage, so both attaches are refused before anything reaches
  // the storage.
  EXPECT_EQ(errorOf([&] { plain.attachOutputStorage(st); }),
            "This object type doesn't support Storage");
  EXPECT_EQ(errorOf([&] { plain.attachInputStorage(st); }),
            "This object type doesn't support Storage");
  EXPECT_TRUE(st->buffers.empty());

  const std::string populatedMsg =
    "This object is already fully or partially populated, can only attach a "
    "storage to a completely empty object";
  StoredItem marked;
  marked.markPopulated();
  // An object marked populated, or one already filled by load, cannot take a storage.
  EXPECT_EQ(errorOf([&] { marked.attachOutputStorage(st); }), populatedMsg);

  StoredItem source;
  std::stringstream s;
  source.save(s);
  StoredItem loaded;
  loaded.load(s);
  EXPECT_EQ(errorOf([&] { loaded.attachInputStorage(st); }), populatedMsg);

  // A header of another class fails the class-name check, and the object
  // stays unattached.
  auto other = std::make_shared<MemoryStorage>();
  std::ostringstream header;
  SaveableHeader("SomethingElse", 3).save(header);
  other->buffers["header"] = header.str();
  StoredItem target;
  testing::internal::CaptureStderr();
  // The class-name check fails before the attachment is recorded, so neither kind holds
  // afterwards.
  EXPECT_EQ(errorOf([&] { target.attachInputStorage(other); }),
            "loading failed due to a mismatching class name field");
  // Ends the capture started above; the report itself is not checked.
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(target.isInputStorageAttached());
  EXPECT_FALSE(target.isOutputStorageAttached());
}

TEST(StorageTest, FlushTwiceToFileStorageFails)
{
  TempDir dir;
  auto st = std::make_shared<FileStorage>(dir / "st", true);
  StoredItem item;
  item.attachOutputStorage(st);
  // The first flush writes both buffers; a second one throws std::invalid_argument, the same type
  // FileStorage raises when a buffer name already exists.
  item.flushToStorage();
  EXPECT_TRUE(boost::filesystem::exists(dir / "st/header"));
  EXPECT_TRUE(boost::filesystem::exists(dir / "st/metadata"));
  EXPECT_THROW(item.flushToStorage(), std::invalid_argument);
}
