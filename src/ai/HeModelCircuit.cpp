#include <stdexcept>

#include "ai/HeModel.h"
#include "ai/PlainModel.h"

namespace tilecrypt {

void HeModel::initCircuit(const PlainModel& plain, const DTensors& extraInputs)
{
  if (fitMode)
    throw std::runtime_error(
      "Fit is not yet supported for a model with circuit optimization");
  throw std::runtime_error(
    "Recording a model as a circuit is not available yet: encode with a "
    "profile without circuit optimization");
}

} // namespace tilecrypt
