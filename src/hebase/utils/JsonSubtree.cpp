/*
 * Wraps a borrowed pointer to one Boost property tree node and answers path queries against it.
 * Every query goes through findNode, which resolves a dotted path with get_child_optional. The
 * exists checks test that the node is present and that its text converts to the type. Each getter
 * runs the matching check first and throws std::runtime_error naming the path on failure.
 */
#include "hebase/utils/JsonSubtree.h"

#include <stdexcept>

namespace pt = boost::property_tree;

namespace tilecrypt {

// Stores the address only; the tree must outlive this view and every view built from it.
JsonSubtree::JsonSubtree(const pt::ptree& node) : node(&node) {}

const pt::ptree* JsonSubtree::findNode(const std::string& path) const
{
  boost::optional<const pt::ptree&> child = node->get_child_optional(path);
  if (!child)
    return nullptr;
  return &*child;
}

std::vector<std::string> JsonSubtree::getAllKeys() const
{
  std::vector<std::string> res;
  for (const auto& child : *node)
    res.push_back(child.first);
  return res;
}

bool JsonSubtree::doesChildExist(const std::string& path) const
{
  return findNode(path) != nullptr;
}

// Any existing node passes, including one that holds only children; getString then returns that
// node's own text.
bool JsonSubtree::doesStringExist(const std::string& path) const
{
  return findNode(path) != nullptr;
}

// get_value_optional<int> converts the node's text. Boost's JSON reader stores every value as
// text, so a quoted "7" counts as an int too.
bool JsonSubtree::doesIntExist(const std::string& path) const
{
  const pt::ptree* n = findNode(path);
  return n != nullptr && n->get_value_optional<int>().has_value();
}

bool JsonSubtree::doesDoubleExist(const std::string& path) const
{
  const pt::ptree* n = findNode(path);
  return n != nullptr && n->get_value_optional<double>().has_value();
}

bool JsonSubtree::doesBoolExist(const std::string& path) const
{
  const pt::ptree* n = findNode(path);
  return n != nullptr && n->get_value_optional<bool>().has_value();
}

JsonSubtree JsonSubtree::getChild(const std::string& path) const
{
  const pt::ptree* n = findNode(path);
  if (n == nullptr)
    throw std::runtime_error("No subtree exists under the specified key: " +
                             path);
  return JsonSubtree(*n);
}

// Yields one view per child whether the node is an array or an object; a leaf yields an empty
// vector.
std::vector<JsonSubtree> JsonSubtree::getArrayChild(
  const std::string& path) const
{
  const pt::ptree* n = findNode(path);
  if (n == nullptr)
    throw std::runtime_error("No subtree exists under the specified key: " +
                             path);
  std::vector<JsonSubtree> res;
  for (const auto& child : *n)
    res.emplace_back(child.second);
  return res;
}

std::string JsonSubtree::getString(const std::string& path) const
{
  if (!doesStringExist(path))
    throw std::runtime_error("No string exists under the specified key: " +
                             path);
  return findNode(path)->data();
}

int JsonSubtree::getInt(const std::string& path) const
{
  if (!doesIntExist(path))
    throw std::runtime_error("No integer exists under the specified key: " +
                             path);
  return findNode(path)->get_value<int>();
}

double JsonSubtree::getDouble(const std::string& path) const
{
  if (!doesDoubleExist(path))
    throw std::runtime_error("No double exists under the specified key: " +
                             path);
  return findNode(path)->get_value<double>();
}

bool JsonSubtree::getBool(const std::string& path) const
{
  if (!doesBoolExist(path))
    throw std::runtime_error("No Boolean exists under the specified key: " +
                             path);
  return findNode(path)->get_value<bool>();
}

// Elements that do not convert are dropped silently, so [1, "x", 3] gives [1, 3]. The empty path
// makes each element check its own value.
std::vector<int> JsonSubtree::getIntArray(const std::string& path) const
{
  std::vector<int> res;
  for (const JsonSubtree& elem : getArrayChild(path))
    if (elem.doesIntExist(""))
      res.push_back(elem.getInt(""));
  return res;
}

std::vector<double> JsonSubtree::getDoubleArray(const std::string& path) const
{
  std::vector<double> res;
  for (const JsonSubtree& elem : getArrayChild(path))
    if (elem.doesDoubleExist(""))
      res.push_back(elem.getDouble(""));
  return res;
}

} // namespace tilecrypt
