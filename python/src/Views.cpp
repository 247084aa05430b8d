// Views of elements that live inside another object (see PyTilecrypt.h).

#include "PyTilecrypt.h"

#include <stdexcept>
#include <unordered_map>

namespace tilecrypt::pybindings {

namespace {

/// The live views by their Python object. Used with the interpreter lock
/// held only.
std::unordered_map<PyObject*, ViewResolver>& views()
{
  static auto* table = new std::unordered_map<PyObject*, ViewResolver>();
  return *table;
}

py::detail::value_and_holder valueOf(py::handle obj)
{
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  // The first (and, for the element classes, only) value of the instance,
  // with its type.
  return *py::detail::values_and_holders(inst).begin();
}

} // namespace

py::object registerView(py::object obj, py::handle owner, ViewResolver resolve)
{
  if (!obj || obj.is_none())
    throw std::runtime_error("Internal error: no element to view");
  py::detail::value_and_holder vh = valueOf(obj);
  // A fresh object holds the only reference; any other would be a live
  // object of someone else at the element's address.
  if (Py_REFCNT(obj.ptr()) != 1 || vh.holder_constructed() ||
      reinterpret_cast<py::detail::instance*>(obj.ptr())->owned)
    throw std::runtime_error(
      "Internal error: an element is already wrapped by another object");
  if (vh.instance_registered()) {
    py::detail::deregister_instance(
      reinterpret_cast<py::detail::instance*>(obj.ptr()),
      vh.value_ptr(),
      vh.type);
    vh.set_instance_registered(false);
  }

  PyObject* key = obj.ptr();
  views()[key] = std::move(resolve);
  // Forget the view when its Python object goes away.
  py::cpp_function forget([key](py::handle weakref) {
    views().erase(key);
    weakref.dec_ref();
  });
  try {
    (void)py::weakref(obj, forget).release();
  } catch (...) {
    views().erase(key);
    throw;
  }
  py::detail::keep_alive_impl(obj, owner);
  return obj;
}

void refreshView(py::handle obj)
{
  auto& table = views();
  if (table.empty() || !obj)
    return;
  auto it = table.find(obj.ptr());
  if (it == table.end())
    return;
  void* element = it->second();
  valueOf(obj).value_ptr() = element;
}

} // namespace tilecrypt::pybindings
