#include "ai/nn/NeuralNet.h"

namespace tilecrypt {

NeuralNet::NeuralNet(const HeContext& he) : HeModel(he) {}

NeuralNet::~NeuralNet() = default;

} // namespace tilecrypt
