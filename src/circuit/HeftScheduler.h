#ifndef SRC_CIRCUIT_HEFTSCHEDULER_H
#define SRC_CIRCUIT_HEFTSCHEDULER_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "circuit/Schedule.h"
#include "hebase/utils/Printable.h"

namespace tilecrypt {

class HeContext;

namespace circuit {

/// List scheduling in the manner of HEFT (heterogeneous earliest finish
/// time): nodes, in topological order, go to the worker where they would
/// finish earliest, into the earliest idle gap of that worker's timeline
/// that holds them. Durations and transfer times come from the context's
/// cost model (HeContext::getEstimatedMeasures), in its unit. Each node also
/// gets its worker's device and its expected execution window.
///
/// Ties: the lowest worker index wins among equal finish times, and within a
/// worker the earliest gap that fits. Lists keep the topological order.
class HeftScheduler : public AbstractScheduler
{
public:
  using Interval = std::pair<int64_t, int64_t>;
  using Timeline = std::set<Interval>;

  /// Takes the context's cost model once.
  HeftScheduler(const HeContext& he, Verbosity verbosity);
  ~HeftScheduler() override;

  /// The estimated time of the node's operation on the worker. Outputs and
  /// barriers are free, reads, chain-index settings, selectors and tile cuts
  /// too; device moves are priced by "toDevice", complex scalars as their
  /// double forms, and dropping the imaginary part as the conjugation,
  /// addition, scalar product and rescaling it performs.
  int64_t getNodeEstimatedDuration(const std::shared_ptr<Node>& node,
                                   const WorkerMetadata& worker) const;
  /// The time to move the node's value between the workers: 0 between
  /// equal workers or two CPUs, "toDevice" between a CPU and a GPU, twice
  /// that between two GPUs.
  int64_t getEstimatedCommunicationDuration(const std::shared_ptr<Node>& node,
                                            const WorkerMetadata& from,
                                            const WorkerMetadata& to) const;
  /// Places one node whose inputs are placed.
  void assignNodeToWorker(std::shared_ptr<Node> node,
                          Schedule& schedule,
                          std::vector<Timeline>& timelines,
                          std::map<uint64_t, int32_t>& placement) const;

protected:
  void computeSchedule(Schedule& schedule) override;

private:
  const HeContext& he;
  Verbosity verbosity;
  std::map<std::string, int64_t> measures;
};

} // namespace circuit
} // namespace tilecrypt

#endif
