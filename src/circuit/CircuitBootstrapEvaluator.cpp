/*
 * Records bootstrapping into the circuit of a CircuitContext instead of computing it. Each call
 * checks that its ciphertexts name circuit nodes, gives them fresh node ids, appends a bootstrap
 * node and moves them to the configured target chain index. The constructor ties that target to
 * the context's own chain index after bootstrapping, so recorded nodes agree with the context.
 * SchedulerHints passes group and era markers to the circuit only when the context is a
 * CircuitContext; on any other context its calls do nothing.
 */
#include "circuit/CircuitBootstrapEvaluator.h"

#include <stdexcept>
#include <string>

#include "circuit/CircuitCiphertext.h"
#include "circuit/CircuitContext.h"
#include "circuit/Nodes.h"
#include "hebase/CTile.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"

namespace tilecrypt {

CircuitBootstrapEvaluator::CircuitBootstrapEvaluator(
  const CircuitContext& he,
  const BootstrapConfig& config)
    : AbstractBootstrapEvaluator(he, config)
{
  always_assert(he.getTraits().getSupportsCKKSBootstrapping());
  // getChainIndexAfterBootstrapping reads the context's own BootstrapConfig and needs an
  // initialized, bootstrappable context. Example: with the context at 10, a config target of -1
  // becomes 10, a target of 10 is kept, and a target of 8 throws.
  const int t = he.getChainIndexAfterBootstrapping();
  if (this->config.targetChainIndex == -1)
    this->config.targetChainIndex = t;
  else if (this->config.targetChainIndex != t)
    throw std::invalid_argument(
      "The given BootstrapConfig specifies a target chain index of " +
      std::to_string(this->config.targetChainIndex) +
      ", while the target chain index of the given CircuitContext is " +
      std::to_string(t));
}

CircuitBootstrapEvaluator::~CircuitBootstrapEvaluator() = default;

void CircuitBootstrapEvaluator::bootstrap(CTile& c) const
{
  TimerSectionGuard timer("CircuitBootstrapEvaluator::bootstrap");
  if (c.isEmpty())
    throw std::runtime_error(
      "CircuitBootstrapEvaluator::bootstrap - ciphertext is empty.");
  // The reference dynamic_cast throws std::bad_cast when the tile was made by another backend,
  // before anything is recorded.
  CircuitCiphertext& cc = dynamic_cast<CircuitCiphertext&>(c.getImpl());
  const CircuitContext& ctx = dynamic_cast<const CircuitContext&>(he);
  cc.validateHasId();
  // The input id must be read before setNewId overwrites it. The node takes the new id, so later
  // operations use the bootstrap result as their input.
  const uint64_t in = cc.getId();
  const uint64_t out = cc.setNewId();
  auto node = std::make_shared<circuit::BootstrapNode>(out);
  node->addInputId(in);
  // The chain index is set before the node copies it, so both carry the target index.
  cc.chainIndex = config.targetChainIndex;
  node->setChainIndex(cc.getChainIndex());
  node->setDevice(cc.getCurrentDevice());
  ctx.logOperator(node);
}

void CircuitBootstrapEvaluator::bootstrapReal(CTile& a, CTile& b) const
{
  TimerSectionGuard timer("CircuitBootstrapEvaluator::bootstrapReal");
  if (a.isEmpty() || b.isEmpty())
    throw std::runtime_error(
      "CircuitBootstrapEvaluator::bootstrapReal - ciphertext is empty.");
  const CircuitContext& ctx = dynamic_cast<const CircuitContext&>(he);
  CircuitCiphertext& ca = dynamic_cast<CircuitCiphertext&>(a.getImpl());
  CircuitCiphertext& cb = dynamic_cast<CircuitCiphertext&>(b.getImpl());
  ca.validateHasId();
  cb.validateHasId();
  const uint64_t i1 = ca.getId();
  const uint64_t i2 = cb.getId();
  // The node gets an id of its own rather than either ciphertext's, because it has two results.
  // The fresh ids drawn next become selector nodes with output index 0 for a and 1 for b.
  const uint64_t n = ctx.drawNodeId();
  auto node = std::make_shared<circuit::BootstrapRealNode>(n);
  node->addInputId(i1);
  node->addInputId(i2);
  const uint64_t o1 = ca.setNewId();
  const uint64_t o2 = cb.setNewId();
  ca.chainIndex = config.targetChainIndex;
  cb.chainIndex = config.targetChainIndex;
  // The node's chain index and device are taken from a only.
  node->setChainIndex(ca.getChainIndex());
  node->setDevice(ca.getCurrentDevice());
  ctx.logMultiOutputsOperator(node, {o1, o2});
}

namespace circuit {

const std::string SchedulerHints::EMBARRASSINGLY_PARALLEL =
  "embarrassingly parallel";

namespace {

// The pointer dynamic_cast yields null for any other context type instead of throwing, which is
// what turns the hints into no-ops there.
const CircuitContext* recordingContext(const HeContext& he)
{
  return dynamic_cast<const CircuitContext*>(&he);
}

} // namespace

void SchedulerHints::startBlock(const HeContext& he,
                                const std::string& name,
                                bool unique)
{
  if (const CircuitContext* c = recordingContext(he))
    c->circuit.startGroup(name, unique);
}

void SchedulerHints::endBlock(const HeContext& he, const std::string& name)
{
  if (const CircuitContext* c = recordingContext(he))
    c->circuit.endGroup(name);
}

bool SchedulerHints::isBlock(const std::string& name, const std::string& prefix)
{
  // Compares only the first prefix.size() characters. Example: "embarrassingly parallel_3" with
  // prefix "embarrassingly parallel" gives true, a name shorter than the prefix gives false, and
  // an empty prefix always gives true.
  return name.compare(0, prefix.size(), prefix) == 0;
}

void SchedulerHints::startEra(const HeContext& he, const EraInfo& era)
{
  if (const CircuitContext* c = recordingContext(he))
    c->circuit.startEra(era.getName());
}

} // namespace circuit
} // namespace tilecrypt
