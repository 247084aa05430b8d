/*
 * Helpers for the neural-network reader tests. They find fixture files under the test source tree
 * and load them as JSON. They also turn each node of a TensorCircuit into a JSON description: its
 * kind, inputs, output shape, kind-specific attributes and non-empty weights. expectMatches walks
 * an expected JSON tree against such a description and checks only the keys the expectation lists,
 * so fixtures may leave fields out. checkFixtureCase ties these together: it runs a read callback
 * on a fresh circuit, then either checks the expected error text or compares every node in index
 * order through expectCircuit.
 */
#ifndef TESTS_NN_NNTESTUTILS_H
#define TESTS_NN_NNTESTUTILS_H

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/TransposeNode.h"

namespace tilecrypt {

inline std::string nnDataPath(const std::string& name)
{
  // TILECRYPT_TESTS_SOURCE_DIR must be defined when compiling; for example "onnx/cases.json"
  // becomes <dir>/data/onnx/cases.json.
  return std::string(TILECRYPT_TESTS_SOURCE_DIR) + "/data/" + name;
}

inline nlohmann::json readJsonFile(const std::string& path)
{
  std::ifstream in(path);
  // This is EXPECT, not ASSERT, so parsing still runs on a stream that failed to open. nlohmann
  // then throws a parse error on the empty input, after the path has already been reported.
  EXPECT_TRUE(in.good()) << path;
  return nlohmann::json::parse(in);
}

/// A node as the fixture files describe it: kind, inputs, output shape, the
/// kind's attributes and its weights (row-major values).
inline nlohmann::json describeNode(const TcNode& node)
{
  using nlohmann::json;
  json d;
  d["type"] = node.getTypeAsString();
  d["name"] = node.name;
  json inputs = json::array();
  for (const TcNode* in : node.inputNodes)
    inputs.push_back(in->index);
  d["inputs"] = inputs;
  d["outputShape"] = node.outputShape.getDimSizes();
  // These are independent ifs, not else-ifs, so a node whose type derives from several of these
  // classes collects the keys of each. A later block overwrites a same-named key such as "bias" or
  // "axis".
  if (auto s = dynamic_cast<const Sliding2DNode*>(&node)) {
    d["kernel"] = {s->kernelRows, s->kernelCols};
    d["strides"] = {s->strideRows, s->strideCols};
    d["padding"] = {s->padding.left, s->padding.right, s->padding.up,
                    s->padding.down};
    d["paddingMode"] = s->paddingMode;
  }
  if (auto c = dynamic_cast<const ConvolutionNode*>(&node)) {
    d["filters"] = c->numFilters;
    d["groups"] = c->numGroups;
    d["bias"] = c->useBias;
  }
  if (auto f = dynamic_cast<const FcNode*>(&node)) {
    d["units"] = f->numUnits;
    d["bias"] = f->useBias;
  }
  if (auto b = dynamic_cast<const BatchNormNode*>(&node)) {
    d["axis"] = b->axis;
    d["epsilon"] = b->epsilon;
  }
  if (auto p = dynamic_cast<const PolyNode*>(&node)) {
    d["coeffs"] = p->coeffs;
    d["activation"] = p->activationType;
  }
  if (auto p = dynamic_cast<const PolyApproxNode*>(&node)) {
    d["function"] = p->function;
    d["method"] = p->approximationMethod;
    d["numIterations"] = p->numIterations;
    d["scale"] = p->scale;
    d["minInput"] = p->minInput;
    d["maxInput"] = p->maxInput;
  }
  if (auto r = dynamic_cast<const ReshapeNode*>(&node))
    d["newShape"] = r->newShape.getDimSizes();
  if (auto t = dynamic_cast<const TransposeNode*>(&node))
    d["perm"] = t->perm;
  if (auto r = dynamic_cast<const ReduceNode*>(&node)) {
    d["axis"] = r->axis;
    d["keepDims"] = r->keepDims;
  }
  if (auto u = dynamic_cast<const ElementwiseBroadcastingUnaryNode*>(&node))
    d["weightIsLeft"] = u->weightIsLeftOperand;
  if (auto m = dynamic_cast<const MatMulUnaryNode*>(&node))
    d["weightIsLeft"] = m->weightIsLeftOperand;
  if (auto c = dynamic_cast<const ConcatNode*>(&node))
    d["axis"] = c->axis;
  if (auto s = dynamic_cast<const SliceNode*>(&node)) {
    d["starts"] = s->starts;
    d["ends"] = s->ends;
    d["axes"] = s->axes;
  }
  if (auto s = dynamic_cast<const SqueezeNode*>(&node))
    d["axes"] = s->axes;
  if (auto s = dynamic_cast<const UnsqueezeNode*>(&node))
    d["axes"] = s->axes;
  json weights = json::object();
  // Weights are paired with weightNames by position; at() throws std::out_of_range if there are
  // fewer names than tensors.
  for (size_t i = 0; i < node.plainWeights.size(); ++i) {
    const DoubleTensor& w = node.plainWeights[i];
    // Empty tensors, as left by random weights, are skipped, so "weights" can be an empty object
    // while the key is still present.
    if (w.size() == 0)
      continue;
    weights[node.weightNames.at(i)] = {{"shape", w.getShape()},
                                       {"values", w.getFlattened(false)}};
  }
  d["weights"] = weights;
  return d;
}

/// Compares every key the expectation lists; numbers with a relative
/// tolerance (weights pass through single precision).
inline void expectMatches(const nlohmann::json& expected,
                          const nlohmann::json& actual,
                          const std::string& where)
{
  // The tolerance is relative for large values and absolute below one. For example, e = 1000
  // allows a difference up to 1e-3, while e = 0.2 allows only 1e-6.
  if (expected.is_number() && actual.is_number()) {
    const double e = expected.get<double>();
    const double a = actual.get<double>();
    EXPECT_LE(std::fabs(e - a), 1e-6 * std::max(1.0, std::fabs(e)))
      << where << ": expected " << e << ", got " << a;
    return;
  }
  if (expected.is_object()) {
    // A failed ASSERT in a void helper returns only from this call, so sibling keys and elements
    // still get compared.
    ASSERT_TRUE(actual.is_object()) << where;
    // Only expected keys are visited; extra keys in actual are ignored, which lets fixtures check
    // a subset of attributes.
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      ASSERT_TRUE(actual.contains(it.key())) << where << "." << it.key();
      expectMatches(it.value(), actual[it.key()], where + "." + it.key());
    }
    return;
  }
  if (expected.is_array()) {
    ASSERT_TRUE(actual.is_array()) << where << ": got " << actual.dump();
    // Unlike objects, arrays must have exactly the same length before their elements are compared.
    ASSERT_EQ(expected.size(), actual.size())
      << where << ": expected " << expected.dump() << ", got "
      << actual.dump();
    for (size_t i = 0; i < expected.size(); ++i)
      expectMatches(expected[i], actual[i], where + "[" + std::to_string(i) + "]");
    return;
  }
  // Strings, booleans, null and mixed kinds fall through to exact JSON equality, so expected 1
  // against actual true fails.
  EXPECT_EQ(expected, actual) << where;
}

/// Every node of the circuit against the expected list, in index order.
inline void expectCircuit(const nlohmann::json& expectedNodes,
                          const TensorCircuit& circuit,
                          const std::string& where)
{
  // The node count is checked first so expectedNodes[i] stays in range; on a mismatch no node is
  // compared.
  ASSERT_EQ(static_cast<int>(expectedNodes.size()), circuit.getNumNodes())
    << where;
  for (int i = 0; i < circuit.getNumNodes(); ++i)
    expectMatches(expectedNodes[i], describeNode(circuit.getNode(i)),
                  where + " node " + std::to_string(i));
}

/// Expects f to throw a std::runtime_error whose message contains text.
template <typename F>
void expectRuntimeError(F f, const std::string& text)
{
  try {
    f();
    // Reached only if f returned normally; exceptions other than std::runtime_error are not caught
    // here and reach gtest.
    ADD_FAILURE() << "no error, expected: " << text;
  } catch (const std::runtime_error& e) {
    // Substring match, so the expected text can be any fragment of the message.
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

/// One fixture case: read (which fills the circuit) fails with the case's
/// "error" text, or succeeds and gives the case's "nodes".
template <typename F>
void checkFixtureCase(const nlohmann::json& c, F read)
{
  const std::string file = c["file"];
  // Every failure below, including those in nested helpers, is tagged with the fixture file name.
  SCOPED_TRACE(file);
  // A fresh circuit per case keeps nodes from an earlier case from piling into this one.
  TensorCircuit circuit{TensorCircuitConfig()};
  if (c.contains("error")) {
    expectRuntimeError([&] { read(circuit); }, c["error"].get<std::string>());
    return;
  }
  // An unexpected exception is recorded as one failure, and the node comparison is skipped because
  // the circuit may be partly filled.
  try {
    read(circuit);
  } catch (const std::exception& e) {
    ADD_FAILURE() << file << ": " << e.what();
    return;
  }
  expectCircuit(c["nodes"], circuit, file);
}

/// A tensor of a fixture file: {"shape": [...], "values": [...]}.
inline DoubleTensor tensorFromJson(const nlohmann::json& j)
{
  const std::vector<int> shape = j.at("shape").get<std::vector<int>>();
  DoubleTensor t(shape);
  t.init(shape, j.at("values").get<std::vector<double>>(), false);
  return t;
}

/// The entry of tests/data/onnx/predictions.json of one model file.
inline const nlohmann::json& torchCase(const std::string& file)
{
  // The static is loaded once, on the first call, and later calls only search it linearly; a
  // missing file makes that first call throw.
  static const nlohmann::json cases =
    readJsonFile(nnDataPath("onnx/predictions.json"));
  for (const nlohmann::json& c : cases)
    if (c.at("file") == file)
      return c;
  // Reached when no entry has a matching "file" value.
  throw std::runtime_error("no torch case " + file);
}

} // namespace tilecrypt

#endif
