// Storage, FileStorage and the storage whose buffers a Python object serves.

#include "PyTilecrypt.h"

#include <sstream>
#include <stdexcept>
#include <typeinfo>

#include "hebase/Buffer.h"
#include "hebase/FileStorage.h"
#include "hebase/HeContext.h"
#include "hebase/Storage.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt::pybindings {

namespace {

// Tells the destructor whether Python references may still be dropped: the interpreter must be
// initialised and not finalizing. From Python 3.13 (0x030D0000) the public Py_IsFinalizing exists;
// earlier versions only offer _Py_IsFinalizing.
bool interpreterUsable()
{
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

/// A Storage whose buffers are supplied and received by a Python object, the
/// handler, through three methods:
///   get_buffer_for_read(name) -> bytes
///   on_buffer_write_open(name)
///   on_buffer_write_close(name, data)
/// Every buffer is held whole in memory between its open and its close.
///
/// Every call into Python takes the interpreter lock first, so the storage
/// may also be used or released where the lock is not held. Exceptions raised
/// by the handler reach the Python caller of the operation unchanged.
class PythonBackedStorage : public Storage
{
public:
  // Looks up all three methods once, so a handler missing one fails here rather than at the first
  // save or load. Only the bound methods are stored, and each bound method holds the handler
  // itself alive.
  explicit PythonBackedStorage(py::handle handler)
    : getBufferForReadFunc(getHandlerMethod(handler, "get_buffer_for_read")),
      onBufferWriteOpenFunc(getHandlerMethod(handler, "on_buffer_write_open")),
      onBufferWriteCloseFunc(getHandlerMethod(handler, "on_buffer_write_close"))
  {}

  // Copying is disabled, so each instance holds exactly one reference to each method and gives it
  // up exactly once, in the destructor.
  PythonBackedStorage(const PythonBackedStorage&) = delete;
  PythonBackedStorage& operator=(const PythonBackedStorage&) = delete;

  /// Releases the handler's methods; never throws. When the interpreter is
  /// already shutting down the references are left to it.
  ~PythonBackedStorage() override
  {
    // Any exception, for example from taking the lock, is swallowed so the destructor never
    // throws. Control then falls through to the release path.
    try {
      if (interpreterUsable()) {
        py::gil_scoped_acquire gil;
        // Resetting each object while the lock is held decrements its reference count. The return
        // then skips the release calls below.
        onBufferWriteCloseFunc = py::object();
        onBufferWriteOpenFunc = py::object();
        getBufferForReadFunc = py::object();
        return;
      }
    } catch (...) {
    }
    // release() gives up each reference without decrementing it. The objects are leaked rather
    // than touching an interpreter that is gone or finalizing.
    onBufferWriteCloseFunc.release();
    onBufferWriteOpenFunc.release();
    getBufferForReadFunc.release();
  }

  // The handler's bytes are copied into a std::string while the lock is held. The lock is dropped
  // before the in-memory stream is built, so reading the Buffer needs no lock.
  Buffer openForRead(const std::string& name) override
  {
    std::string content;
    {
      py::gil_scoped_acquire gil;
      py::object res = getBufferForReadFunc(py::str(name));
      // Only bytes or a bytes subclass is accepted. A bytearray or str return, for example, raises
      // TypeError naming its type.
      if (!PyBytes_Check(res.ptr()))
        throw py::type_error(std::string("Object of type '") +
                             Py_TYPE(res.ptr())->tp_name +
                             "' is not an instance of 'bytes'");
      content = bytesToString(py::reinterpret_borrow<py::bytes>(res));
    }
    std::shared_ptr<std::istream> in = std::make_shared<std::istringstream>(
      std::move(content), std::ios::in | std::ios::binary);
    // The Buffer refers back to this storage, which is how onBufferClose is reached when the
    // buffer closes.
    return Buffer(*this, name, in);
  }

  // The handler is told before any stream exists, so if it raises, no Buffer is returned. All
  // writes then collect in memory until the buffer closes.
  Buffer openForWrite(const std::string& name) override
  {
    {
      py::gil_scoped_acquire gil;
      onBufferWriteOpenFunc(py::str(name));
    }
    std::shared_ptr<std::ostream> out =
      std::make_shared<std::ostringstream>(std::ios::out | std::ios::binary);
    return Buffer(*this, name, out);
  }

  // Read buffers need nothing on close. For a write buffer the whole content is taken from the
  // ostringstream made by openForWrite before the lock is taken, then handed to the handler as
  // bytes with the name. The reference dynamic_cast throws std::bad_cast if the stream has another
  // type.
  void onBufferClose(Buffer& buffer) override
  {
    if (buffer.getMode() != Buffer::OPEN_OUT)
      return;
    std::string content =
      dynamic_cast<std::ostringstream&>(*buffer.getOutStream()).str();
    py::gil_scoped_acquire gil;
    py::bytes data(content);
    py::str name(buffer.getName());
    onBufferWriteCloseFunc(name, data);
  }

private:
  py::object getBufferForReadFunc;
  py::object onBufferWriteOpenFunc;
  py::object onBufferWriteCloseFunc;

  // handler.attr raises AttributeError when the name is absent. An attribute that exists but is
  // not callable raises invalid_argument instead.
  static py::object getHandlerMethod(py::handle handler, const char* name)
  {
    py::object method = handler.attr(name);
    if (!PyCallable_Check(method.ptr()))
      throw std::invalid_argument(std::string("Handler object doesn't have method ") +
                                  name);
    return method;
  }
};

} // namespace

// The keep_alive<0, 2> on load makes the returned object keep the first argument after self alive
// for as long as it exists.
void bindStorage(py::module_& m)
{
  py::class_<Storage, std::shared_ptr<Storage>>(
    m,
    "Storage",
    "An abstract class that allows saving Savable objects to storage\n"
    "and loading them from storage.")
    .def("save",
         &Storage::save,
         "Saves the object into a buffer of the given name.")
    .def("load",
         &Storage::load,
         py::keep_alive<0, 2>(),
         "Loads the object held in the buffer of the given name, with the "
         "given context.");

  py::class_<FileStorage, Storage, std::shared_ptr<FileStorage>>(
    m, "FileStorage", "A file system implementation of Storage")
    .def(py::init([](const std::string& rootPath, int create) {
           // create arrives as an int, so True, False or any integer works: 0 means false and, for
           // example, 2 means true.
           return std::make_shared<FileStorage>(rootPath, create != 0);
         }),
         py::arg("root_path"),
         py::arg("create") = false,
         R"doc(
         Makes a storage over a folder, one file per buffer name.

         :param root_path: The folder.
         :param create: When true the folder is created if it does not exist,
                        or emptied if it does; when false it must exist.
         )doc");

  py::class_<PythonBackedStorage, Storage, std::shared_ptr<PythonBackedStorage>>(
    m,
    "PythonBackedStorage",
    "A class that allows hooking Python code to handle load and save\n"
    "operations to implement a custom storage engine.")
    .def(py::init([](py::handle handler) {
           // The handler is only borrowed here; the constructor takes its own references to the
           // three methods.
           return std::make_shared<PythonBackedStorage>(handler);
         }),
         R"doc(
         Makes a storage whose buffers are served by a handler object with
         these methods:

             def get_buffer_for_read(self, name: str) -> bytes:
                 # returns the whole content of the buffer
             def on_buffer_write_open(self, name: str):
                 # a buffer is opened for writing
             def on_buffer_write_close(self, name: str, data: bytes):
                 # the whole content written to the buffer

         :param handler: The handler object
         :type handler: any (but must implement the above methods)
         )doc");
}

} // namespace tilecrypt::pybindings
