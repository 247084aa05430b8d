/*
 * Provides an HE context that executes nothing: it hands out ciphertexts, plaintexts, encoders and
 * bootstrap evaluators that record into its circuit member, which also owns node ids and the
 * tensor repository. It is configured either directly by init, which accepts only security level
 * 0, or by imitate, which copies another context's requirement, traits and default device so that
 * the recording matches it. The log methods are where recorded nodes enter the circuit. flush then
 * merges node maps, fills both group tables and builds edges.
 */
#include "circuit/CircuitContext.h"

#include <stdexcept>
#include <typeinfo>

#include "circuit/CircuitBootstrapEvaluator.h"
#include "circuit/CircuitCiphertext.h"
#include "circuit/CircuitPlaintext.h"
#include "circuit/Nodes.h"
#include "hebase/CTile.h"
#include "hebase/PTile.h"
#include "hebase/utils/Assert.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"
#include "math/TensorIterator.h"

namespace tilecrypt {

CircuitContext::CircuitContext()
{
  // These are defaults only; imitate replaces all of them except IsCircuitRecording.
  traits.setSupportsCKKSBootstrapping(true);
  traits.setAutomaticallyManagesChainIndices(true);
  traits.setSupportsChainIndices(true);
  traits.setSupportsExplicitChainIndices(true);
  traits.setSupportsComplexNumbers(true);
  traits.setIsCircuitRecording(true);
  traits.setSupportsBootstrapTwoCiphertexts(true);
}

CircuitContext::~CircuitContext() = default;

// ---------------------------------------------------------------------------
// Set-up

void CircuitContext::imitate(const HeContext& he)
{
  validateNotInit();
  HeConfigRequirement req = he.getHeConfigRequirement();
  // Forced to 0 because isConfigRequirementFeasible accepts nothing else; otherwise the
  // requirement of any real context would make init throw.
  req.securityLevel = 0;
  // The recording runs on no device of its own; the default device is taken
  // over below without hybrid utilisation.
  req.hybridDeviceUtilization = false;
  req.defaultDevice = DEVICE_CPU;
  req.defaultDeviceId = 0;
  // Traits are swapped before init so init sees the imitated ones. On failure they are restored,
  // so a failed imitate leaves them as they were.
  const HeTraits previousTraits = traits;
  traits = he.getTraits();
  traits.setIsCircuitRecording(true);
  try {
    init(req);
  } catch (...) {
    traits = previousTraits;
    throw;
  }
  // The device is taken over only after init has succeeded.
  const std::pair<DeviceType, int> device = he.getDefaultDevice();
  defaultDevice = device.first;
  defaultDeviceId = device.second;
  hybridDeviceUtilization = false;
}

void CircuitContext::imitate(CTileTensor& out, const CTileTensor& like)
{
  const TTShape& shape = like.getShape();
  DoubleTensor ones;
  ones.init(shape.getOriginalSizes(false), 1.0);
  // Fills out with an encryption of ones shaped like like. Each tile becomes a new input node laid
  // out the same way, without copying like's values.
  TTEncoder(out.getHeContext(), NONE).encodeEncrypt(out, shape, ones, -1);
}

void CircuitContext::init(const HeConfigRequirement& req)
{
  validateNotInit();
  if (!isConfigRequirementFeasible(req))
    throw std::runtime_error("Given configuration requirement is not feasible");
  // A bootstrappable requirement with an explicit BootstrapConfig must name its target, because
  // getChainIndexAfterBootstrapping returns it as is. A requirement with no config passes this
  // check.
  if (req.bootstrappable && req.bootstrapConfig.has_value() &&
      req.bootstrapConfig->targetChainIndex == -1)
    throw std::runtime_error("targetChainIndex must be specified");
  // If HeContext::init or initBootstrap throws, the base state is rolled back to what it was
  // before this call.
  const BaseState state = saveBaseState();
  try {
    HeContext::init(req);
    if (req.bootstrappable)
      initBootstrap();
  } catch (...) {
    restoreBaseState(state);
    throw;
  }
  // The circuit receives the requirement only after initialization fully succeeds.
  circuit.setRequirement(req);
}

// ---------------------------------------------------------------------------
// Recording

void CircuitContext::logInputNode(const CircuitCiphertext& c) const
{
  // The input node records the ciphertext's current id, values, chain index and device.
  circuit.addInputNode(
    c.getId(), c.getValues(), c.getChainIndex(), c.getCurrentDevice());
}

void CircuitContext::logOperator(std::shared_ptr<circuit::Node> node) const
{
  // Nodes with a plaintext input must go through logPlaintextOperator, which also records the
  // plaintext's input node.
  if (node->getNodeInputType() == circuit::BINARY_PTXT)
    throw std::runtime_error("logOperator: Adding a plaintext node.");
  circuit.addNode(node);
}

void CircuitContext::logMultiOutputsOperator(
  std::shared_ptr<circuit::Node> node,
  const std::vector<uint64_t>& outputIds) const
{
  circuit.addNode(node);
  // Adds one selector per output id, after the operator node. Example: outputIds {17, 18} give
  // selector 17 with index 0 and selector 18 with index 1, each taking the operator's id as input
  // and its chain index and device. The execution index is the output id itself.
  for (size_t i = 0; i < outputIds.size(); ++i) {
    auto sel = std::make_shared<circuit::SelectorNode>(outputIds[i],
                                                       static_cast<int>(i));
    sel->setExecutionIndex(static_cast<int32_t>(outputIds[i]));
    sel->addInputId(node->getId());
    sel->setChainIndex(node->getChainIndex());
    sel->setDevice(node->getDevice());
    circuit.addNode(sel);
  }
}

void CircuitContext::logPlaintextOperator(std::shared_ptr<circuit::Node> node,
                                          const CircuitPlaintext& p) const
{
  circuit.addNode(node);
  // A plaintext encoded in the circuit already has a node. Any other plaintext gets an input node
  // holding its values and chain index, added after the operator that uses it.
  if (p.encodedInCircuit)
    return;
  auto in = std::make_shared<circuit::InputPtxtNode>(
    p.id, circuit::LeveledRawValues(p.values, p.getChainIndex()));
  in->setChainIndex(p.getChainIndex());
  in->setDevice(p.getCurrentDevice());
  circuit.addNode(in);
}

void CircuitContext::addToTensorRepository(int tensorId,
                                           const DoubleTensor& tensor,
                                           const TTShape& shape) const
{
  circuit.getTensorRepository()->add(tensorId, tensor, shape);
}

void CircuitContext::addToTensorRepository(int tensorId,
                                           const ComplexTensor& tensor,
                                           const TTShape& shape) const
{
  circuit.getTensorRepository()->add(tensorId, tensor, shape);
}

uint64_t CircuitContext::drawNodeId() const { return circuit.drawNodeId(); }

circuit::Circuit& CircuitContext::getCircuit() const { return circuit; }

// ---------------------------------------------------------------------------
// Labelling and flushing

void CircuitContext::labelCtxt(const CTile& tile, const std::string& label)
{
  const CircuitCiphertext& c =
    dynamic_cast<const CircuitCiphertext&>(tile.getImpl());
  const CircuitContext& owner =
    dynamic_cast<const CircuitContext&>(c.getHeContext());
  // Compares addresses, so a CTile of another CircuitContext is refused even if its configuration
  // is identical.
  if (&owner != this)
    throw std::runtime_error("Can't label a CTile of a different context");
  if (!c.hasId())
    throw std::runtime_error(
      "Can't label a CTile that was never encrypted or loaded");
  circuit.setLabelCtxt(label, c.getId());
}

void CircuitContext::labelCtxt(const CTileTensor& t, const std::string& label)
{
  TensorIterator it = t.getExternalIterator();
  // The metadata is stored before the tiles are labelled. The do-while labels the iterator's first
  // position before calling next(), so a one-tile tensor still gets labelled, and each tile's
  // label is derived from label and its flat index.
  circuit.setTensorMetadata(label, t.getShape());
  do {
    const int i = it.getPos();
    labelCtxt(t.getTileByFlatIndex(i),
              circuit::Circuit::getTileTensorTileLabel(label, i));
  } while (it.next());
}

void CircuitContext::flush()
{
  // Node maps are united before the group tables are filled from them. Edges are built only on the
  // first flush that finds them missing.
  circuit.uniteNodeMaps();
  circuit.populateNodesToGroups();
  circuit.populateGroupsToNodes();
  if (!circuit.areEdgesBuilt())
    circuit.buildEdges();
}

// ---------------------------------------------------------------------------
// Tile recording hook

bool CircuitContext::startIndependentBlock() const
{
  // The group is opened with unique set, and its name is the same constant that
  // endIndependentBlock closes.
  return circuit.tryStartGroup(circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL,
                               true);
}

void CircuitContext::endIndependentBlock() const
{
  circuit.endGroup(circuit::SchedulerHints::EMBARRASSINGLY_PARALLEL);
}

int CircuitContext::drawTensorId() const
{
  return circuit.getTensorRepository()->drawTensorId();
}

void CircuitContext::encodeWithMTile(PTile& res,
                                     int tensorId,
                                     const DoubleTensor& vals,
                                     const TTShape& shape,
                                     int tileIndex,
                                     int chainIndex) const
{
  CircuitEncoder(*this).encodeWithMTile(
    res.getImpl(), tensorId, vals, shape, tileIndex, chainIndex);
}

void CircuitContext::encodeWithMTile(PTile& res,
                                     int tensorId,
                                     const ComplexTensor& vals,
                                     const TTShape& shape,
                                     int tileIndex,
                                     int chainIndex) const
{
  CircuitEncoder(*this).encodeWithMTile(
    res.getImpl(), tensorId, vals, shape, tileIndex, chainIndex);
}

// ---------------------------------------------------------------------------
// HeContext

void CircuitContext::saveImpl(std::ostream& out, const PublicFunctions& pf) const
{
  HeContext::saveImpl(out, pf);
}

void CircuitContext::loadImpl(std::istream& in)
{
  HeContext::loadImpl(in);
  // After the base state is loaded, the bootstrap evaluator is rebuilt from it.
  initBootstrapEvaluator();
}

bool CircuitContext::isConfigRequirementFeasible(
  const HeConfigRequirement& req) const
{
  // Security level 0 is the only feasible requirement; every other part of req is accepted.
  return req.securityLevel == 0;
}

std::shared_ptr<AbstractCiphertext> CircuitContext::createAbstractCipher() const
{
  return std::make_shared<CircuitCiphertext>(*this);
}

std::shared_ptr<AbstractPlaintext> CircuitContext::createAbstractPlain() const
{
  return std::make_shared<CircuitPlaintext>(*this);
}

std::shared_ptr<AbstractEncoder> CircuitContext::getEncoder() const
{
  return std::make_shared<CircuitEncoder>(*this);
}

std::shared_ptr<AbstractBootstrapEvaluator>
CircuitContext::createAbstractBootstrapEvaluator(
  const BootstrapConfig& config) const
{
  return std::make_shared<CircuitBootstrapEvaluator>(*this, config);
}

// No key material exists here, so a secret key is always reported and the secret-key save and load
// below do nothing.
bool CircuitContext::hasSecretKey() const { return true; }

int CircuitContext::slotCount() const
{
  return getHeConfigRequirement().numSlots;
}

int CircuitContext::getTopChainIndex() const
{
  return getHeConfigRequirement().multiplicationDepth;
}

int CircuitContext::getSecurityLevel() const { return 0; }

void CircuitContext::printSignature(std::ostream& out) const
{
  HeContext::printSignature(out);
  if (isInitialized())
    out << "Slots = " << slotCount() << std::endl;
}

std::shared_ptr<std::vector<uint64_t>> CircuitContext::getModulusChain() const
{
  return std::make_shared<std::vector<uint64_t>>(modulusChain);
}

void CircuitContext::setModulusChain(
  const std::shared_ptr<std::vector<uint64_t>>& chain)
{
  // A null chain clears the stored chain.
  modulusChain = chain ? *chain : std::vector<uint64_t>();
}

void CircuitContext::saveSecretKey(std::ostream&, bool) {}

void CircuitContext::loadSecretKey(std::istream&, bool) {}

std::string CircuitContext::getLibraryName() const { return "Circuit"; }

std::string CircuitContext::getSchemeName() const { return "Circuit"; }

std::string CircuitContext::getSignature() const
{
  // Example: 16 slots give "Circuit_DEG32".
  return getSchemeName() + "_DEG" + std::to_string(2 * slotCount());
}

std::shared_ptr<HeContext> CircuitContext::clone() const
{
  // Returns a new context from the default constructor; none of this one's configuration, traits
  // or recorded circuit is carried over.
  return std::make_shared<CircuitContext>();
}

double CircuitContext::getAccurateScale(int) const { return getDefaultScale(); }

int CircuitContext::getMinChainIndexForBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  const int ci = getBootstrapConfig().minChainIndexForBootstrapping;
  // An unset -1 in the config is reported as 0.
  return ci == -1 ? 0 : ci;
}

int CircuitContext::getChainIndexAfterBootstrapping() const
{
  validateInit();
  always_assert(getBootstrappable());
  return getBootstrapConfig().targetChainIndex;
}

bool CircuitContext::publicFunctionsSupported(const PublicFunctions&) const
{
  return true;
}

} // namespace tilecrypt
