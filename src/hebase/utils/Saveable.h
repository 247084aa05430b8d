#ifndef SRC_HEBASE_UTILS_SAVEABLE_H
#define SRC_HEBASE_UTILS_SAVEABLE_H

#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "hebase/utils/Printable.h"
#include "hebase/utils/SaveableHeader.h"

namespace tilecrypt {

class HeContext;
class Storage;

/// Base of every object that can be written to a stream and read back.
class SaveableBasic : public Printable
{
public:
  ~SaveableBasic() override;

  /// Default description: a fixed text, title and verbosity ignored.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

  /// Writes the object; returns the number of bytes written.
  virtual std::streamoff save(std::ostream& out) const = 0;

  /// Reads the object; returns the number of bytes read.
  virtual std::streamoff load(std::istream& in) = 0;
};

/// Base of the objects whose saved form starts with the common header
/// (magic number, version, class name, context id). Such objects can be loaded
/// by the class name found in their header through the loader registries, and
/// some of them can be attached to a Storage instead of a single stream.
class Saveable : public SaveableBasic
{
public:
  /// Loader of an object that belongs to a context: constructs an empty
  /// object on the context, calls loadAfterLoadingHeader and returns it.
  using LoaderFunction = std::function<std::shared_ptr<Saveable>(
    const HeContext& he, const SaveableHeader& header, std::istream& in)>;

  /// Loader of an object that belongs to no context.
  using LoaderNoContextFunction = std::function<std::shared_ptr<Saveable>(
    const SaveableHeader& header, std::istream& in)>;

  using LoaderMap = std::map<std::string, LoaderFunction>;
  using LoaderNoContextMap = std::map<std::string, LoaderNoContextFunction>;

  Saveable() = default;
  Saveable(const Saveable& src) = default;
  Saveable& operator=(const Saveable& src) = default;
  ~Saveable() override;

  /// Writes header, metadata (when allowsStorage()) and body.
  std::streamoff save(std::ostream& out) const override;

  /// Reads and verifies the header, then metadata (when allowsStorage()) and
  /// body.
  std::streamoff load(std::istream& in) override;

  /// Id of the HeContext the object belongs to; -1 for objects that belong to
  /// no context.
  virtual int getContextId() const = 0;

  /// Metadata written between header and body by classes that allow storage.
  virtual void saveMetadata(std::ostream& out) const;
  virtual void loadMetadata(std::istream& in);

  /// The class's own body.
  virtual void saveImpl(std::ostream& out) const = 0;
  virtual void loadImpl(std::istream& in) = 0;

  /// The class name written into the header and used as registry key.
  virtual std::string getClassNameImpl() const = 0;

  /// Whether objects of this class can be attached to a Storage.
  virtual bool allowsStorage() const;

  /// Saves to a file. The object is written to a temporary file in the same
  /// directory that replaces fileName only when the whole save succeeded.
  std::streamoff saveToFile(const std::string& fileName) const;

  std::streamoff loadFromFile(const std::string& fileName);

  /// Loads an object of any class registered with a context loader.
  static std::shared_ptr<Saveable> load(const HeContext& he, std::istream& in);

  /// Loads an object of any class registered with a no-context loader.
  static std::shared_ptr<Saveable> loadWithoutContext(std::istream& in);

  static std::shared_ptr<Saveable> loadFromFile(const HeContext& he,
                                                const std::string& fileName);

  static std::shared_ptr<Saveable> loadFromFileWithoutContext(
    const std::string& fileName);

  /// Loads an object by its class name and checks that it is a T.
  template <typename T>
  static std::shared_ptr<T> loadAndVerifyClass(
    const HeContext& he,
    std::istream& in,
    const std::string& expectedClassName)
  {
    std::shared_ptr<Saveable> obj = load(he, in);
    std::shared_ptr<T> res = std::dynamic_pointer_cast<T>(obj);
    if (res == nullptr)
      throw std::runtime_error("Expected input to contain an object of type " +
                               expectedClassName + ". Instead found " +
                               obj->getClassNameImpl());
    return res;
  }

  /// Registers the loader of a class that belongs to a context. Returns true
  /// so that a static variable can be initialised with the call.
  static bool internalRegisterSaveable(const std::string& className,
                                       LoaderFunction loader);

  /// Registers the loader of a class that belongs to no context.
  static bool internalRegisterSaveableNoContext(
    const std::string& className,
    LoaderNoContextFunction loader);

  /// The registries, created on first use.
  static LoaderMap& getRegisteredSaveableMap();
  static LoaderNoContextMap& getRegisteredSaveableNoContextMap();

  /// File streams in binary mode that throw on failbit and badbit.
  static std::ofstream openBinaryOfstream(const std::string& fileName);
  static std::ifstream openBinaryIfstream(const std::string& fileName);

  /// Completes a load whose header was already read by the caller.
  void loadAfterLoadingHeader(std::istream& in, const SaveableHeader& header);

  // Storage.
  void attachInputStorage(std::shared_ptr<Storage> storage);
  void attachOutputStorage(std::shared_ptr<Storage> storage);
  void flushToStorage();
  bool isInputStorageAttached() const;
  bool isOutputStorageAttached() const;
  std::shared_ptr<Storage> getInputStorage() const;
  std::shared_ptr<Storage> getOutputStorage() const;

protected:
  void saveHeader(std::ostream& out) const;
  void verifyHeader(const SaveableHeader& header) const;
  void markPopulated();

private:
  std::shared_ptr<Storage> storage;
  bool storageIsInput = false;
  bool populated = false;
};

} // namespace tilecrypt

#endif
