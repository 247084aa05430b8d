#ifndef SRC_HEBASE_UTILS_JSONWRAPPER_H
#define SRC_HEBASE_UTILS_JSONWRAPPER_H

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "hebase/utils/JsonSubtree.h"

namespace tilecrypt {

/// A JSON document addressed by dotted paths ("a.b" is the child b of the
/// child a of the root). Values are kept as text; arrays are written as
/// objects with numbered keys and read from either form.
class JsonWrapper
{
public:
  /// Longest stored length (text length plus one) of the binary form.
  static constexpr int64_t MAX_BINARY_LENGTH = 10240;

  /// Deepest nesting of arrays and objects accepted by load; the parser
  /// descends recursively, so deeper input would exhaust the stack.
  static constexpr int MAX_NESTING_DEPTH = 512;

  /// A wrapper that is not initialised yet.
  JsonWrapper();
  ~JsonWrapper();

  JsonWrapper(const JsonWrapper&) = delete;
  JsonWrapper& operator=(const JsonWrapper&) = delete;

  /// Discards any tree and starts an empty one.
  void init();
  void clear();
  bool isInitialized() const;
  void assertInitialized() const;

  /// Parses a JSON text. On failure (malformed text, nesting deeper than
  /// MAX_NESTING_DEPTH) the wrapper keeps the tree it had.
  void load(std::istream& in);
  void load(const std::string& text);
  void load(const char* data, int length);
  void loadFromBinary(std::istream& in);

  void print(std::ostream& out, bool pretty) const;
  /// Compact text.
  std::string toString() const;
  /// The compact text as one binary string. Refuses a text that could not be
  /// loaded back, before writing anything.
  void writeToBinary(std::ostream& out) const;

  std::string getString(const std::string& path) const;
  int getInt(const std::string& path) const;
  int getDimInt(const std::string& path) const;
  int64_t getInt64(const std::string& path) const;
  double getDouble(const std::string& path) const;
  bool getBool(const std::string& path) const;
  std::vector<int> getIntArray(const std::string& path) const;
  std::vector<double> getDoubleArray(const std::string& path) const;

  void setString(const std::string& path, const std::string& value);
  void setInt(const std::string& path, int value);
  void setDimImt(const std::string& path, int value);
  void setInt64(const std::string& path, int64_t value);
  void setDouble(const std::string& path, double value);
  void setBool(const std::string& path, bool value);
  void setIntArray(const std::string& path, const std::vector<int>& values);

  bool doesKeyExist(const std::string& path) const;
  /// Keys of the root's direct children, in stored order.
  std::vector<std::string> getAllKeys() const;
  JsonSubtree getRoot() const;

  /// Every leaf of the tree under its dotted path, as a 64-bit integer.
  std::map<std::string, int64_t> getAsIntMap() const;
  std::map<std::string, int64_t> getAsIntMapRecursive(
    const boost::property_tree::ptree& node,
    const std::string& prefix) const;

private:
  template <typename T>
  void setValue(const std::string& path, const T& value);

  std::unique_ptr<boost::property_tree::ptree> tree;
};

/// Writes the document in indented form.
std::ostream& operator<<(std::ostream& out, const JsonWrapper& json);

} // namespace tilecrypt

#endif
