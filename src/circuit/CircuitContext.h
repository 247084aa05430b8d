#ifndef SRC_CIRCUIT_CIRCUITCONTEXT_H
#define SRC_CIRCUIT_CIRCUITCONTEXT_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "circuit/Circuit.h"
#include "hebase/HeContext.h"
#include "math/impl/TileRecordingHook.h"

namespace tilecrypt {

class CircuitCiphertext;
class CircuitPlaintext;
class CTile;
class CTileTensor;
class ComplexTensor;
class DoubleTensor;
class TTShape;

/// A context that computes nothing and records instead: code written against
/// tiles and tile tensors runs on it unchanged, and every operation it
/// performs on a ciphertext, plaintext, encoder or the bootstrap evaluator
/// becomes one node of `circuit`. imitate() makes it answer like a real
/// context (slots, chain indexes, bootstrapping, traits, default device), so
/// that the recorded circuit runs on that context later.
///
/// Its ciphertexts, plaintexts, encoder and bootstrap evaluator
/// (CircuitCiphertext, CircuitPlaintext, CircuitEncoder,
/// CircuitBootstrapEvaluator) hold node ids and call back through the four
/// log operations, the only way nodes enter the circuit while recording.
///
/// Threads: the recording calls may come from many threads at once; they rely
/// on the circuit's shard and circuit mutexes and the repository's mutex, and
/// node ids come from the circuit's atomic counter. imitate, init, flush,
/// setModulusChain and destruction are single-threaded.
///
/// Cleartext at rest: the recording keeps the values it was given in the
/// clear. A tile or plaintext saved on this context holds those values in its
/// body, and the circuit holds the encrypted inputs' values until they move
/// to a cache (saving them needs an explicit opt-in, see Circuit).
class CircuitContext : public HeContext, public TileRecordingHook
{
public:
  CircuitContext();
  ~CircuitContext() override;

  /// The graph being recorded.
  mutable circuit::Circuit circuit;

  /// Makes this uninitialised context answer like he: its traits (with
  /// isCircuitRecording set), its requirement at security level 0, its
  /// default device. A failed call leaves the context as it was.
  void imitate(const HeContext& he);

  /// Fills out with an encryption of ones shaped like like.
  static void imitate(CTileTensor& out, const CTileTensor& like);

  /// Refuses a requirement whose security level is not 0, and a bootstrappable
  /// one without a target chain index, before changing anything.
  void init(const HeConfigRequirement& req) override;

  // ---- Recording --------------------------------------------------------------

  /// An input node for c's id, chain index and device; c's values become an
  /// unlabeled input of the circuit.
  void logInputNode(const CircuitCiphertext& c) const;
  /// Adds a complete node; a ciphertext-plaintext node is refused.
  void logOperator(std::shared_ptr<circuit::Node> node) const;
  /// Adds a node with several results and one selector per output id.
  void logMultiOutputsOperator(std::shared_ptr<circuit::Node> node,
                               const std::vector<uint64_t>& outputIds) const;
  /// Adds a ciphertext-plaintext node, and the plaintext's input node unless
  /// its value is produced inside the circuit.
  void logPlaintextOperator(std::shared_ptr<circuit::Node> node,
                            const CircuitPlaintext& p) const;
  void addToTensorRepository(int tensorId,
                             const DoubleTensor& tensor,
                             const TTShape& shape) const;
  void addToTensorRepository(int tensorId,
                             const ComplexTensor& tensor,
                             const TTShape& shape) const;
  /// A fresh node id.
  uint64_t drawNodeId() const;
  /// The circuit, for the recording objects (which hold const references).
  circuit::Circuit& getCircuit() const;

  // ---- Labelling and ending the recording ------------------------------------------

  /// Names the node that tile's ciphertext stands for.
  void labelCtxt(const CTile& tile, const std::string& label);
  /// Names every tile of t (label + "-tensor-" + flat index + 1) and keeps
  /// t's shape under label (the first shape stays).
  void labelCtxt(const CTileTensor& t, const std::string& label);
  /// Unites the build shards, fills the group tables and builds the edges.
  void flush();

  // ---- TileRecordingHook --------------------------------------------------------

  int drawTensorId() const override;
  void encodeWithMTile(PTile& res,
                       int tensorId,
                       const DoubleTensor& vals,
                       const TTShape& shape,
                       int tileIndex,
                       int chainIndex) const override;
  void encodeWithMTile(PTile& res,
                       int tensorId,
                       const ComplexTensor& vals,
                       const TTShape& shape,
                       int tileIndex,
                       int chainIndex) const override;
  /// An "embarrassingly parallel" block (SchedulerHints).
  bool startIndependentBlock() const override;
  void endIndependentBlock() const override;

  // ---- HeContext ---------------------------------------------------------------------

  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;
  bool isConfigRequirementFeasible(
    const HeConfigRequirement& req) const override;
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override;
  bool hasSecretKey() const override;
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override;
  void printSignature(std::ostream& out) const override;
  std::shared_ptr<std::vector<uint64_t>> getModulusChain() const override;
  void setModulusChain(
    const std::shared_ptr<std::vector<uint64_t>>& chain) override;
  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;
  std::string getLibraryName() const override;
  std::string getSchemeName() const override;
  /// "Circuit_DEG" followed by twice the slot count.
  std::string getSignature() const override;
  /// A new, uninitialised recording context with an empty circuit.
  std::shared_ptr<HeContext> clone() const override;
  double getAccurateScale(int chainIndex) const override;
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;

private:
  std::vector<uint64_t> modulusChain;
};

} // namespace tilecrypt

#endif
