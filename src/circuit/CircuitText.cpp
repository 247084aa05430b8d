// Circuit: the gate list and the statistics.

#include <ostream>

#include "circuit/Circuit.h"
#include "circuit/Nodes.h"

namespace tilecrypt {
namespace circuit {

// Writes the text form in a fixed section order: PARAM lines for unlabeled inputs, then LABEL and
// META_SHAPE lines, then each node's gate text in topological order, then GROUP lines. Within a
// section, the container's own iteration order decides the line order.
void Circuit::writeGateList(std::ostream& out) const
{
  for (const auto& [id, vals] : unlabeledInputs) {
    out << "PARAM " << id;
    vals.print(out);
    out << std::endl;
  }
  for (const auto& [label, id] : nodeIdByLabel)
    out << "LABEL " << id << " " << label << std::endl;
  for (const auto& [label, shape] : tensorMetadataByLabel)
    out << "META_SHAPE " << label << " " << shape << std::endl;
  // Topological order puts each node after the nodes it reads, so a reader of this text meets
  // every input id before the gate that uses it.
  for (const std::shared_ptr<Node>& node : getNodesInTopologicalOrder()) {
    node->writeGateListString(out);
    out << std::endl;
  }
  for (const auto& [name, ids] : groupsToNodes) {
    // The group name is quoted and is followed by its member node ids, separated by spaces.
    out << "GROUP \"" << name << "\"";
    for (uint64_t id : ids)
      out << " " << id;
    out << std::endl;
  }
}

// Counts every node. Input plaintext nodes are split by the type of their raw values, and any type
// other than complex or packed 8dup64 counts as real. Input MTiles are counted from the
// ExtractMTileNode nodes.
void Circuit::printStats(std::ostream& out) const
{
  const std::vector<std::shared_ptr<Node>> nodes = getNodes();
  int numComplex = 0;
  int numReal = 0;
  int numPacked = 0;
  int numMTiles = 0;
  for (const std::shared_ptr<Node>& node : nodes) {
    // Node kinds are matched by their class-name string, so a renamed node class would fall into
    // no counter.
    const std::string kind = node->getClassNameImpl();
    if (kind == "InputPtxtNode") {
      const int type =
        static_cast<const InputPtxtNode&>(*node).getValues().getType();
      if (type == LeveledRawValues::TYPE_COMPLEX)
        ++numComplex;
      else if (type == LeveledRawValues::TYPE_PACKED_8DUP64)
        ++numPacked;
      else
        ++numReal;
    } else if (kind == "ExtractMTileNode") {
      ++numMTiles;
    }
  }
  out << "Circuit stats: " << std::endl;
  out << "Number of nodes         : " << nodes.size() << std::endl;
  out << "Input PTiles complex    : " << numComplex << std::endl;
  out << "Input PTiles real       : " << numReal << std::endl;
  out << "Input PTiles real 8dup64: " << numPacked << std::endl;
  out << "Input MTiles            : " << numMTiles << std::endl;
}

} // namespace circuit
} // namespace tilecrypt
