#ifndef SRC_HEBASE_UTILS_JSONSUBTREE_H
#define SRC_HEBASE_UTILS_JSONSUBTREE_H

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace tilecrypt {

/// A read-only view of one node of a JsonWrapper's tree, with checked getters.
/// Paths are dotted; the empty path names the node itself. Valid while the
/// tree exists and the node is not removed.
class JsonSubtree
{
public:
  explicit JsonSubtree(const boost::property_tree::ptree& node);

  /// Keys of the node's direct children, in stored order.
  std::vector<std::string> getAllKeys() const;

  bool doesChildExist(const std::string& path) const;
  bool doesStringExist(const std::string& path) const;
  bool doesIntExist(const std::string& path) const;
  bool doesDoubleExist(const std::string& path) const;
  bool doesBoolExist(const std::string& path) const;

  JsonSubtree getChild(const std::string& path) const;
  std::vector<JsonSubtree> getArrayChild(const std::string& path) const;
  std::string getString(const std::string& path) const;
  int getInt(const std::string& path) const;
  double getDouble(const std::string& path) const;
  bool getBool(const std::string& path) const;

  /// The int elements among the children at path; other elements are skipped.
  std::vector<int> getIntArray(const std::string& path) const;

  /// The double elements among the children at path; other elements are
  /// skipped.
  std::vector<double> getDoubleArray(const std::string& path) const;

private:
  const boost::property_tree::ptree* findNode(const std::string& path) const;

  const boost::property_tree::ptree* node;
};

} // namespace tilecrypt

#endif
