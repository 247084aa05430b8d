#ifndef SRC_CIRCUIT_CIRCUIT_H
#define SRC_CIRCUIT_CIRCUIT_H

#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "circuit/Node.h"
#include "circuit/TensorRepository.h"
#include "circuit/Types.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/utils/Saveable.h"
#include "math/TTShape.h"

namespace tilecrypt {

class CTile;
class CTileTensor;

namespace circuit {

class CtxtCache;

/// A named phase of a recording. Shared between copies of a circuit.
class EraInfo : public SaveableBasic
{
public:
  static constexpr int64_t MAX_NAME_LENGTH = 10240;

  explicit EraInfo(const std::string& name = "") : name(name) {}
  ~EraInfo() override;

  const std::string& getName() const { return name; }
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

private:
  std::string name;
};

/// A recorded computation: a directed acyclic graph of HE operation nodes,
/// with labels for its inputs and outputs, the raw values of the inputs that
/// carry no label (the model parameters), tile-tensor shapes per label,
/// groups and eras, the recording's configuration requirement and a tensor
/// repository.
///
/// Two phases. While recording, nodes are added from any number of threads
/// into 100 build shards (node id mod 100), each under its own mutex, and no
/// edges exist. uniteNodeMaps and buildEdges turn it into the built graph,
/// which one thread at a time orders, rewrites, copies, saves and runs.
///
/// Locks: a recording addNode takes one shard mutex; the group operations
/// take all shard mutexes in ascending order, then circuitMutex; no
/// operation takes a shard mutex while it holds circuitMutex, so labelling,
/// lookups and group changes may run from several threads at once.
///
/// Cleartext at rest: a circuit that still holds unlabeled input values (the
/// cleartext of what the recording encrypted) saves only after an explicit
/// setAllowSavingRawValues(true); saveToOwnerOnlyFile writes such a circuit
/// to a file only its owner can read.
class Circuit : public Saveable
{
public:
  static constexpr int NUM_SHARDS = 100;
  static constexpr int64_t MAX_STRING_LENGTH = 10240;
  static constexpr size_t MAX_GROUPS = 10000;
  static constexpr size_t MAX_GROUP_MEMBERS = 1000000;
  /// Largest node id: ids come from a 32-bit counter, which continues one
  /// above the largest id of a loaded circuit.
  static constexpr uint64_t MAX_NODE_ID = 0x7FFFFFFEULL;
  static constexpr size_t MAX_LOADED_ERAS = 1000000;
  static constexpr size_t MAX_LOADED_ENTRIES = MAX_NODE_ID;
  /// Fewest nodes in the build shards for which their loops run in
  /// parallel.
  static constexpr size_t MIN_PARALLEL_SHARD_NODES = 4096;

  Circuit();
  Circuit(const Circuit& other);
  Circuit(Circuit&& other);
  Circuit& operator=(const Circuit& other);
  Circuit& operator=(Circuit&& other);
  ~Circuit() override;

  // ---- Node access -----------------------------------------------------------

  std::shared_ptr<Node> getNodeById(const uint64_t& id) const;
  /// The nodes of the united map, ascending id.
  std::vector<std::shared_ptr<Node>> getNodes() const;
  int getNumNodes() const;
  bool hasNodeWithOutputId(const uint64_t& id) const;
  /// The raw values of a plaintext input node in complex form.
  std::vector<std::complex<double>> getRawValues(const uint64_t& id) const;

  // ---- Recording and labelling -------------------------------------------------

  /// Draws the next node id.
  uint64_t drawNodeId() { return static_cast<uint64_t>(nextNodeId.fetch_add(1)); }
  int32_t getNextNodeId() const { return nextNodeId.load(); }
  std::shared_ptr<Node> addNode(std::shared_ptr<Node> node);
  /// Adds the input node of an encrypted recording value and keeps its
  /// values as an unlabeled input.
  std::shared_ptr<Node> addInputNode(const uint64_t& id,
                                     const std::vector<std::complex<double>>& values,
                                     int chainIndex,
                                     const Device& device);
  void setUnlabeledInput(const uint64_t& id,
                         const std::vector<std::complex<double>>& values,
                         int chainIndex);
  void unsetUnlabeledInput(const uint64_t& id);
  /// Labels an input node, or adds an output node for a computed value and
  /// labels that. A label keeps its first node. Computed values are labelled
  /// only while recording.
  void setLabelCtxt(const std::string& label, uint64_t id);
  void setTensorMetadata(const std::string& label, const TTShape& shape);
  void uniteNodeMaps();

  // ---- Built graph ---------------------------------------------------------------

  void buildEdges() const;
  void clearEdges() const;
  bool areEdgesBuilt() const { return edgesBuilt.load(); }
  /// Kahn order; among ready nodes the smaller execution index first, equal
  /// indexes in the order they became ready.
  std::vector<std::shared_ptr<Node>> getNodesInTopologicalOrder() const;
  void removeNode(std::shared_ptr<Node> node);
  void deleteUnaryNodeAndReconnectInputToOutputs(std::shared_ptr<Node>& node);
  void deleteBootstrapRealNodeAndReconnectInputsToOutputs(
    std::shared_ptr<Node>& node);

  // ---- Values by label -------------------------------------------------------------

  uint64_t getNodeIdByLabel(const std::string& label) const;
  const TTShape& getTensorMetadataShape(const std::string& label) const;
  /// label + "-tensor-" + (index + 1).
  static std::string getTileTensorTileLabel(const std::string& label,
                                            int index);
  void setByLabelShare(const std::string& label, std::shared_ptr<CTile> tile);
  void setByLabelCopy(const std::string& label, const CTile& tile);
  void setByLabelCopy(const std::string& label, const CTileTensor& tensor);
  /// The labelled node's ciphertext result, or an empty pointer.
  std::shared_ptr<CTile> getCTileByLabel(const std::string& label) const;
  /// Fails, leaving out unchanged, when a tile's node holds no ciphertext.
  void getCTileTensorByLabel(const std::string& label, CTileTensor& out) const;
  const std::map<std::string, uint64_t>& getLabels() const
  {
    return nodeIdByLabel;
  }

  // ---- Parameters (unlabeled inputs) ------------------------------------------------

  /// Whether the node is an unlabeled input, held here or moved to a cache.
  bool isUnlabeledParameters(std::shared_ptr<Node> node) const;
  /// Marks every unlabeled input, held here or moved to a cache, reusable or
  /// not.
  void reuseParams(bool reuse);
  /// Hands the unlabeled inputs' values to the cache; with clear, drops them
  /// here (their ids stay known as parameters).
  void saveUnlabeledInputs(CtxtCache* cache, bool clear);
  const std::map<uint64_t, LeveledRawValues>& getUnlabeledInputs() const
  {
    return unlabeledInputs;
  }

  // ---- Groups and eras ----------------------------------------------------------------

  void startGroup(const std::string& name, bool unique);
  /// Like startGroup, but a group of that name already open is no error:
  /// nothing is opened and false returned.
  bool tryStartGroup(const std::string& name, bool unique);
  void endGroup(const std::string& name);
  /// Takes node out of the group (and the group's table).
  void removeFromGroup(const std::shared_ptr<Node>& node,
                       const std::string& group);
  void populateNodesToGroups();
  void populateGroupsToNodes();
  const std::set<std::string>& getOpenGroups() const { return openGroups; }
  const std::map<std::string, std::set<uint64_t>>& getGroupsToNodes() const
  {
    return groupsToNodes;
  }
  /// Appends an era; later nodes belong to it.
  void startEra(const std::string& name);
  const std::vector<std::shared_ptr<EraInfo>>& getEras() const { return eras; }

  // ---- Other members ---------------------------------------------------------------------

  const HeConfigRequirement& getRequirement() const { return requirement; }
  void setRequirement(const HeConfigRequirement& r) { requirement = r; }
  std::shared_ptr<TensorRepository> getTensorRepository() const
  {
    return tensorRepository;
  }

  // ---- Text views ---------------------------------------------------------------------------

  void writeGateList(std::ostream& out) const;
  void printStats(std::ostream& out) const;

  // ---- Saving -----------------------------------------------------------------------------------

  /// Allows saving the cleartext values of unlabeled inputs (off by
  /// default).
  void setAllowSavingRawValues(bool allow) { allowSavingRawValues = allow; }
  bool getAllowSavingRawValues() const { return allowSavingRawValues; }
  /// Refuses an unflushed circuit, and one that holds unlabeled input values
  /// unless saving them was allowed, before writing anything.
  std::streamoff save(std::ostream& out) const override;
  using Saveable::load;
  /// Saves to a file readable and writable by its owner only.
  std::streamoff saveToOwnerOnlyFile(const std::string& fileName) const;
  int getContextId() const override { return -1; }
  void saveImpl(std::ostream& out) const override;
  /// On failure the circuit keeps its previous content.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "Circuit"; }

private:
  class AllShardsLock;
  void lockAllShards() const;
  void unlockAllShards() const;
  /// Whether the build shards hold enough nodes for the shard loops of
  /// copying, moving and clearing to be worth a team of threads.
  bool shardsWorthParallel() const;
  void copyNodesFrom(const Circuit& other);
  void copyMembersFrom(const Circuit& other);
  void moveFrom(Circuit&& other);
  /// Checks done by save before anything is written.
  void validateSavable() const;

  std::atomic<int32_t> nextNodeId{1};
  std::array<std::map<uint64_t, std::shared_ptr<Node>>, NUM_SHARDS>
    nodeByIdWhenBuilding;
  mutable std::array<std::mutex, NUM_SHARDS> shardMutexes;
  std::map<uint64_t, std::shared_ptr<Node>> nodeById;
  std::map<uint64_t, LeveledRawValues> unlabeledInputs;
  std::map<std::string, uint64_t> nodeIdByLabel;
  std::map<std::string, TTShape> tensorMetadataByLabel;
  mutable std::mutex circuitMutex;
  mutable std::atomic<bool> edgesBuilt{false};
  std::set<std::string> openGroups;
  std::map<std::string, std::set<uint64_t>> groupsToNodes;
  HeConfigRequirement requirement;
  std::shared_ptr<TensorRepository> tensorRepository;
  std::vector<std::shared_ptr<EraInfo>> eras;
  /// Ids of unlabeled inputs whose values moved to a cache.
  std::set<uint64_t> cachedParamIds;
  bool allowSavingRawValues = false;
};

} // namespace circuit
} // namespace tilecrypt

#endif
