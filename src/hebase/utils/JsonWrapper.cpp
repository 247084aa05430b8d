/*
 * Owns a Boost property tree behind a unique_ptr, filled from JSON text, a stream or a
 * length-prefixed binary string, and offers typed getters and setters by dotted path. The tree is
 * null until init or a successful load, and every accessor first asserts that it is set; clear
 * returns the object to the null state. Array reads and key listing go through a JsonSubtree over
 * the root. writeToBinary and loadFromBinary share MAX_BINARY_LENGTH as their bound.
 */
#include "hebase/utils/JsonWrapper.h"

#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>

#include "hebase/utils/BinIoUtils.h"

namespace pt = boost::property_tree;

namespace tilecrypt {

JsonWrapper::JsonWrapper() = default;

JsonWrapper::~JsonWrapper() = default;

void JsonWrapper::init()
{
  tree = std::make_unique<pt::ptree>();
}

void JsonWrapper::clear()
{
  tree.reset();
}

bool JsonWrapper::isInitialized() const
{
  return tree != nullptr;
}

void JsonWrapper::assertInitialized() const
{
  if (!isInitialized())
    throw std::runtime_error("This JsonWrapper object is not initialized");
}

namespace {

// Refuses a text whose arrays and objects nest deeper than maxDepth. Brackets
// inside strings do not count.
void checkNestingDepth(const std::string& text, int maxDepth)
{
  // For example, {"a":[[1]]} reaches depth 3 at its second '['. A '[' inside a string such as "[["
  // is skipped because inString is set.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    // A backslash escapes exactly the next character, so \" does not end the string.
    if (inString) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth)
        throw std::runtime_error("Illegal JSON text: arrays and objects nest "
                                 "deeper than " +
                                 std::to_string(maxDepth) + " levels");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
}

} // namespace

void JsonWrapper::load(std::istream& in)
{
  // Reads the stream to its end before parsing, so the whole text is held in memory.
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  load(text);
}

void JsonWrapper::load(const std::string& text)
{
  // Parse aside, so that a failed load keeps the current tree.
  checkNestingDepth(text, MAX_NESTING_DEPTH);
  std::istringstream in(text);
  auto parsed = std::make_unique<pt::ptree>();
  // read_json throws on malformed text before the move below runs.
  pt::read_json(in, *parsed);
  tree = std::move(parsed);
}

void JsonWrapper::load(const char* data, int length)
{
  // A negative length, or a null pointer with bytes to read, is refused before any copy.
  if (length < 0 || (data == nullptr && length > 0))
    throw std::invalid_argument("Illegal JSON text: length " +
                                std::to_string(length));
  load(std::string(data, static_cast<size_t>(length)));
}

void JsonWrapper::loadFromBinary(std::istream& in)
{
  load(BinIoUtils::readString(in, MAX_BINARY_LENGTH));
}

void JsonWrapper::print(std::ostream& out, bool pretty) const
{
  assertInitialized();
  pt::write_json(out, *tree, pretty);
}

// Compact form, the same one writeToBinary stores.
std::string JsonWrapper::toString() const
{
  std::ostringstream out;
  print(out, false);
  return out.str();
}

void JsonWrapper::writeToBinary(std::ostream& out) const
{
  assertInitialized();
  std::string text = toString();
  // The reader bounds the stored length (text length plus one); refuse here
  // what could never be loaded back.
  if (static_cast<int64_t>(text.size()) >= MAX_BINARY_LENGTH)
    throw std::runtime_error(
      "JSON text too long to save: " + std::to_string(text.size()) +
      " bytes, where at most " + std::to_string(MAX_BINARY_LENGTH - 1) +
      " bytes can be loaded back");
  BinIoUtils::writeString(out, text);
}

// ptree::get throws when the path is missing or the text does not convert to the type; the other
// typed getters below behave the same way.
std::string JsonWrapper::getString(const std::string& path) const
{
  assertInitialized();
  return tree->get<std::string>(path);
}

int JsonWrapper::getInt(const std::string& path) const
{
  assertInitialized();
  return tree->get<int>(path);
}

int JsonWrapper::getDimInt(const std::string& path) const
{
  return getInt(path);
}

int64_t JsonWrapper::getInt64(const std::string& path) const
{
  assertInitialized();
  return tree->get<int64_t>(path);
}

double JsonWrapper::getDouble(const std::string& path) const
{
  assertInitialized();
  return tree->get<double>(path);
}

bool JsonWrapper::getBool(const std::string& path) const
{
  assertInitialized();
  return tree->get<bool>(path);
}

std::vector<int> JsonWrapper::getIntArray(const std::string& path) const
{
  assertInitialized();
  return getRoot().getIntArray(path);
}

std::vector<double> JsonWrapper::getDoubleArray(const std::string& path) const
{
  assertInitialized();
  return getRoot().getDoubleArray(path);
}

template <typename T>
void JsonWrapper::setValue(const std::string& path, const T& value)
{
  assertInitialized();
  // Replaces the text of an existing node (keeping its children), or creates
  // the node with any missing parents.
  tree->put(path, value);
}

void JsonWrapper::setString(const std::string& path, const std::string& value)
{
  setValue(path, value);
}

void JsonWrapper::setInt(const std::string& path, int value)
{
  setValue(path, value);
}

void JsonWrapper::setDimImt(const std::string& path, int value)
{
  setInt(path, value);
}

void JsonWrapper::setInt64(const std::string& path, int64_t value)
{
  setValue(path, value);
}

void JsonWrapper::setDouble(const std::string& path, double value)
{
  setValue(path, value);
}

void JsonWrapper::setBool(const std::string& path, bool value)
{
  setValue(path, value);
}

// Writes children keyed "0", "1", ... under path, so {3,4} sets path.0 = 3 and path.1 = 4. An
// empty vector writes nothing, and keys already under path beyond the new length are kept.
// getIntArray reads the values back in child order.
void JsonWrapper::setIntArray(const std::string& path,
                              const std::vector<int>& values)
{
  assertInitialized();
  for (size_t i = 0; i < values.size(); ++i)
    setInt(path + "." + std::to_string(i), values[i]);
}

bool JsonWrapper::doesKeyExist(const std::string& path) const
{
  assertInitialized();
  // Any node counts, whether it is a leaf or has children.
  return static_cast<bool>(tree->get_child_optional(path));
}

std::vector<std::string> JsonWrapper::getAllKeys() const
{
  assertInitialized();
  return getRoot().getAllKeys();
}

JsonSubtree JsonWrapper::getRoot() const
{
  assertInitialized();
  return JsonSubtree(*tree);
}

std::map<std::string, int64_t> JsonWrapper::getAsIntMap() const
{
  assertInitialized();
  return getAsIntMapRecursive(*tree, "");
}

// Flattens the tree into dotted keys: {"a":{"b":1},"c":2} becomes {"a.b":1, "c":2}. A child with
// no children is read as a leaf, and get_value<int64_t> throws when its text is not an integer.
std::map<std::string, int64_t> JsonWrapper::getAsIntMapRecursive(
  const pt::ptree& node,
  const std::string& prefix) const
{
  std::map<std::string, int64_t> res;
  for (const auto& child : node) {
    std::string fullKey = prefix.empty() ? child.first
                                         : prefix + "." + child.first;
    if (child.second.empty()) {
      res[fullKey] = child.second.get_value<int64_t>();
    } else {
      std::map<std::string, int64_t> sub =
        getAsIntMapRecursive(child.second, fullKey);
      res.insert(sub.begin(), sub.end());
    }
  }
  return res;
}

// Pretty-printed; throws as print does when the wrapper is not initialised.
std::ostream& operator<<(std::ostream& out, const JsonWrapper& json)
{
  json.print(out, true);
  return out;
}

} // namespace tilecrypt
