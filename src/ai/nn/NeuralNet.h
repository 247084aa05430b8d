#ifndef SRC_AI_NN_NEURALNET_H
#define SRC_AI_NN_NEURALNET_H

#include "ai/HeModel.h"

namespace tilecrypt {

/// The encrypted form of a neural network: one encrypted layer per node of
/// its tensor circuit. The layers reach the network's profile through it.
class NeuralNet : public HeModel
{
public:
  explicit NeuralNet(const HeContext& he);
  ~NeuralNet() override;
};

} // namespace tilecrypt

#endif
