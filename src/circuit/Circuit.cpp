/*
 * Keeps a recorded HE computation as a graph of nodes in two phases. While recording, addNode
 * drops each node into one of 100 shard maps chosen by id, tags it with the open groups and the
 * current era, and links nothing. uniteNodeMaps then merges the shards into nodeById, and
 * buildEdges links every node to its inputs and consumers. The built graph can be ordered, pruned,
 * filled by label and read back by label. Unlabeled inputs keep their raw values here until
 * saveUnlabeledInputs hands them to a cache; after that their ids are still known as parameters.
 */
#include "circuit/Circuit.h"

#include <stdexcept>

#include "circuit/CtxtCache.h"
#include "circuit/Nodes.h"
#include "hebase/CTile.h"
#include "hebase/utils/Assert.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "math/CTileTensor.h"
#include "math/TensorIterator.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {
namespace circuit {

// Starts with a single era, so nodes added before any startEra get era index 0 (eras.size() - 1).
Circuit::Circuit()
    : tensorRepository(std::make_shared<TensorRepository>()),
      eras{std::make_shared<EraInfo>("prehistoric")}
{}

// Drops the input and consumer links of every node, both united and still in a shard, before the
// maps that hold the nodes go away.
Circuit::~Circuit() { clearEdges(); }

// ---------------------------------------------------------------------------
// Node access

std::shared_ptr<Node> Circuit::getNodeById(const uint64_t& id) const
{
  {
    // The united map is searched first, and its lock is released before a shard lock is taken, so
    // circuitMutex is never held while a shard mutex is locked.
    std::lock_guard<std::mutex> lock(circuitMutex);
    auto it = nodeById.find(id);
    if (it != nodeById.end())
      return it->second;
  }
  // Example: id 1234 lives in shard 34 while recording.
  const size_t s = id % NUM_SHARDS;
  std::lock_guard<std::mutex> lock(shardMutexes[s]);
  auto it = nodeByIdWhenBuilding[s].find(id);
  if (it == nodeByIdWhenBuilding[s].end())
    throw std::runtime_error("Could not find node with id " +
                             std::to_string(id));
  return it->second;
}

std::vector<std::shared_ptr<Node>> Circuit::getNodes() const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  std::vector<std::shared_ptr<Node>> res;
  res.reserve(nodeById.size());
  // nodeById is an ordered map, so the result comes out in ascending id order.
  for (const auto& [id, node] : nodeById)
    res.push_back(node);
  return res;
}

int Circuit::getNumNodes() const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  return static_cast<int>(nodeById.size());
}

bool Circuit::hasNodeWithOutputId(const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  return nodeById.count(id) > 0;
}

std::vector<std::complex<double>> Circuit::getRawValues(
  const uint64_t& id) const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  auto it = nodeById.find(id);
  // A node that exists but is not a plaintext input is reported the same way as a missing id.
  const InputPtxtNode* p =
    it == nodeById.end() ? nullptr
                         : dynamic_cast<const InputPtxtNode*>(it->second.get());
  if (p == nullptr)
    throw std::runtime_error("Cannot find plaintext with id " +
                             std::to_string(id));
  return p->getValues().getComplexValues();
}

// ---------------------------------------------------------------------------
// Recording and labelling

std::shared_ptr<Node> Circuit::addNode(std::shared_ptr<Node> node)
{
  // While recording, groups come only from the groups open at insertion, so a node must arrive
  // with none. It gets the index of the newest era and no links.
  if (!edgesBuilt.load()) {
    if (!node->getGroups().empty())
      throw std::runtime_error(
        "Edges are not built but a node already has groups set.");
    const size_t s = node->getId() % NUM_SHARDS;
    {
      std::lock_guard<std::mutex> lock(shardMutexes[s]);
      std::vector<std::string>& groups = node->getGroupsRef();
      groups.insert(groups.end(), openGroups.begin(), openGroups.end());
      nodeByIdWhenBuilding[s].emplace(node->getId(), node);
      node->setEraIndex(static_cast<int32_t>(eras.size()) - 1);
    }
    return node;
  }
  // After edges are built, the node goes straight into the united map and is linked at once. Its
  // input ids must already resolve, otherwise getNodeById throws.
  nodeById.emplace(node->getId(), node);
  for (uint64_t inId : node->getInputIds()) {
    std::shared_ptr<Node> in = getNodeById(inId);
    node->appendInputNode(in);
    in->addConsumer(node);
  }
  for (const std::string& g : node->getGroups())
    groupsToNodes[g].insert(node->getId());
  return node;
}

std::shared_ptr<Node> Circuit::addInputNode(
  const uint64_t& id,
  const std::vector<std::complex<double>>& values,
  int chainIndex,
  const Device& device)
{
  auto node = std::make_shared<InputCtxtNode>(id);
  node->setChainIndex(chainIndex);
  node->setDevice(device);
  // addNode may take a shard mutex, so it runs before circuitMutex is locked.
  addNode(node);
  std::lock_guard<std::mutex> lock(circuitMutex);
  setUnlabeledInput(id, values, chainIndex);
  return node;
}

void Circuit::setUnlabeledInput(const uint64_t& id,
                                const std::vector<std::complex<double>>& values,
                                int chainIndex)
{
  // Each id may be recorded as an unlabeled input only once.
  if (unlabeledInputs.count(id) > 0)
    throw std::runtime_error("Inserting unlabeled ciphertext twice. Id = " +
                             std::to_string(id));
  unlabeledInputs.emplace(id, LeveledRawValues(values, chainIndex));
}

void Circuit::unsetUnlabeledInput(const uint64_t& id)
{
  unlabeledInputs.erase(id);
}

void Circuit::setLabelCtxt(const std::string& label, uint64_t id)
{
  std::shared_ptr<Node> node = getNodeById(id);
  uint64_t labelled = id;
  // A node without inputs is labelled directly and stops counting as an unlabeled input. A
  // computed value, for example id 7, gets a new output node, say id 42, whose only input is 7,
  // and the label then points at 42.
  if (!node->getInputIds().empty()) {
    // A computed value gets an output node. It is added without holding
    // circuitMutex, so that labelling never takes a shard mutex inside
    // circuitMutex (the group operations take them the other way round).
    if (edgesBuilt.load())
      throw std::runtime_error(
        "Circuit::setLabelCtxt - a computed value can be labelled only while "
        "recording, before edges are built");
    labelled = drawNodeId();
    auto out = std::make_shared<OutputNode>(labelled);
    out->addInputId(id);
    out->setChainIndex(node->getChainIndex());
    out->setDevice(node->getDevice());
    addNode(out);
  }
  std::lock_guard<std::mutex> lock(circuitMutex);
  if (labelled == id)
    unsetUnlabeledInput(id);
  nodeIdByLabel.emplace(label, labelled);
}

void Circuit::setTensorMetadata(const std::string& label, const TTShape& shape)
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  tensorMetadataByLabel.emplace(label, shape);
}

void Circuit::uniteNodeMaps()
{
  for (int i = 0; i < NUM_SHARDS; ++i) {
    std::lock_guard<std::mutex> lock(shardMutexes[i]);
    // merge leaves behind any id already present in nodeById, so the assert requires ids to be
    // unique across all shards and the united map.
    nodeById.merge(nodeByIdWhenBuilding[i]);
    always_assert(nodeByIdWhenBuilding[i].size() == 0);
  }
}

// ---------------------------------------------------------------------------
// Built graph

void Circuit::buildEdges() const
{
  TimerSectionGuard timer("Circuit::buildEdges");
  // Existing links are cleared first, so that building twice does not duplicate inputs or
  // consumers.
  if (edgesBuilt.load())
    clearEdges();
  // Each distinct node object is linked once, even if it sits under several ids; consumers are
  // appended in address order.
  std::set<std::shared_ptr<Node>> byAddress;
  for (const auto& [id, node] : nodeById)
    byAddress.insert(node);
  for (const std::shared_ptr<Node>& n : byAddress) {
    for (uint64_t inId : n->getInputIds()) {
      std::shared_ptr<Node> in = getNodeById(inId);
      n->appendInputNode(in);
      in->addConsumer(n);
    }
  }
  // The flag is raised only after every link exists.
  edgesBuilt.exchange(true);
}

bool Circuit::shardsWorthParallel() const
{
  size_t total = 0;
  for (int s = 0; s < NUM_SHARDS; ++s) {
    std::lock_guard<std::mutex> lock(shardMutexes[s]);
    total += nodeByIdWhenBuilding[s].size();
  }
  // Example: fewer than 4096 nodes across all shards keeps the shard loops on one thread.
  return total >= MIN_PARALLEL_SHARD_NODES;
}

void Circuit::clearEdges() const
{
  {
    std::lock_guard<std::mutex> lock(circuitMutex);
    for (const auto& [id, node] : nodeById)
      node->clearEdges();
  }
  // The shard mutexes are never taken while circuitMutex is held.
  TileLoop::run(NUM_SHARDS, shardsWorthParallel(), [&](int s) {
    std::lock_guard<std::mutex> shardLock(shardMutexes[s]);
    for (const auto& [id, node] : nodeByIdWhenBuilding[s])
      node->clearEdges();
  });
  edgesBuilt.exchange(false);
}

std::vector<std::shared_ptr<Node>> Circuit::getNodesInTopologicalOrder() const
{
  if (!edgesBuilt.load())
    throw std::runtime_error(
      "Expecting edges to be built when calling getNodesInTopologicalOrder");
  const std::vector<std::shared_ptr<Node>> nodes = getNodes();
  // Keyed by execution index, so the smallest index is taken first. Equal keys keep insertion
  // order in a multimap: with ready nodes A (index 3) and B (index 1), B is emitted first.
  std::multimap<int32_t, std::shared_ptr<Node>> ready;
  for (const std::shared_ptr<Node>& n : nodes) {
    const int32_t numInputs = static_cast<int32_t>(n->getInputIds().size());
    // Every node's count of unready inputs is reset here, so the ordering may be run again.
    n->setNumUnreadyInputs(numInputs);
    if (numInputs == 0)
      ready.emplace(n->getExecutionIndex(), n);
  }
  std::vector<std::shared_ptr<Node>> res;
  res.reserve(nodes.size());
  while (!ready.empty()) {
    std::shared_ptr<Node> n = ready.begin()->second;
    ready.erase(ready.begin());
    res.push_back(n);
    for (const std::shared_ptr<Node>& c : n->getConsumers()) {
      c->reduceInputs();
      if (c->getNumUnreadyInputs() == 0)
        ready.emplace(c->getExecutionIndex(), c);
    }
  }
  // Nodes left on a cycle never reach zero unready inputs, so the output comes up short.
  if (res.size() < nodes.size())
    throw std::runtime_error("getNodesInTopologicalOrder: Not all nodes were "
                             "ordered. Most probably the circuit contains a "
                             "circle.");
  return res;
}

void Circuit::removeNode(std::shared_ptr<Node> node)
{
  // All checks run before anything changes, so a refused removal leaves the graph intact. Only a
  // leaf that is neither an output node nor a parameter can go.
  if (!edgesBuilt.load())
    throw std::runtime_error("Can't remove a node before edges are built");
  if (isUnlabeledParameters(node))
    throw std::runtime_error("Removing an unlabeled parameter leaks information");
  if (std::string(node->getGateListName()) == "OUTPUT")
    throw std::runtime_error("Cannot remove an output node");
  if (!node->getConsumers().empty())
    throw std::runtime_error("Can't remove a node with consumers");
  for (const std::shared_ptr<Node>& in : node->getInputs())
    in->removeConsumer(node->getId());
  for (const std::string& g : node->getGroups())
    groupsToNodes[g].erase(node->getId());
  node->clearEdges();
  nodeById.erase(node->getId());
}

void Circuit::deleteUnaryNodeAndReconnectInputToOutputs(
  std::shared_ptr<Node>& node)
{
  if (node->getInputs().size() != 1)
    throw std::runtime_error("Expecting unary node");
  std::shared_ptr<Node> input = node->getInputs()[0];
  // The consumers are copied first, as rewiring may change the node's own consumer list while it
  // is walked. removeNode then refuses unless the rewiring left the node with no consumers.
  const std::vector<std::shared_ptr<Node>> consumers = node->getConsumers();
  for (const std::shared_ptr<Node>& c : consumers)
    Node::replaceInputs(c, node, input);
  removeNode(node);
}

void Circuit::deleteBootstrapRealNodeAndReconnectInputsToOutputs(
  std::shared_ptr<Node>& node)
{
  if (std::string(node->getGateListName()) != "BOOTSTRAPREAL")
    throw std::runtime_error("Expecting BootstrapReal Node");
  if (node->getInputs().size() != 2 || node->getConsumers().size() != 2)
    throw std::runtime_error(
      "Expecting two inputs and two consumers for BOOTSTRAPREAL node");
  auto s0 = std::dynamic_pointer_cast<SelectorNode>(node->getConsumers()[0]);
  auto s1 = std::dynamic_pointer_cast<SelectorNode>(node->getConsumers()[1]);
  if (s0 == nullptr || s1 == nullptr)
    throw std::runtime_error(
      "Expecting selector consumers for BOOTSTRAPREAL node");
  // After the swap, s0 is the selector of output 0 and forwards input 0, while s1 forwards input
  // 1.
  if (s0->getOutputIndex() != 0)
    std::swap(s0, s1);
  std::shared_ptr<Node> in0 = node->getInputs()[0];
  std::shared_ptr<Node> in1 = node->getInputs()[1];
  const std::vector<std::shared_ptr<Node>> c0 = s0->getConsumers();
  for (const std::shared_ptr<Node>& c : c0)
    Node::replaceInputs(c, s0, in0);
  const std::vector<std::shared_ptr<Node>> c1 = s1->getConsumers();
  for (const std::shared_ptr<Node>& c : c1)
    Node::replaceInputs(c, s1, in1);
  // The selectors are removed before the BOOTSTRAPREAL node, because a node with consumers cannot
  // be removed.
  removeNode(s0);
  removeNode(s1);
  removeNode(node);
}

// ---------------------------------------------------------------------------
// Values by label

uint64_t Circuit::getNodeIdByLabel(const std::string& label) const
{
  // Reads the label map without taking circuitMutex.
  auto it = nodeIdByLabel.find(label);
  if (it == nodeIdByLabel.end())
    throw std::invalid_argument("Unknown label " + label);
  return it->second;
}

const TTShape& Circuit::getTensorMetadataShape(const std::string& label) const
{
  std::lock_guard<std::mutex> lock(circuitMutex);
  auto it = tensorMetadataByLabel.find(label);
  if (it == tensorMetadataByLabel.end())
    throw std::runtime_error("No tensor-shape registered wit label " + label);
  return it->second;
}

std::string Circuit::getTileTensorTileLabel(const std::string& label,
                                            int index)
{
  // Example: label "w" with index 0 gives "w-tensor-1".
  return label + "-tensor-" + std::to_string(index + 1);
}

void Circuit::setByLabelShare(const std::string& label,
                              std::shared_ptr<CTile> tile)
{
  std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(label));
  // Throws std::bad_cast if the labelled node is not a ciphertext input node.
  dynamic_cast<InputCtxtNode&>(*node).initOutput(std::move(tile));
}

void Circuit::setByLabelCopy(const std::string& label, const CTile& tile)
{
  auto copy = std::make_shared<CTile>(tile);
  std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(label));
  // The copy is moved to the node's executing device. value() throws if no executing device is
  // set.
  const Device& dev = node->getExecutingDevice().value();
  copy->toDevice(dev.first, dev.second);
  setByLabelShare(label, copy);
}

void Circuit::setByLabelCopy(const std::string& label,
                             const CTileTensor& tensor)
{
  TensorIterator it = tensor.getExternalIterator();
  // A do-while loop, so the first tile position is always set before the iterator advances.
  do {
    setByLabelCopy(getTileTensorTileLabel(label, it.getPos()),
                   tensor.getTileByFlatIndex(it.getPos()));
  } while (it.next());
}

std::shared_ptr<CTile> Circuit::getCTileByLabel(const std::string& label) const
{
  std::shared_ptr<Node> node = getNodeById(getNodeIdByLabel(label));
  std::shared_ptr<Tile> out;
  try {
    out = node->getOutput();
  } catch (const std::runtime_error&) {
    return nullptr;
  }
  return std::dynamic_pointer_cast<CTile>(out);
}

void Circuit::getCTileTensorByLabel(const std::string& label,
                                    CTileTensor& out) const
{
  // The result is built in a separate tensor that uses out's HE context and the shape recorded for
  // the label. out is replaced only at the end.
  CTileTensor res(out.getHeContext(), getTensorMetadataShape(label));
  TensorIterator it = res.getExternalIterator();
  do {
    const std::string tileLabel = getTileTensorTileLabel(label, it.getPos());
    std::shared_ptr<CTile> tile = getCTileByLabel(tileLabel);
    if (tile == nullptr)
      throw std::runtime_error("Circuit::getCTileTensorByLabel - the node "
                               "labelled " + tileLabel +
                               " holds no ciphertext");
    res.getTileByFlatIndexImpl(it.getPos()) = *tile;
  } while (it.next());
  res.internalSetPacked();
  out = std::move(res);
}

// ---------------------------------------------------------------------------
// Parameters

bool Circuit::isUnlabeledParameters(std::shared_ptr<Node> node) const
{
  // Parameters count whether their values are still held here or have already been handed to a
  // cache.
  return unlabeledInputs.count(node->getId()) > 0 ||
         cachedParamIds.count(node->getId()) > 0;
}

void Circuit::reuseParams(bool reuse)
{
  // nodeById.at throws for an id that is not in the united map, so this needs uniteNodeMaps to
  // have run.
  std::set<uint64_t> ids = cachedParamIds;
  for (const auto& [id, vals] : unlabeledInputs)
    ids.insert(id);
  for (uint64_t id : ids)
    nodeById.at(id)->setReusable(reuse);
}

void Circuit::saveUnlabeledInputs(CtxtCache* cache, bool clear)
{
  TimerSectionGuard timer("Circuit::saveUnlabeledInputs");
  if (cache == nullptr)
    throw std::invalid_argument(
      "Circuit::saveUnlabeledInputs - given cache is nullptr.");
  for (const auto& [id, vals] : unlabeledInputs)
    cache->setById(id, vals.getComplexValues(), vals.getChainIndex());
  if (clear) {
    // The ids are recorded before the values are dropped, so isUnlabeledParameters and reuseParams
    // still see them.
    for (const auto& [id, vals] : unlabeledInputs)
      cachedParamIds.insert(id);
    unlabeledInputs.clear();
  }
}

} // namespace circuit
} // namespace tilecrypt
