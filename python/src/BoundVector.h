// A Python list type over a std::vector of a bound class, with the members
// of the binding layer's standard vector binding. Items reached by index or
// by iteration are views (see PyTilecrypt.h): they keep the vector alive and
// follow it when it grows or shrinks; an item whose position no longer
// exists raises IndexError.

#ifndef PYTHON_SRC_BOUNDVECTOR_H
#define PYTHON_SRC_BOUNDVECTOR_H

#include "PyTilecrypt.h"

#include <cstddef>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "hebase/HeContext.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt::pybindings {

namespace boundvector {

/// Python's index rules: a negative index counts from the end.
inline size_t wrapIndex(py::ssize_t i, size_t n)
{
  // For n = 5, i = -1 becomes 4, while i = -6 becomes -1 and fails the next check, so an index is
  // wrapped at most once.
  if (i < 0)
    i += static_cast<py::ssize_t>(n);
  // With n = 0 no index passes, so every index into an empty vector raises IndexError.
  if (i < 0 || static_cast<size_t>(i) >= n)
    throw py::index_error();
  return static_cast<size_t>(i);
}

/// The vector keeps alive the contexts its items were made from.
template <typename T>
void keepItemContextsAlive(py::handle self, const std::vector<T>& v)
{
  // Each item asks for its context, but keepContextAlive skips a context the vector already keeps,
  // so a thousand tiles of one context add one reference.
  for (const T& item : v)
    keepContextAlive(self, item.getHeContext());
}

// Makes item i a view. The resolver captures the vector's address and the index, not the item's
// address, so after a reallocation the view finds the item again; it follows the position, so
// after an erase before i it refers to whatever item now sits at i.
template <typename T>
py::object itemView(py::object self, size_t i)
{
  // The pointer stays usable while self lives, and the view keeps self alive as its owner.
  std::vector<T>* v = &self.cast<std::vector<T>&>();
  return makeView(self, (*v)[i], [v, i]() -> void* {
    if (i >= v->size())
      throw py::index_error("The item at index " + std::to_string(i) +
                            " no longer exists in its vector");
    // dynamic_cast to void* gives the most derived object's address, which makeView requires of
    // the resolver for a polymorphic element.
    if constexpr (std::is_polymorphic_v<T>)
      return dynamic_cast<void*>(&(*v)[i]);
    else
      return static_cast<void*>(&(*v)[i]);
  });
}

/// Call attribute: the vector that the call constructs or returns keeps
/// alive the contexts of its items.
template <typename T>
struct KeepItemContextsAlive
{};

} // namespace boundvector

} // namespace tilecrypt::pybindings

namespace pybind11::detail {

// Runs after every call that carries KeepItemContextsAlive<T>.
template <typename T>
struct process_attribute<tilecrypt::pybindings::boundvector::KeepItemContextsAlive<T>>
  : public process_attribute_default<
      tilecrypt::pybindings::boundvector::KeepItemContextsAlive<T>>
{
  static void postcall(function_call& call, handle ret)
  {
    // For a constructor init_self is the new object; otherwise the returned object is used.
    handle obj = call.init_self ? call.init_self : ret;
    // A result that is null or of another type is left untouched.
    if (obj && isinstance<std::vector<T>>(obj))
      tilecrypt::pybindings::boundvector::keepItemContextsAlive(
        obj, obj.cast<const std::vector<T>&>());
  }
};

} // namespace pybind11::detail

namespace tilecrypt::pybindings {

// Binds std::vector<T> under name. T must offer getHeContext() and be copyable, and std::vector<T>
// must be declared opaque, or the STL caster would convert it to a plain list.
template <typename T>
void bindVectorOfViews(py::module_& m, const char* name, const char* doc)
{
  using Vector = std::vector<T>;
  using namespace boundvector;

  py::class_<Vector> cls(m, name, doc);
  // Copied into the __repr__ lambda, which is called long after this function returns.
  const std::string className = name;

  cls.def(py::init<>());
  // The copy holds copies of the same items, so it keeps their contexts too.
  cls.def(py::init<const Vector&>(), KeepItemContextsAlive<T>(), "Copy constructor");

  // Items with a text form give the vector one.
  if constexpr (std::is_base_of_v<Printable, T>)
    cls.def(
      "__repr__",
      [className](const Vector& v) {
        // A vector of two items prints as name[a, b], each item through its operator<<.
        std::ostringstream out;
        out << className << "[";
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0)
            out << ", ";
          out << v[i];
        }
        out << "]";
        return out.str();
      },
      "Return the canonical string representation of this list.");

  cls.def(
    "append",
    [](py::object self, const T& x) {
      // x may be an item of this vector, which the change can move.
      T copy(x);
      // The context is read before the move, since a moved-from copy may not answer getHeContext.
      const HeContext& he = copy.getHeContext();
      self.cast<Vector&>().push_back(std::move(copy));
      // Registered only after the item is in place, so a failed push_back registers nothing.
      keepContextAlive(self, he);
    },
    py::arg("x"),
    "Add an item to the end of the list");

  // Any iterable whose elements all cast to T; a failed cast raises before the vector exists.
  cls.def(py::init([](const py::iterable& it) {
            Vector v;
            for (py::handle h : it)
              v.push_back(h.cast<const T&>());
            return v;
          }),
          KeepItemContextsAlive<T>());

  cls.def(
    "clear", [](Vector& v) { v.clear(); }, "Clear the contents");

  cls.def(
    "extend",
    [](py::object self, const Vector& src) {
      // src may be self itself (v.extend(v)); inserting a vector's own range into it would read
      // through iterators the insert invalidates.
      Vector copy(src);
      Vector& v = self.cast<Vector&>();
      v.insert(v.end(), copy.begin(), copy.end());
      // The copy holds the same contexts as the items just added.
      keepItemContextsAlive(self, copy);
    },
    py::arg("L"),
    "Extend the list by appending all the items in the given list");

  // Elements are collected before v is touched, so a cast failing halfway leaves v unchanged.
  cls.def(
    "extend",
    [](py::object self, const py::iterable& it) {
      Vector add;
      for (py::handle h : it)
        add.push_back(h.cast<const T&>());
      Vector& v = self.cast<Vector&>();
      v.insert(v.end(), add.begin(), add.end());
      keepItemContextsAlive(self, add);
    },
    py::arg("L"),
    "Extend the list by appending all the items in the given list");

  cls.def(
    "insert",
    [](py::object self, py::ssize_t i, const T& x) {
      Vector& v = self.cast<Vector&>();
      // Unlike wrapIndex, i == size is allowed and appends: for size 3, i = -1 inserts at position
      // 2 and i = 3 at the end.
      if (i < 0)
        i += static_cast<py::ssize_t>(v.size());
      if (i < 0 || static_cast<size_t>(i) > v.size())
        throw py::index_error();
      // Copied before inserting, as x may be an item of this vector that the insert moves.
      T copy(x);
      const HeContext& he = copy.getHeContext();
      v.insert(v.begin() + i, std::move(copy));
      keepContextAlive(self, he);
    },
    py::arg("i"),
    py::arg("x"),
    "Insert an item at a given position.");

  cls.def(
    "pop",
    [](Vector& v) {
      if (v.empty())
        throw py::index_error();
      // The item is moved out before pop_back destroys its slot; KeepOwnContextAlive then ties the
      // returned object to its context.
      T t(std::move(v.back()));
      v.pop_back();
      return t;
    },
    KeepOwnContextAlive(),
    "Remove and return the last item");

  cls.def(
    "pop",
    [](Vector& v, py::ssize_t i) {
      size_t j = wrapIndex(i, v.size());
      // The erase shifts later items down one, so views of higher indexes now reach their
      // successors.
      T t(std::move(v[j]));
      v.erase(v.begin() + static_cast<py::ssize_t>(j));
      return t;
    },
    py::arg("i"),
    KeepOwnContextAlive(),
    "Remove and return the item at index ``i``");

  cls.def("__setitem__", [](py::object self, py::ssize_t i, const T& x) {
    Vector& v = self.cast<Vector&>();
    size_t j = wrapIndex(i, v.size());
    T copy(x);
    const HeContext& he = copy.getHeContext();
    // Assigns in place: views of index j see the new item.
    v[j] = std::move(copy);
    keepContextAlive(self, he);
  });

  cls.def(
    "__getitem__",
    [](const Vector& v, const py::slice& slice) {
      // compute resolves None and negative bounds against the size. For size 5 and slice(None,
      // None, -2) it gives start 4, step -2, length 3; step is unsigned, so start += step wraps
      // modulo 2^64 and picks 4, 2, 0.
      size_t start = 0, stop = 0, step = 0, length = 0;
      // A false return means Python's error is already set; it is re-raised as it is.
      if (!slice.compute(v.size(), &start, &stop, &step, &length))
        throw py::error_already_set();
      // The result holds copies, not views, hence the KeepItemContextsAlive attribute.
      Vector res;
      res.reserve(length);
      for (size_t k = 0; k < length; ++k) {
        res.push_back(v[start]);
        start += step;
      }
      return res;
    },
    py::arg("s"),
    KeepItemContextsAlive<T>(),
    "Retrieve list elements using a slice object");

  cls.def(
    "__setitem__",
    [](py::object self, const py::slice& slice, const Vector& value) {
      Vector& v = self.cast<Vector&>();
      size_t start = 0, stop = 0, step = 0, length = 0;
      if (!slice.compute(v.size(), &start, &stop, &step, &length))
        throw py::error_already_set();
      // The lengths must match even for step 1, so a slice assignment never grows or shrinks the
      // vector.
      if (length != value.size())
        throw std::runtime_error(
          "Left and right hand size of slice assignment have different sizes!");
      // value may be self, so its items are copied before any slot is overwritten.
      Vector copy(value);
      for (size_t k = 0; k < length; ++k) {
        v[start] = std::move(copy[k]);
        start += step;
      }
      keepItemContextsAlive(self, value);
    },
    "Assign list elements using a slice object");

  cls.def(
    "__delitem__",
    [](Vector& v, py::ssize_t i) {
      size_t j = wrapIndex(i, v.size());
      v.erase(v.begin() + static_cast<py::ssize_t>(j));
    },
    "Delete the list elements at index ``i``");

  cls.def(
    "__delitem__",
    [](Vector& v, const py::slice& slice) {
      size_t start = 0, stop = 0, step = 0, length = 0;
      if (!slice.compute(v.size(), &start, &stop, &step, &length))
        throw py::error_already_set();
      // Each erase shifts later items down one, so the next target is start + step - 1. For size 6
      // and slice(0, 6, 2): erase at 0, then 1 (old 2), then 2 (old 4), leaving old 1, 3, 5.
      for (size_t k = 0; k < length; ++k) {
        v.erase(v.begin() + static_cast<py::ssize_t>(start));
        start += step - 1;
      }
    },
    "Delete list elements using a slice object");

  cls.def("__getitem__", [](py::object self, py::ssize_t i) {
    // The index is normalised first, so the view stores a nonnegative position.
    size_t j = wrapIndex(i, self.cast<const Vector&>().size());
    return itemView<T>(self, j);
  });

  cls.def("__iter__", [](py::object self) {
    // Items are produced one by one, each a view; the iterator holds the
    // vector.
    auto next = std::make_shared<size_t>(0);
    // A fresh object used as sentinel; no item can be that object.
    py::object done = py::module_::import("builtins").attr("object")();
    // The counter sits in a shared_ptr so every call advances one position, and the size is read
    // on each call, so items appended during iteration are reached.
    py::cpp_function step([self, next, done]() -> py::object {
      if (*next >= self.cast<const Vector&>().size())
        return done;
      return itemView<T>(self, (*next)++);
    });
    // Two-argument iter(callable, sentinel) calls step until it returns done.
    return py::module_::import("builtins").attr("iter")(step, done);
  });

  cls.def(
    "__bool__",
    [](const Vector& v) { return !v.empty(); },
    "Check whether the list is nonempty");
  cls.def("__len__", [](const Vector& v) { return v.size(); });
}

} // namespace tilecrypt::pybindings


#endif
