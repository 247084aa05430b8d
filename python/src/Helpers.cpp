// Byte buffers and context lifetimes shared by the binding sources.

#include "PyTilecrypt.h"

#include <sstream>

#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "db/Field.h"
#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/Protocol.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/utils/Saveable.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/TileTensor.h"

namespace tilecrypt::pybindings {

std::string bytesToString(const py::bytes& buf)
{
  char* data = nullptr;
  Py_ssize_t len = 0;
  // Raises TypeError when buf is not a bytes object; the length is passed on, so embedded zero
  // bytes are kept.
  if (PyBytes_AsStringAndSize(buf.ptr(), &data, &len) != 0)
    throw py::error_already_set();
  return std::string(data, static_cast<size_t>(len));
}

py::bytes saveToPyBytes(const SaveableBasic& obj)
{
  // Binary mode keeps the saved bytes unchanged on every platform.
  std::ostringstream out(std::ios::out | std::ios::binary);
  obj.save(out);
  return py::bytes(out.str());
}

void loadFromPyBytes(SaveableBasic& obj, const py::bytes& buf)
{
  // The buffer is copied into the stream, which stays independent of the Python object.
  std::istringstream in(bytesToString(buf), std::ios::in | std::ios::binary);
  obj.load(in);
}

void keepContextAlive(py::handle nurse, const HeContext& he)
{
  if (!nurse || nurse.is_none())
    return;
  // Gives he's most derived address and its registered type; second is null when that type is not
  // bound.
  auto srcAndType = py::detail::type_caster_base<HeContext>::src_and_type(&he);
  if (srcAndType.second == nullptr)
    return;
  // The lookup returns a new reference to the live wrapper, or null if none exists.
  py::object ctx = py::reinterpret_steal<py::object>(
    py::detail::find_registered_python_instance(
      const_cast<void*>(srcAndType.first), srcAndType.second));
  // With no wrapper there is nothing to keep; a context nursing itself would never be freed.
  if (!ctx || ctx.ptr() == nurse.ptr())
    return;
  // Once is enough: objects that take in elements of many tiles (a vector
  // of tiles) would otherwise pile up references to one context.
  auto& patients = py::detail::get_internals().patients;
  // patients maps each nurse to the objects it keeps alive.
  auto it = patients.find(nurse.ptr());
  if (it != patients.end() &&
      std::find(it->second.begin(), it->second.end(), ctx.ptr()) !=
        it->second.end())
    return;
  // Adds ctx to nurse's patients; ctx is released when nurse is destroyed.
  py::detail::keep_alive_impl(nurse, ctx);
}

// Dispatches on the wrapped type; objects of any other type are left as they are.
void keepOwnContextAlive(py::handle obj)
{
  if (!obj || obj.is_none())
    return;
  if (py::isinstance<CTile>(obj))
    keepContextAlive(obj, obj.cast<const CTile&>().getHeContext());
  else if (py::isinstance<PTile>(obj))
    keepContextAlive(obj, obj.cast<const PTile&>().getHeContext());
  else if (py::isinstance<TileTensor>(obj))
    keepContextAlive(obj, obj.cast<const TileTensor&>().getHeContext());
  else if (py::isinstance<EncryptedBatch>(obj))
    keepContextAlive(obj, obj.cast<const EncryptedBatch&>().getHeContext());
  else if (py::isinstance<EncryptedData>(obj))
    keepContextAlive(obj, obj.cast<const EncryptedData&>().getHeContext());
  else if (py::isinstance<ProtocolMessage>(obj))
    keepContextAlive(obj, obj.cast<const ProtocolMessage&>().getHeContext());
  else if (py::isinstance<Protocol>(obj))
    keepContextAlive(obj, obj.cast<const Protocol&>().getHeContext());
  else if (py::isinstance<Field>(obj))
    keepContextAlive(obj, obj.cast<const Field&>().getHeContext());
  else if (py::isinstance<HeModel>(obj)) {
    // A model constructed without a context has none to keep.
    const HeModel& model = obj.cast<const HeModel&>();
    // getHeContext is called only when hasHeContext is true.
    if (model.hasHeContext())
      keepContextAlive(obj, model.getHeContext());
  }
  else if (py::isinstance<ModelIoEncoder>(obj))
    keepContextAlive(obj, obj.cast<const ModelIoEncoder&>().getHeContext());
}

} // namespace tilecrypt::pybindings
