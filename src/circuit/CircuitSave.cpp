// Circuit: saving, loading, copying and moving.

#include <sys/stat.h>

#include <stdexcept>

#include "circuit/Circuit.h"
#include "hebase/FileUtils.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {
namespace circuit {

namespace {

// Registers a loader under the class name "Circuit" during static initialisation. It builds an
// empty Circuit and reads the rest of the stream into it after the header.
const bool registered = Saveable::internalRegisterSaveableNoContext(
  "Circuit", [](const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<Circuit>();
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

// ---------------------------------------------------------------------------
// Saving

void Circuit::validateSavable() const
{
  // A node still in a per-shard building map has not been flushed into nodeById, so it would be
  // missing from the saved node list.
  for (int s = 0; s < NUM_SHARDS; ++s)
    if (!nodeByIdWhenBuilding[s].empty())
      throw std::runtime_error("Circuit::saveImpl - can't save a circuit "
                               "before calling CircuitContext::flush().");
  // Unlabeled inputs carry cleartext values, so saving them needs explicit permission.
  if (!unlabeledInputs.empty() && !allowSavingRawValues)
    throw std::runtime_error(
      "Circuit::save - the circuit holds the cleartext values of its "
      "unlabeled inputs. Move them to a ciphertext cache first "
      "(saveUnlabeledInputs), or allow saving them explicitly "
      "(setAllowSavingRawValues) and write to an owner-only file.");
}

std::streamoff Circuit::save(std::ostream& out) const
{
  // Validated before Saveable::save runs, so a refused circuit writes nothing to out.
  validateSavable();
  return Saveable::save(out);
}

std::streamoff Circuit::saveToOwnerOnlyFile(const std::string& fileName) const
{
  // Validated before the file is written. The mode S_IRUSR | S_IWUSR gives read and write access
  // to the owner only.
  validateSavable();
  return FileUtils::writeFileAtomically(
    fileName, S_IRUSR | S_IWUSR,
    [&](std::ostream& out) { return save(out); });
}

// Sections follow the fixed order that loadImpl reads back: nodes, unlabeled inputs as id and
// values, labels with node ids, tensor shapes by label, requirement, tensor repository, groups
// with member ids, then eras.
void Circuit::saveImpl(std::ostream& out) const
{
  validateSavable();
  BinIoUtils::writeSizeT(out, nodeById.size());
  for (const auto& [id, node] : nodeById)
    node->save(out);
  BinIoUtils::writeSizeT(out, unlabeledInputs.size());
  for (const auto& [id, vals] : unlabeledInputs) {
    BinIoUtils::writeUint64(out, id);
    vals.save(out);
  }
  BinIoUtils::writeSizeT(out, nodeIdByLabel.size());
  for (const auto& [label, id] : nodeIdByLabel) {
    BinIoUtils::writeString(out, label);
    BinIoUtils::writeUint64(out, id);
  }
  BinIoUtils::writeSizeT(out, tensorMetadataByLabel.size());
  for (const auto& [label, shape] : tensorMetadataByLabel) {
    BinIoUtils::writeString(out, label);
    shape.save(out);
  }
  requirement.save(out);
  tensorRepository->save(out);
  BinIoUtils::writeSizeT(out, groupsToNodes.size());
  for (const auto& [name, ids] : groupsToNodes) {
    BinIoUtils::writeString(out, name);
    BinIoUtils::writeSizeT(out, ids.size());
    for (uint64_t id : ids)
      BinIoUtils::writeUint64(out, id);
  }
  BinIoUtils::writeSizeT(out, eras.size());
  for (const std::shared_ptr<EraInfo>& era : eras)
    era->save(out);
}

void Circuit::loadImpl(std::istream& in)
{
  // Everything is read into a local circuit, so an exception anywhere leaves this one unchanged.
  Circuit loaded;
  // Each count is checked against a limit constant before its entries are read.
  const size_t numNodes = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  uint64_t maxId = 0;
  for (size_t i = 0; i < numNodes; ++i) {
    std::shared_ptr<Saveable> obj = Saveable::loadWithoutContext(in);
    std::shared_ptr<Node> node = std::dynamic_pointer_cast<Node>(obj);
    if (node == nullptr)
      throw std::runtime_error(
        std::string("Expected input to contain an object of type ") + "Node" +
        ". Instead found " + obj->getClassNameImpl());
    // The largest id seen sets nextNodeId below: nodes 3, 7 and 12 give 13, so newly drawn ids do
    // not collide with loaded ones.
    maxId = std::max(maxId, node->getId());
    loaded.nodeById[node->getId()] = node;
  }
  // Rejects an id that is not among the loaded nodes. Unlabeled inputs, labels and group members
  // are checked this way; tensor shapes by label are not.
  auto requireNode = [&](uint64_t id, const char* what) {
    if (loaded.nodeById.count(id) == 0)
      throw std::runtime_error(std::string("Circuit: ") + what + " names " +
                               "node " + std::to_string(id) +
                               ", which the circuit does not hold");
  };

  const size_t numUnlabeled =
    BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  for (size_t i = 0; i < numUnlabeled; ++i) {
    const uint64_t id = BinIoUtils::readUint64(in);
    requireNode(id, "an unlabeled input");
    loaded.unlabeledInputs[id].load(in);
  }
  const size_t numLabels = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  for (size_t i = 0; i < numLabels; ++i) {
    const std::string label = BinIoUtils::readString(in, MAX_STRING_LENGTH);
    const uint64_t id = BinIoUtils::readUint64(in);
    requireNode(id, "a label");
    loaded.nodeIdByLabel[label] = id;
  }
  const size_t numShapes = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ENTRIES);
  for (size_t i = 0; i < numShapes; ++i) {
    const std::string label = BinIoUtils::readString(in, MAX_STRING_LENGTH);
    loaded.tensorMetadataByLabel[label].load(in);
  }
  loaded.requirement.load(in);
  loaded.tensorRepository->load(in);
  const size_t numGroups = BinIoUtils::readSizeTChecked(in, MAX_GROUPS);
  for (size_t i = 0; i < numGroups; ++i) {
    const std::string name = BinIoUtils::readString(in, MAX_STRING_LENGTH);
    const size_t numIds = BinIoUtils::readSizeTChecked(in, MAX_GROUP_MEMBERS);
    std::set<uint64_t> ids;
    for (size_t k = 0; k < numIds; ++k) {
      const uint64_t id = BinIoUtils::readUint64(in);
      requireNode(id, "a group");
      ids.insert(id);
    }
    loaded.groupsToNodes.emplace(name, std::move(ids));
  }
  const size_t numEras = BinIoUtils::readSizeTChecked(in, MAX_LOADED_ERAS);
  loaded.eras.clear();
  for (size_t i = 0; i < numEras; ++i) {
    auto era = std::make_shared<EraInfo>();
    era->load(in);
    loaded.eras.push_back(era);
  }
  // Each node's era index must be below the number of eras read.
  for (const auto& [id, node] : loaded.nodeById)
    if (node->getEraIndex() >= static_cast<int32_t>(numEras))
      throw std::runtime_error("Circuit: node " + std::to_string(id) +
                               " names an era the circuit does not hold");
  // Edges and group membership are rebuilt from the loaded nodes rather than read from the stream.
  loaded.buildEdges();
  loaded.nextNodeId.store(static_cast<int32_t>(maxId + 1));
  loaded.populateGroupsToNodes();

  // Everything was read and checked: take it over.
  const bool allow = allowSavingRawValues;
  *this = std::move(loaded);
  // The move assignment took loaded's flag; restoring the saved value means a load never changes
  // this circuit's permission to save raw values.
  allowSavingRawValues = allow;
}

// ---------------------------------------------------------------------------
// Copying and moving

void Circuit::copyNodesFrom(const Circuit& other)
{
  // Nodes are cloned, not shared between the two circuits.
  std::map<uint64_t, std::shared_ptr<Node>> nodes;
  for (const auto& [id, node] : other.nodeById)
    nodes.emplace(id, node->clone());
  nodeById.swap(nodes);
  // Shards are copied in parallel when other reports them worth it; each task writes only its own
  // shard.
  TileLoop::run(NUM_SHARDS, other.shardsWorthParallel(), [&](int s) {
    std::map<uint64_t, std::shared_ptr<Node>> shard;
    for (const auto& [id, node] : other.nodeByIdWhenBuilding[s])
      shard.emplace(id, node->clone());
    nodeByIdWhenBuilding[s].swap(shard);
  });
}

// eras holds shared pointers, so both circuits refer to the same EraInfo objects.
void Circuit::copyMembersFrom(const Circuit& other)
{
  unlabeledInputs = other.unlabeledInputs;
  nodeIdByLabel = other.nodeIdByLabel;
  tensorMetadataByLabel = other.tensorMetadataByLabel;
  groupsToNodes = other.groupsToNodes;
  requirement = other.requirement;
  tensorRepository = other.tensorRepository;
  eras = other.eras;
  cachedParamIds = other.cachedParamIds;
  allowSavingRawValues = other.allowSavingRawValues;
}

// Edges are cleared, then rebuilt only when the source had them built, so they link the cloned
// nodes.
Circuit::Circuit(const Circuit& other) : Saveable(other)
{
  copyMembersFrom(other);
  nextNodeId.store(other.nextNodeId.load());
  copyNodesFrom(other);
  clearEdges();
  if (other.edgesBuilt.load())
    buildEdges();
}

Circuit& Circuit::operator=(const Circuit& other)
{
  nextNodeId.store(other.nextNodeId.load());
  clearEdges();
  copyNodesFrom(other);
  // On self-assignment the member copy is skipped, but the nodes are still recloned.
  if (&other != this)
    copyMembersFrom(other);
  clearEdges();
  if (other.edgesBuilt.load())
    buildEdges();
  return *this;
}

void Circuit::moveFrom(Circuit&& other)
{
  // Read first because other's edges are cleared at the end.
  const bool otherEdges = other.edgesBuilt.load();
  nodeById = std::move(other.nodeById);
  // Each moved-from member is cleared explicitly, leaving other empty whatever state the move left
  // it in.
  other.nodeById.clear();
  unlabeledInputs = std::move(other.unlabeledInputs);
  other.unlabeledInputs.clear();
  nodeIdByLabel = std::move(other.nodeIdByLabel);
  other.nodeIdByLabel.clear();
  tensorMetadataByLabel = std::move(other.tensorMetadataByLabel);
  other.tensorMetadataByLabel.clear();
  groupsToNodes = std::move(other.groupsToNodes);
  other.groupsToNodes.clear();
  requirement = std::move(other.requirement);
  tensorRepository = std::move(other.tensorRepository);
  other.tensorRepository.reset();
  eras = std::move(other.eras);
  other.eras.clear();
  cachedParamIds = std::move(other.cachedParamIds);
  other.cachedParamIds.clear();
  allowSavingRawValues = other.allowSavingRawValues;
  nextNodeId.store(other.nextNodeId.load());
  // Per-shard maps are moved in parallel, each task touching only its own shard.
  TileLoop::run(NUM_SHARDS, other.shardsWorthParallel(), [&](int s) {
    nodeByIdWhenBuilding[s] = std::move(other.nodeByIdWhenBuilding[s]);
    other.nodeByIdWhenBuilding[s].clear();
  });
  clearEdges();
  if (otherEdges)
    buildEdges();
  other.clearEdges();
}

// The Saveable base is initialised from other as an lvalue; the members are then moved.
Circuit::Circuit(Circuit&& other) : Saveable(other)
{
  moveFrom(std::move(other));
}

Circuit& Circuit::operator=(Circuit&& other)
{
  if (&other == this)
    return *this;
  clearEdges();
  moveFrom(std::move(other));
  return *this;
}

} // namespace circuit
} // namespace tilecrypt
