#ifndef SRC_AI_NN_NEURALNETPLAIN_H
#define SRC_AI_NN_NEURALNETPLAIN_H

#include <memory>
#include <string>
#include <vector>

#include "ai/PlainModel.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/tc/TensorCircuit.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

class H5Parser;

/// The cleartext neural network: a tensor circuit read from one ONNX model,
/// from a JSON architecture with random weights, or from HDF5 weights plus a
/// JSON architecture (files or streams). It predicts in plain, as the
/// reference of the encrypted network, and trains in plain by mini-batch
/// gradient descent on the mean squared error.
///
/// The circuit points at this object's configuration, so an initialised
/// network is neither copied nor moved.
class NeuralNetPlain : public PlainModel
{
public:
  NeuralNetPlain();
  ~NeuralNetPlain() override;
  NeuralNetPlain(const NeuralNetPlain&) = delete;
  NeuralNetPlain& operator=(const NeuralNetPlain&) = delete;

  /// Initialises from an architecture held in memory; random weights only.
  void initFromArch(const PlainModelHyperParams& hyperParams,
                    const TensorCircuit& arch);

  /// Initialises from a circuit that holds its plain weights (the decrypted
  /// form of an encrypted network) and the network's configuration.
  void initFromCircuit(const PlainModelHyperParams& hyperParams,
                       const TensorCircuit& circuit,
                       const NeuralNetConfig& config);

  std::vector<PlainTensorMetadata> getInputsPlainTensorMetadata()
    const override;
  std::optional<int> getInputsBatchDim() const override;
  std::shared_ptr<HeModel> getEmptyHeModel(const HeContext& he) const override;
  std::string getClassName() const override { return "NeuralNetPlain"; }
  void compareWeights(const PlainModel& other,
                      bool verbose,
                      double tolerance) const override;

  const TensorCircuit& getTensorCircuit() const { return tensorCircuit; }
  const NeuralNetConfig& getNeuralNetConfig() const
  {
    return neuralNetContext.config;
  }
  NeuralNetConfig& getNeuralNetConfig() { return neuralNetContext.config; }
  const NeuralNetContext& getNeuralNetContext() const
  {
    return neuralNetContext;
  }
  int getNumTransformerAttentionHeads() const;

  /// While set, every plain pass keeps each node's output, and training also
  /// each node's input gradients and weight gradients.
  void setSaveLayersOutputs(bool v) const { saveLayersOutputs = v; }
  const std::vector<DoubleTensor>& getLayersOutputs() const
  {
    return layersOutputs;
  }
  const std::vector<std::vector<DoubleTensor>>& getLayersInGradients() const
  {
    return layersInGradients;
  }
  const std::vector<std::vector<DoubleTensor>>& getLayersWeightsGradients()
    const
  {
    return layersWeightsGradients;
  }

  /// Training steps of one batch, public for the encrypted network's checks.
  void fitForwardPass(std::vector<DoubleTensor>& outputs,
                      const DoubleTensor& samples) const;
  void fitComputeLossGradient(DoubleTensor& gradient,
                              const std::vector<DoubleTensor>& outputs,
                              const DoubleTensor& labels) const;
  void fitBackwardPass(const std::vector<DoubleTensor>& outputs,
                       const DoubleTensor& lossGradient) const;
  void fitUpdateWeights();

protected:
  void doInit(const PlainModelHyperParams& hyperParams,
              const Streams& streams,
              const std::vector<std::string>& files) override;
  void doInitFromFiles(const PlainModelHyperParams& hyperParams,
                       const std::vector<std::string>& files) override;
  Tensors predictImpl(const Tensors& inputs) const override;
  void fitImpl(const Tensors& inputs) override;

private:
  static TensorCircuitConfig defaultCircuitConfig();
  void validateInitParams(const PlainModelHyperParams& hyperParams,
                          const std::vector<std::string>& fileNames) const;
  /// Reads into a fresh circuit and takes it over only when every step
  /// succeeded, so a failed initialisation leaves the network as it was.
  void initHelper(const PlainModelHyperParams& hyperParams,
                  const Streams& streams,
                  const std::vector<std::string>& fileNames);
  static void initArchFromJsonFile(const std::string& path, TensorCircuit& tc);
  static void initArchFromJsonStream(std::istream& in, TensorCircuit& tc);
  static void initArchFromOnnxFile(const std::string& path,
                                   const PlainModelHyperParams& hp,
                                   TensorCircuit& tc);
  static void initArchFromOnnxStream(std::istream& in,
                                     const PlainModelHyperParams& hp,
                                     TensorCircuit& tc);
  static void initWeightsFromHdf5File(const std::string& path,
                                      TensorCircuit& tc);
  static void initWeightsFromHdf5Stream(std::istream& in, TensorCircuit& tc);
  static void initWeightsFromHdf5(const H5Parser& parser, TensorCircuit& tc);
  static void initRandomWeights(const PlainModelHyperParams& hp,
                                TensorCircuit& tc);
  /// Wires the configuration, validates the circuit and derives its plain
  /// shapes; config receives the circuit's channel order and the fit mode.
  static void completeArchInit(TensorCircuit& tc,
                               NeuralNetConfig& config,
                               bool fitMode);
  /// Takes over a fully read circuit and its configuration.
  void adopt(const TensorCircuit& built, const NeuralNetConfig& config);

  NeuralNetContext neuralNetContext;
  TensorCircuit tensorCircuit;
  mutable bool saveLayersOutputs = false;
  mutable std::vector<DoubleTensor> layersOutputs;
  mutable std::vector<std::vector<DoubleTensor>> layersInGradients;
  mutable std::vector<std::vector<DoubleTensor>> layersWeightsGradients;
};

} // namespace tilecrypt

#endif
