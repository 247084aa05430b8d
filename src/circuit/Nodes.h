#ifndef SRC_CIRCUIT_NODES_H
#define SRC_CIRCUIT_NODES_H

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "circuit/Node.h"
#include "circuit/Types.h"
#include "hebase/CTile.h"
#include "hebase/PTile.h"

namespace tilecrypt {
namespace circuit {

class Circuit;

/// The node kinds. Most name one CTile operation and leave bringing the
/// operands and publishing the result to Node::execute(); the input, encoding,
/// barrier, selector and two-result bootstrap kinds have behaviour of their
/// own. Every kind is registered for loading under its class name.

/// Base of the kinds with inputs.
class NonInputNode : public Node
{
protected:
  using Node::Node;
};

/// One ciphertext operand, changed in place.
class UnaryNode : public NonInputNode
{
public:
  void executeOp() override;
  virtual void executeUnaryOp(CTile& c) = 0;
  NodeInputType getNodeInputType() const override { return UNARY; }

protected:
  using NonInputNode::NonInputNode;
};

/// A unary kind with one parameter.
template <typename T>
class GenericUnaryNode : public UnaryNode
{
public:
  const T& getParam() const { return param; }
  void setParam(const T& v) { param = v; }
  void printGateListParameters(std::ostream& out) const override;

protected:
  GenericUnaryNode(const uint64_t& id, const T& param)
      : UnaryNode(id), param(param)
  {}
  void saveParams(std::ostream& out) const override;
  void loadParams(std::istream& in) override;
  void assignParams(const Node& other) override
  {
    param = static_cast<const GenericUnaryNode<T>&>(other).param;
  }

  T param;
};

/// Two ciphertext operands; operand 0 is changed in place.
class BinaryCtxtNode : public NonInputNode
{
public:
  void executeOp() override;
  virtual void executeBinaryOp(CTile& a, const CTile& b) = 0;
  NodeInputType getNodeInputType() const override { return BINARY_CTXT; }

protected:
  using NonInputNode::NonInputNode;
};

class BinaryCommutativeCtxtNode : public BinaryCtxtNode
{
public:
  bool isCommutative() const override { return true; }

protected:
  using BinaryCtxtNode::BinaryCtxtNode;
};

/// A ciphertext operand, changed in place, and a plaintext operand.
class BinaryPtxtNode : public NonInputNode
{
public:
  void executeOp() override;
  virtual void executeBinaryOp(CTile& a, const PTile& b) = 0;
  NodeInputType getNodeInputType() const override { return BINARY_PTXT; }

protected:
  using NonInputNode::NonInputNode;
};

#define TC_CIRCUIT_KIND_COMMON(Name, Gate)                                    \
public:                                                                        \
  const char* getGateListName() const override { return Gate; }               \
  std::string getClassNameImpl() const override { return #Name; }             \
  std::shared_ptr<Node> clone() const override                                 \
  {                                                                            \
    return std::make_shared<Name>(*this);                                      \
  }

#define TC_CIRCUIT_UNARY_KIND(Name, Gate, Op)                                  \
  class Name : public UnaryNode                                                \
  {                                                                            \
    TC_CIRCUIT_KIND_COMMON(Name, Gate)                                         \
    explicit Name(const uint64_t& id) : UnaryNode(id) {}                       \
    void executeUnaryOp(CTile& c) override { Op; }                             \
  };

#define TC_CIRCUIT_PARAM_KIND(Name, Gate, T, Op)                               \
  class Name : public GenericUnaryNode<T>                                      \
  {                                                                            \
    TC_CIRCUIT_KIND_COMMON(Name, Gate)                                         \
    Name(const uint64_t& id, const T& param) : GenericUnaryNode<T>(id, param)  \
    {}                                                                         \
    void executeUnaryOp(CTile& c) override { Op; }                             \
  };

#define TC_CIRCUIT_BINARY_KIND(Name, Base, Gate, Other, Op)                    \
  class Name : public Base                                                     \
  {                                                                            \
    TC_CIRCUIT_KIND_COMMON(Name, Gate)                                         \
    explicit Name(const uint64_t& id) : Base(id) {}                            \
    void executeBinaryOp(CTile& a, const Other& b) override { Op; }            \
  };

TC_CIRCUIT_BINARY_KIND(SubNode, BinaryCtxtNode, "SUB", CTile, a.sub(b))
TC_CIRCUIT_BINARY_KIND(SubRawNode, BinaryCtxtNode, "SUB_RAW", CTile, a.subRaw(b))
TC_CIRCUIT_BINARY_KIND(AddNode, BinaryCommutativeCtxtNode, "ADD", CTile, a.add(b))
TC_CIRCUIT_BINARY_KIND(AddRawNode, BinaryCommutativeCtxtNode, "ADD_RAW", CTile,
                       a.addRaw(b))
TC_CIRCUIT_BINARY_KIND(MulNode, BinaryCommutativeCtxtNode, "MUL", CTile,
                       a.multiply(b))
TC_CIRCUIT_BINARY_KIND(MulRawNode, BinaryCommutativeCtxtNode, "MUL_RAW", CTile,
                       a.multiplyRaw(b))
TC_CIRCUIT_BINARY_KIND(SubPlainNode, BinaryPtxtNode, "PSUB", PTile,
                       a.subPlain(b))
TC_CIRCUIT_BINARY_KIND(SubPlainRawNode, BinaryPtxtNode, "PSUB_RAW", PTile,
                       a.subPlainRaw(b))
TC_CIRCUIT_BINARY_KIND(AddPlainNode, BinaryPtxtNode, "PADD", PTile,
                       a.addPlain(b))
TC_CIRCUIT_BINARY_KIND(AddPlainRawNode, BinaryPtxtNode, "PADD_RAW", PTile,
                       a.addPlainRaw(b))
TC_CIRCUIT_BINARY_KIND(MulPlainNode, BinaryPtxtNode, "PMUL", PTile,
                       a.multiplyPlain(b))
TC_CIRCUIT_BINARY_KIND(MulPlainRawNode, BinaryPtxtNode, "PMUL_RAW", PTile,
                       a.multiplyPlainRaw(b))

TC_CIRCUIT_UNARY_KIND(OutputNode, "OUTPUT", (void)c)
TC_CIRCUIT_UNARY_KIND(SquareNode, "SQ", c.square())
TC_CIRCUIT_UNARY_KIND(SquareRawNode, "SQ_RAW", c.squareRaw())
TC_CIRCUIT_UNARY_KIND(RelinNode, "RELIN", c.relinearize())
TC_CIRCUIT_UNARY_KIND(RescNode, "RESC", c.rescale())
TC_CIRCUIT_UNARY_KIND(RescRawNode, "RESC_RAW", c.rescaleRaw())
TC_CIRCUIT_UNARY_KIND(NegNode, "NEG", c.negate())
TC_CIRCUIT_UNARY_KIND(ConjNode, "CONJ", c.conjugate())
TC_CIRCUIT_UNARY_KIND(ConjRawNode, "CONJ_RAW", c.conjugateRaw())
TC_CIRCUIT_UNARY_KIND(BootstrapNode, "BOOTSTRAP", c.bootstrap())
TC_CIRCUIT_UNARY_KIND(MultiplyImaginaryUnitNode, "MUL_IMAGINARY_UNIT",
                      c.multiplyImaginaryUnit())
TC_CIRCUIT_UNARY_KIND(NullifyImaginaryPartNode, "NULLIFY_IMAGINARY_PART",
                      c.nullifyImaginaryPart())

TC_CIRCUIT_PARAM_KIND(ToDeviceNode, "TO_DEVICE", Device,
                      c.toDevice(param.first, param.second))
TC_CIRCUIT_PARAM_KIND(SetCINode, "SET_CI", int, c.setChainIndex(param))
TC_CIRCUIT_PARAM_KIND(RotateNode, "ROTATE", int, c.rotate(param))
TC_CIRCUIT_PARAM_KIND(AddScalarIntNode, "ADD_SCALAR_INT", int,
                      c.addScalar(param))
TC_CIRCUIT_PARAM_KIND(AddScalarDoubleNode, "ADD_SCALAR_DOUBLE", double,
                      c.addScalar(param))
TC_CIRCUIT_PARAM_KIND(AddScalarComplexNode, "ADD_SCALAR_COMPLEX",
                      std::complex<double>, c.addScalar(param))
TC_CIRCUIT_PARAM_KIND(MultiplyScalarIntNode, "MUL_SCALAR_INT", int,
                      c.multiplyScalar(param))
TC_CIRCUIT_PARAM_KIND(MultiplyScalarDoubleNode, "MUL_SCALAR_DOUBLE", double,
                      c.multiplyScalar(param))
TC_CIRCUIT_PARAM_KIND(MultiplyScalarComplexNode, "MUL_SCALAR_COMPLEX",
                      std::complex<double>, c.multiplyScalar(param))

/// An encrypted input: its value is placed before the run (initOutput).
class InputCtxtNode : public Node
{
  TC_CIRCUIT_KIND_COMMON(InputCtxtNode, "READ")
  explicit InputCtxtNode(const uint64_t& id) : Node(id) {}
  NodeInputType getNodeInputType() const override { return NO_INPUT; }
  void executeOp() override {}
  /// Publishes the value placed by initOutput.
  void execute() override { setReady(); }
  /// The value this node offers in the coming run (shared, not copied).
  void initOutput(std::shared_ptr<CTile> value);
};

/// A plaintext input: raw values encoded when the node runs.
class InputPtxtNode : public Node
{
  TC_CIRCUIT_KIND_COMMON(InputPtxtNode, "SET")
  /// Keeps a compressed copy of the values.
  InputPtxtNode(const uint64_t& id, const LeveledRawValues& values);
  NodeInputType getNodeInputType() const override { return NO_INPUT; }
  void prepareForCircuitRun(const HeContext& he,
                            const TensorRepository& repository) override;
  void executeOp() override;
  void execute() override;
  const LeveledRawValues& getValues() const { return values; }
  /// Moves the encoding of the values to another chain index.
  void setValuesChainIndex(int ci) { values.setChainIndex(ci); }

protected:
  void saveParams(std::ostream& out) const override;
  void loadParams(std::istream& in) override;
  void assignParams(const Node& other) override;

private:
  LeveledRawValues values;
  const HeContext* context = nullptr;
};

/// A message tile cut out of a tensor of the run circuit's repository.
class ExtractMTileNode : public Node
{
  TC_CIRCUIT_KIND_COMMON(ExtractMTileNode, "EXTRACT_MTILE")
  ExtractMTileNode(const uint64_t& id, int tensorId, int tileFlatIndex)
      : Node(id), tensorId(tensorId), tileFlatIndex(tileFlatIndex)
  {}
  NodeInputType getNodeInputType() const override { return NO_INPUT; }
  void prepareForCircuitRun(const HeContext& he,
                            const TensorRepository& repository) override;
  void executeOp() override;
  void execute() override;
  void printGateListParameters(std::ostream& out) const override;

  int getTensorId() const { return tensorId; }
  int getTileFlatIndex() const { return tileFlatIndex; }
  /// The tile's values from the circuit's repository; the real form is
  /// empty for a tensor held as complex.
  std::vector<double> getRawValues(Circuit& c) const;
  std::vector<std::complex<double>> getRawValuesComplex(Circuit& c) const;
  /// Signature of the tile's values in the form the tensor is held in,
  /// folded with the encoding chain index.
  uint64_t getSignature(Circuit& c, int chainIndex) const;

protected:
  void saveParams(std::ostream& out) const override;
  void loadParams(std::istream& in) override;
  void assignParams(const Node& other) override;

private:
  /// The tile's values as complex numbers, read in the tensor's own form.
  static std::vector<std::complex<double>> tileValues(
    const TensorRepository& repo,
    int tensorId,
    int tileIndex);

  const HeContext* context = nullptr;
  const TensorRepository* repository = nullptr;
  int tensorId = 0;
  int tileFlatIndex = 0;
};

/// Encodes its message-tile operand into a plaintext.
class EncodeNode : public NonInputNode
{
  TC_CIRCUIT_KIND_COMMON(EncodeNode, "ENCODE")
  EncodeNode(const uint64_t& id, const uint64_t& inputId, int encodeChainIndex);
  NodeInputType getNodeInputType() const override { return UNARY; }
  void prepareForCircuitRun(const HeContext& he,
                            const TensorRepository& repository) override;
  void execute() override;
  void executeOp() override;
  int getEncodeChainIndex() const { return encodeChainIndex; }
  void setEncodeChainIndex(int ci) { encodeChainIndex = ci; }

protected:
  void saveParams(std::ostream& out) const override;
  void loadParams(std::istream& in) override;
  void assignParams(const Node& other) override;

private:
  const HeContext* context = nullptr;
  int encodeChainIndex = 0;
};

/// Waits for all its inputs and takes no value from them.
class BarrierNode : public NonInputNode
{
  TC_CIRCUIT_KIND_COMMON(BarrierNode, "BARRIER")
  explicit BarrierNode(const uint64_t& id) : NonInputNode(id) {}
  NodeInputType getNodeInputType() const override { return BARRIER; }
  void execute() override;
  void executeOp() override {}
};

/// Bootstraps two real ciphertexts together; two results.
class BootstrapRealNode : public Node
{
  TC_CIRCUIT_KIND_COMMON(BootstrapRealNode, "BOOTSTRAPREAL")
  explicit BootstrapRealNode(const uint64_t& id) : Node(id) {}
  NodeInputType getNodeInputType() const override { return BOOTSTRAP_REAL; }
  void prepareForCircuitRun(const HeContext& he,
                            const TensorRepository& repository) override;
  void execute() override;
  /// Refreshes both results with the context's own bootstrap evaluator.
  void executeOp() override;

private:
  const HeContext* context = nullptr;
};

/// Forwards one result of a two-result input, without copying.
class SelectorNode : public Node
{
  TC_CIRCUIT_KIND_COMMON(SelectorNode, "SELECTOR")
  SelectorNode(const uint64_t& id, int outputIndex)
      : Node(id), outputIndex(outputIndex)
  {}
  NodeInputType getNodeInputType() const override { return UNARY; }
  void execute() override;
  void executeOp() override {}
  int getOutputIndex() const { return outputIndex; }

protected:
  void saveParams(std::ostream& out) const override;
  void loadParams(std::istream& in) override;
  void assignParams(const Node& other) override;

private:
  int outputIndex = 0;
};

#undef TC_CIRCUIT_UNARY_KIND
#undef TC_CIRCUIT_PARAM_KIND
#undef TC_CIRCUIT_BINARY_KIND
#undef TC_CIRCUIT_KIND_COMMON

/// The class names of all node kinds, in registration order.
const std::vector<std::string>& getNodeKindClassNames();

} // namespace circuit
} // namespace tilecrypt

#endif
