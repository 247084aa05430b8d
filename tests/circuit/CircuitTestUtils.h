#ifndef TESTS_CIRCUIT_CIRCUITTESTUTILS_H
#define TESTS_CIRCUIT_CIRCUITTESTUTILS_H

#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/Circuit.h"
#include "circuit/Nodes.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/mockup/RunStats.h"
#include "hebase/seal/SealCkksContext.h"

namespace tilecrypt {
namespace circuittest {

/// A mockup context that bootstraps two real ciphertexts at once.
class PairBootstrapMockup : public MockupContext
{
public:
  PairBootstrapMockup() { traits.setSupportsBootstrapTwoCiphertexts(true); }
};

/// A cost model over every operation and chain indexes 0 to 12: on the CPU
/// operation i at chain index c costs 100 (i + 1) + c, on a GPU a tenth.
inline std::map<std::string, int64_t> costModel(int slots)
{
  std::map<std::string, int64_t> m;
  for (int op = 0; op < RunStats::NUM_OPERATION_TYPES; ++op)
    for (int ci = 0; ci <= 12; ++ci)
      for (DeviceType d : {DEVICE_CPU, DEVICE_GPU}) {
        const int64_t t = 100 * (op + 1) + ci;
        m[RunStats::getTimeKey(static_cast<RunStats::OperationType>(op), ci,
                               slots, d)] = d == DEVICE_GPU ? t / 10 : t;
      }
  return m;
}

/// 16 slots, depth 6, bootstrappable (two ciphertexts at once).
inline MockupContext& mockupHe()
{
  static PairBootstrapMockup he;
  static const bool initialised = [] {
    HeConfigRequirement req = HeConfigRequirement::insecure(16, 6, 40, 10);
    req.bootstrappable = true;
    req.bootstrapConfig = BootstrapConfig();
    he.init(req);
    he.setEstimatedMeasures(costModel(16));
    return true;
  }();
  (void)initialised;
  return he;
}

/// Ring degree 2^13, depth 2.
inline SealCkksContext& sealHe()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    c->init(HeConfigRequirement::insecure(4096, 2, 40, 10));
    return c;
  }();
  return *he;
}

/// A test over the mockup context and SEAL CKKS.
class ContextParamTest : public ::testing::TestWithParam<std::string>
{
protected:
  const HeContext& he() const
  {
    if (GetParam() == "seal")
      return sealHe();
    return mockupHe();
  }
  double eps() const { return GetParam() == "seal" ? 1e-3 : 1e-9; }
};

/// The message of the exception f throws, or "" when it throws none.
inline std::string errorOf(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline std::vector<double> ramp(int n, double offset)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = offset + 0.125 * i;
  return v;
}

inline std::shared_ptr<CTile> encrypt(const HeContext& he,
                                      const std::vector<double>& v)
{
  auto c = std::make_shared<CTile>(he);
  Encoder(he).encodeEncrypt(*c, v);
  return c;
}

inline std::vector<double> decrypt(const HeContext& he, const Tile& t)
{
  return Encoder(he).decryptDecodeDouble(dynamic_cast<const CTile&>(t));
}

/// Each expected value within 1e-3 of the decrypted one.
inline void expectNearAll(const std::vector<double>& expected,
                          const std::vector<double>& actual)
{
  ASSERT_GE(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_NEAR(expected[i], actual[i], 1e-3) << "slot " << i;
}

/// Makes a node of a kind, records chain index 0 and the first CPU, and adds
/// the input ids.
template <typename T, typename... Args>
std::shared_ptr<T> makeNode(uint64_t id,
                            const std::vector<uint64_t>& inputs,
                            Args... args)
{
  auto n = std::make_shared<T>(id, args...);
  for (uint64_t in : inputs)
    n->addInputId(in);
  return n;
}

/// A built circuit of the given nodes.
inline void addAll(circuit::Circuit& c,
                   const std::vector<std::shared_ptr<circuit::Node>>& nodes)
{
  for (const auto& n : nodes)
    c.addNode(n);
  c.uniteNodeMaps();
  c.populateNodesToGroups();
  c.populateGroupsToNodes();
  c.buildEdges();
}

/// Prepares every node for runs on he, on the first CPU.
inline void prepare(circuit::Circuit& c, const HeContext& he)
{
  for (const auto& n : c.getNodes()) {
    n->setExecutingDevice(circuit::Device(DEVICE_CPU, 0));
    n->prepareForCircuitRun(he, *c.getTensorRepository());
  }
}

/// Runs the prepared circuit once in topological order, as one worker would:
/// each node starts only once all its inputs are ready.
inline void runOnce(circuit::Circuit& c)
{
  std::vector<std::shared_ptr<circuit::Node>> order;
  std::vector<std::pair<std::shared_ptr<circuit::Node>, int32_t>> counts;
  for (const auto& n : c.getNodes())
    counts.emplace_back(n, n->getNumUnreadyInputs());
  order = c.getNodesInTopologicalOrder();
  for (auto& [n, v] : counts)
    n->setNumUnreadyInputs(v);
  for (const auto& n : order) {
    if (n->getState() == circuit::READY && n->isReusable())
      continue;
    if (n->getNumUnreadyInputs() != 0)
      throw std::runtime_error("node " + std::to_string(n->getId()) +
                               " started before its inputs were ready");
    n->execute();
  }
}

inline void clearAfterRun(circuit::Circuit& c)
{
  for (const auto& n : c.getNodes())
    n->clearAfterCircuitRun();
}

} // namespace circuittest
} // namespace tilecrypt

#endif
