#ifndef TESTS_UTILS_SAVETESTUTILS_H
#define TESTS_UTILS_SAVETESTUTILS_H

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Saveable.h"

namespace savetest {

/// A fresh directory under the system's temporary directory, removed with its
/// content when the object goes.
class TempDir
{
public:
  TempDir()
  {
    std::string templ =
      (boost::filesystem::temp_directory_path() / "tcsave_XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    path = boost::filesystem::canonical(buf.data()).string();
  }
  ~TempDir()
  {
    boost::system::error_code ec;
    boost::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const
  {
    return path + "/" + name;
  }

  std::string path;
};

/// The bytes of a string as a vector, for byte-exact comparisons.
inline std::vector<unsigned char> bytesOf(const std::string& s)
{
  return std::vector<unsigned char>(s.begin(), s.end());
}

/// A saveable object with a string and an int as body; its class name and
/// context id are chosen by the test. Registered without a context under its
/// default class name.
class TestItem : public tilecrypt::Saveable
{
public:
  static constexpr const char* CLASS_NAME = "UtilsaveTestItem";

  explicit TestItem(const std::string& className = CLASS_NAME, int contextId = -1)
    : className(className), contextId(contextId)
  {
  }

  int getContextId() const override { return contextId; }
  std::string getClassNameImpl() const override { return className; }

  void saveImpl(std::ostream& out) const override
  {
    tilecrypt::BinIoUtils::writeString(out, text);
    if (failAfterText)
      throw std::runtime_error("simulated failure while saving");
    tilecrypt::BinIoUtils::writeInt32(out, value);
  }

  void loadImpl(std::istream& in) override
  {
    text = tilecrypt::BinIoUtils::readString(in, 1000);
    value = tilecrypt::BinIoUtils::readInt32(in);
  }

  std::string className;
  int contextId;
  std::string text;
  int32_t value = 0;
  bool failAfterText = false;
};

/// An object that can be attached to a storage: its metadata is a count of
/// parts, and each part is kept in a buffer of its own ("part-<i>").
class StoredItem : public tilecrypt::Saveable
{
public:
  static constexpr const char* CLASS_NAME = "UtilsaveStoredItem";

  explicit StoredItem(int contextId = 3) : contextId(contextId) {}

  int getContextId() const override { return contextId; }
  std::string getClassNameImpl() const override { return CLASS_NAME; }
  bool allowsStorage() const override { return true; }

  void saveMetadata(std::ostream& out) const override
  {
    tilecrypt::BinIoUtils::writeSizeT(out, numParts);
  }
  void loadMetadata(std::istream& in) override
  {
    numParts = tilecrypt::BinIoUtils::readSizeTChecked(in, 100000);
  }
  void saveImpl(std::ostream& out) const override
  {
    tilecrypt::BinIoUtils::writeInt32(out, body);
  }
  void loadImpl(std::istream& in) override
  {
    body = tilecrypt::BinIoUtils::readInt32(in);
  }

  using tilecrypt::Saveable::markPopulated;

  int contextId;
  size_t numParts = 0;
  int32_t body = 0;
};

inline const bool testItemRegistered =
  tilecrypt::Saveable::internalRegisterSaveableNoContext(
    TestItem::CLASS_NAME,
    [](const tilecrypt::SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<TestItem>();
      res->loadAfterLoadingHeader(in, header);
      return std::shared_ptr<tilecrypt::Saveable>(res);
    });

inline const bool storedItemRegistered =
  tilecrypt::Saveable::internalRegisterSaveableNoContext(
    StoredItem::CLASS_NAME,
    [](const tilecrypt::SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<StoredItem>();
      res->loadAfterLoadingHeader(in, header);
      return std::shared_ptr<tilecrypt::Saveable>(res);
    });

} // namespace savetest

#endif
