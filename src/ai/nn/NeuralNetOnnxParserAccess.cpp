// Graph lookups and node attribute access of the ONNX reader.

#include <limits>
#include <stdexcept>

#include "ai/nn/NeuralNetOnnxParser.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

// Renders the attribute's type as its bare numeric enum value, for use in error messages only.
std::string typeText(const onnx::AttributeProto& a)
{
  return std::to_string(a.type);
}

} // namespace

const onnx::NodeProto& NeuralNetOnnxParser::getNode(int index) const
{
  // Out-of-range indices, negative ones included, throw std::out_of_range from at() rather than a
  // runtime_error.
  return graph().node.at(index);
}

const onnx::NodeProto& NeuralNetOnnxParser::getNode(
  const std::string& name) const
{
  // Linear scan in graph order; if several nodes share the name, the first one wins.
  for (const onnx::NodeProto& n : graph().node)
    if (n.name == name)
      return n;
  throw std::runtime_error("Node " + name + " not found");
}

const onnx::NodeProto* NeuralNetOnnxParser::findNodeByOutputName(
  const std::string& name) const
{
  // Compares the raw output names as stored in the graph, not their equivalent names, and returns
  // the first producer in graph order; nullptr when no node produces the name.
  for (const onnx::NodeProto& n : graph().node)
    for (const std::string& out : n.output)
      if (out == name)
        return &n;
  return nullptr;
}

const onnx::NodeProto& NeuralNetOnnxParser::getNodeByOutputName(
  const std::string& name) const
{
  // Throwing wrapper over findNodeByOutputName for callers that require the producer to exist.
  const onnx::NodeProto* n = findNodeByOutputName(name);
  if (!n)
    throw std::runtime_error("Node with output name " + name + " not found");
  return *n;
}

const onnx::NodeProto& NeuralNetOnnxParser::getNodeByInputName(
  const std::string& name) const
{
  // Each input is mapped through getEquivalentName before the comparison, so a consumer is found
  // by the name its input resolves to, unlike the output lookup, which compares raw names; the
  // first consumer in graph order is returned even if several exist.
  for (const onnx::NodeProto& n : graph().node)
    for (int i = 0; i < getNumInputs(n); ++i)
      if (getInputNameByIndex(n, i) == name)
        return n;
  throw std::runtime_error("Node with input name " + name + " not found");
}

const onnx::NodeProto& NeuralNetOnnxParser::getPrevNode(
  const onnx::NodeProto& node) const
{
  // Only single-input nodes have a well-defined previous node; the input name is resolved through
  // equivalences, then its producer is looked up by raw output name.
  assertNumInputs(node, 1);
  return getNodeByOutputName(getInputNameByIndex(node, 0));
}

const onnx::NodeProto& NeuralNetOnnxParser::getNextNode(
  const onnx::NodeProto& node) const
{
  // Only single-output nodes qualify; when the output feeds several nodes, the first consumer in
  // graph order is returned.
  assertNumOutputs(node, 1);
  return getNodeByInputName(node.output[0]);
}

int NeuralNetOnnxParser::getNumInputs(const onnx::NodeProto& node)
{
  // Narrows the repeated-field size to int so callers can loop with int indices.
  return static_cast<int>(node.input.size());
}

std::string NeuralNetOnnxParser::getInputNameByIndex(
  const onnx::NodeProto& node,
  int index) const
{
  // Every input name handed out by this overload is the equivalent name, so callers see through
  // data items merged by markContinuingDataItem; at() throws on a bad index.
  return getEquivalentName(node.input.at(index));
}

std::optional<std::string> NeuralNetOnnxParser::getInputNameByIndexIfExists(
  const onnx::NodeProto& node,
  int index) const
{
  // A negative index passes this test and then reaches at(), which throws std::out_of_range; only
  // indices at or past the end yield nullopt.
  if (index < getNumInputs(node))
    return getInputNameByIndex(node, index);
  return std::nullopt;
}

std::string NeuralNetOnnxParser::getInputNameByIndex(int index) const
{
  // Indexes the graph's own input list, and returns the stored name with no equivalence mapping.
  return graph().input.at(index).name;
}

void NeuralNetOnnxParser::assertNumInputs(const onnx::NodeProto& node,
                                          int count)
{
  // Requires an exact count; for a range of counts use the three-argument overload.
  if (getNumInputs(node) != count)
    throw std::runtime_error("Expecting " + node.opType + " operator to have " +
                             std::to_string(count) + " input(s), " +
                             std::to_string(getNumInputs(node)) + " found");
}

void NeuralNetOnnxParser::assertNumInputs(const onnx::NodeProto& node,
                                          int minCount,
                                          int maxCount)
{
  const int n = getNumInputs(node);
  if (n < minCount)
    throw std::runtime_error("Expecting " + node.opType +
                             " operator to have at least " +
                             std::to_string(minCount) + " input(s), " +
                             std::to_string(n) + " found");
  // A maxCount of -1 means no upper bound; e.g. min 2, max 3 with 1 input fails the "at least"
  // check, with 4 inputs the "at most" check.
  if (maxCount != -1 && n > maxCount)
    throw std::runtime_error("Expecting " + node.opType +
                             " operator to have at most " +
                             std::to_string(maxCount) + " input(s), " +
                             std::to_string(n) + " found");
}

void NeuralNetOnnxParser::assertNumOutputs(const onnx::NodeProto& node,
                                           int count)
{
  // The message prints the raw size_t count, while the comparison uses the int-narrowed count.
  if (static_cast<int>(node.output.size()) != count)
    throw std::runtime_error("Expecting " + node.opType + " operator to have " +
                             std::to_string(count) + " output(s), " +
                             std::to_string(node.output.size()) + " found");
}

std::optional<onnx::AttributeProto>
NeuralNetOnnxParser::getNodeAttributeByNameIfExists(const onnx::NodeProto& node,
                                                    const std::string& name)
{
  // Returns a copy of the first attribute with the name; later duplicates are ignored.
  for (const onnx::AttributeProto& a : node.attribute)
    if (a.name == name)
      return a;
  return std::nullopt;
}

onnx::AttributeProto NeuralNetOnnxParser::getNodeAttributeByName(
  const onnx::NodeProto& node,
  const std::string& name)
{
  std::optional<onnx::AttributeProto> a =
    getNodeAttributeByNameIfExists(node, name);
  // Missing attributes are refused with the node name, so callers need no null check.
  if (!a)
    throw std::runtime_error("Node " + node.name +
                             " is missing an attribute " + name);
  return *a;
}

int NeuralNetOnnxParser::getIntAttribute(const onnx::NodeProto& node,
                                         const onnx::AttributeProto& a)
{
  // An UNDEFINED type is accepted alongside INT and its integer field is read as is; any other
  // type is refused before narrowing.
  if (a.type != onnx::ATTRIBUTE_INT && a.type != onnx::ATTRIBUTE_UNDEFINED)
    throw std::runtime_error("Attribute " + a.name + " of node " + node.name +
                             " is of type " + typeText(a) +
                             ", while an integer (INT) attribute is expected");
  return onnx::checkedInt32(a.i, "Attribute " + a.name + " of node " +
                                   node.name);
}

double NeuralNetOnnxParser::getDoubleAttribute(const onnx::NodeProto& node,
                                               const onnx::AttributeProto& a)
{
  // The float is widened to double; INT values are converted directly, so integer-valued
  // attributes such as 1 serve where a real number is expected.
  if (a.type == onnx::ATTRIBUTE_FLOAT)
    return static_cast<double>(a.f);
  if (a.type == onnx::ATTRIBUTE_INT)
    return static_cast<double>(a.i);
  throw std::runtime_error("Attribute " + a.name + " of node " + node.name +
                           " is of type " + typeText(a) +
                           ", while a FLOAT or INT attribute is expected");
}

void NeuralNetOnnxParser::setNodeAttributeByName(int& out,
                                                 const onnx::NodeProto& node,
                                                 const std::string& name)
{
  // Throws both when the attribute is absent and when its type or value is unsuitable.
  out = getIntAttribute(node, getNodeAttributeByName(node, name));
}

void NeuralNetOnnxParser::setNodeAttributeByName(double& out,
                                                 const onnx::NodeProto& node,
                                                 const std::string& name)
{
  out = getDoubleAttribute(node, getNodeAttributeByName(node, name));
}

void NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(
  int& out,
  const onnx::NodeProto& node,
  const std::string& name,
  int defaultValue)
{
  std::optional<onnx::AttributeProto> a =
    getNodeAttributeByNameIfExists(node, name);
  // The default applies only when the attribute is absent; a present attribute of the wrong type
  // or out of int32 range still throws.
  out = a ? getIntAttribute(node, *a) : defaultValue;
}

void NeuralNetOnnxParser::setNodeAttributeByNameWithDefault(
  double& out,
  const onnx::NodeProto& node,
  const std::string& name,
  double defaultValue)
{
  std::optional<onnx::AttributeProto> a =
    getNodeAttributeByNameIfExists(node, name);
  // As with the int overload, only absence falls back to the default; a STRING attribute, for
  // example, is refused.
  out = a ? getDoubleAttribute(node, *a) : defaultValue;
}

std::optional<std::string>
NeuralNetOnnxParser::getNodeStringAttributeByNameIfExists(
  const onnx::NodeProto& node,
  const std::string& name)
{
  std::optional<onnx::AttributeProto> a =
    getNodeAttributeByNameIfExists(node, name);
  if (!a)
    return std::nullopt;
  // A plain STRING attribute yields its value directly.
  if (a->type == onnx::ATTRIBUTE_STRING)
    return a->s;
  // A STRINGS attribute is accepted as a string only when it holds exactly one element; zero or
  // two or more elements are refused.
  if (a->type == onnx::ATTRIBUTE_STRINGS) {
    if (a->strings.size() != 1)
      throw std::runtime_error(
        "Attribute " + name + " of node " + node.name +
        " contains an array of " + std::to_string(a->strings.size()) +
        " strings, while exactly one string is expected.");
    return a->strings[0];
  }
  // Any other attribute type, e.g. INT, is refused rather than converted to text.
  throw std::runtime_error("Attribute " + name + " of node " + node.name +
                           " does not represent a string");
}

std::string NeuralNetOnnxParser::getNodeStringAttributeByName(
  const onnx::NodeProto& node,
  const std::string& name)
{
  std::optional<std::string> s =
    getNodeStringAttributeByNameIfExists(node, name);
  // Absent attributes throw here; present ones of a non-string type already threw in the IfExists
  // call.
  if (!s)
    throw std::runtime_error("Node " + node.name +
                             " is missing an attribute " + name);
  return *s;
}

std::vector<int> NeuralNetOnnxParser::attributeIntsToVector(
  const onnx::AttributeProto& attribute)
{
  std::vector<int> res;
  res.reserve(attribute.ints.size());
  // Example: ints [0, INT64_MAX, -1] become [0, INT32_MAX, -1], while 3000000000 is refused by
  // checkedInt32 because it is neither an open end nor within int32.
  for (int64_t v : attribute.ints) {
    if (v == std::numeric_limits<int64_t>::max())
      res.push_back(std::numeric_limits<int32_t>::max());
    else if (v == std::numeric_limits<int64_t>::min())
      res.push_back(std::numeric_limits<int32_t>::min());
    else
      res.push_back(
        onnx::checkedInt32(v, "An element of attribute " + attribute.name));
  }
  return res;
}

void NeuralNetOnnxParser::validateNodeAttributes(
  const onnx::NodeProto& node,
  const std::vector<std::string>& allowed)
{
  // Every attribute of the node must appear in the allowed list; an empty list refuses any
  // attribute, and a node without attributes always passes.
  for (const onnx::AttributeProto& a : node.attribute) {
    bool found = false;
    for (const std::string& name : allowed)
      found = found || name == a.name;
    if (!found)
      throw std::runtime_error("Node " + node.name +
                               " includes an unknown attribute: \"" + a.name +
                               " \"");
  }
}

void NeuralNetOnnxParser::validateNodeAttributeIfExists(
  const onnx::NodeProto& node,
  const std::string& name,
  const std::string& value)
{
  std::optional<onnx::AttributeProto> a =
    getNodeAttributeByNameIfExists(node, name);
  // An absent attribute passes; when present, only the string field is compared, without checking
  // the attribute's type.
  if (a && a->s != value)
    throw std::runtime_error("Node " + node.name + " includes an attribute \"" +
                             name +
                             "\" for which the only value currently supported "
                             "is \"" +
                             value + "\", value given: " + a->s);
}

void NeuralNetOnnxParser::validateNodeAttributeIfExists(
  const onnx::NodeProto& node,
  const std::string& name,
  int value)
{
  std::optional<onnx::AttributeProto> a =
    getNodeAttributeByNameIfExists(node, name);
  // The stored 64-bit integer is compared with the int after promotion, with no type check, so a
  // non-INT attribute is compared through its integer field.
  if (a && a->i != value)
    throw std::runtime_error("Node " + node.name + " includes an attribute \"" +
                             name +
                             "\" for which the only value currently supported "
                             "is " +
                             std::to_string(value) + ", value given: " +
                             std::to_string(a->i));
}

void NeuralNetOnnxParser::validateNodeAttributeIfExists(
  const onnx::NodeProto& node,
  const std::string& name,
  const std::vector<int>& expected)
{
  std::optional<onnx::AttributeProto> a =
    getNodeAttributeByNameIfExists(node, name);
  if (!a)
    return;
  // Lengths must match and elements must agree in order; e.g. expected [1,1] rejects [1] and
  // [1,1,1].
  bool same = a->ints.size() == expected.size();
  for (size_t i = 0; same && i < expected.size(); ++i)
    same = a->ints[i] == expected[i];
  if (!same) {
    // Formats the given 64-bit values as "[a,b,...]" by hand because PrintUtils receives only the
    // int vector of expected values.
    std::string given = "[";
    for (size_t i = 0; i < a->ints.size(); ++i)
      given += (i ? "," : "") + std::to_string(a->ints[i]);
    throw std::runtime_error(
      "Node " + node.name + " includes an attribute \"" + name +
      "\" for which the only value currently supported is " +
      PrintUtils::toString(expected) + ", value given: " + given + "]");
  }
}

} // namespace tilecrypt
