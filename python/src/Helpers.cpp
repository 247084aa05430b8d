// Byte buffers and context lifetimes shared by the binding sources.

#include "PyTilecrypt.h"

#include <sstream>

#include "hebase/CTile.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/utils/Saveable.h"

namespace tilecrypt::pybindings {

std::string bytesToString(const py::bytes& buf)
{
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(buf.ptr(), &data, &len) != 0)
    throw py::error_already_set();
  return std::string(data, static_cast<size_t>(len));
}

py::bytes saveToPyBytes(const SaveableBasic& obj)
{
  std::ostringstream out(std::ios::out | std::ios::binary);
  obj.save(out);
  return py::bytes(out.str());
}

void loadFromPyBytes(SaveableBasic& obj, const py::bytes& buf)
{
  std::istringstream in(bytesToString(buf), std::ios::in | std::ios::binary);
  obj.load(in);
}

void keepContextAlive(py::handle nurse, const HeContext& he)
{
  if (!nurse || nurse.is_none())
    return;
  auto srcAndType = py::detail::type_caster_base<HeContext>::src_and_type(&he);
  if (srcAndType.second == nullptr)
    return;
  py::object ctx = py::reinterpret_steal<py::object>(
    py::detail::find_registered_python_instance(
      const_cast<void*>(srcAndType.first), srcAndType.second));
  if (ctx && ctx.ptr() != nurse.ptr())
    py::detail::keep_alive_impl(nurse, ctx);
}

void keepTileContextAlive(py::handle obj)
{
  if (!obj || obj.is_none())
    return;
  if (py::isinstance<CTile>(obj))
    keepContextAlive(obj, obj.cast<const CTile&>().getHeContext());
  else if (py::isinstance<PTile>(obj))
    keepContextAlive(obj, obj.cast<const PTile&>().getHeContext());
}

} // namespace tilecrypt::pybindings
