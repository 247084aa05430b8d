/*
 * Turns series into Arima model inputs and decrypted outputs back into forecasts. In predict mode,
 * preprocess trims a series to its last numValuesUsedForPrediction values, postprocess picks the
 * forecast slot out of the decrypted output, and validateInputShapes checks shapes ahead of both.
 * In fit mode, each of these either defers to the base class or passes the series unchanged. A
 * static registration rebuilds a saved encoder by name, and save and load add one int32 after the
 * base body.
 */
#include "ai/arima/ArimaIoEncoderImpl.h"

#include <sstream>
#include <stdexcept>

#include "ai/ModelIoEncoder.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/PrintUtils.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

namespace {

// Registered under the same name that getClassNameImpl returns. The loader makes an empty encoder
// on the context and reads the body that follows the header.
const bool registered = Saveable::internalRegisterSaveable(
  "ArimaIoEncoderImpl",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<ArimaIoEncoderImpl>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

} // namespace

ArimaIoEncoderImpl::ArimaIoEncoderImpl(const HeContext& he)
  : ModelIoEncoderImpl(he)
{}

ArimaIoEncoderImpl::ArimaIoEncoderImpl(const HeModel& model,
                                       int numValuesUsedForPrediction)
  : ModelIoEncoderImpl(model),
    numValuesUsedForPrediction(numValuesUsedForPrediction)
{}

ArimaIoEncoderImpl::~ArimaIoEncoderImpl() = default;

ModelIoEncoderImpl::Tensors ArimaIoEncoderImpl::preprocess(
  const Tensors& originals,
  bool skipScaling) const
{
  always_assert_msg(originals.size() == 1,
                    "expecting input series to be a single DoubleTensor "
                    "vector");
  // Fitting uses the whole series, so nothing is cut.
  if (isFitMode())
    return originals;
  const DoubleTensor& series = *originals[0];
  const int size = series.getDimSize(0);
  always_assert_msg(series.getDimSize(0) >= numValuesUsedForPrediction,
                    "expecting input series with at least " +
                      std::to_string(numValuesUsedForPrediction) +
                      " values, as set by the hyper parameter "
                      "'numValuesUsedForPrediction'.");
  // Keeps the last numValuesUsedForPrediction values; skipScaling is not consulted. Example: 10
  // values with numValuesUsedForPrediction = 4 give a slice starting at index 6 that holds values
  // 6 to 9.
  return {std::make_shared<DoubleTensor>(
    series.getSlice(0, size - numValuesUsedForPrediction,
                    numValuesUsedForPrediction))};
}

ModelIoEncoderImpl::Tensors ArimaIoEncoderImpl::postprocess(
  const Tensors& originals) const
{
  always_assert(originals.size() == 1);
  const DoubleTensor& out = *originals[0];
  // Arima::predict leaves the forecast at slot numValuesUsedForPrediction, one past the last input
  // value. An output without that slot is refused. Example: 4 input values put the forecast at
  // slot 4.
  if (numValuesUsedForPrediction < 0 || numValuesUsedForPrediction >= out.size())
    throw std::out_of_range("ArimaIoEncoderImpl::postprocess - the output "
                            "holds no slot " +
                            std::to_string(numValuesUsedForPrediction));
  auto res = std::make_shared<DoubleTensor>(std::vector<int>{1, 1});
  res->at(0, 0) = out.data()[numValuesUsedForPrediction];
  return {res};
}

void ArimaIoEncoderImpl::validateInputShapes(
  const std::vector<std::vector<int>>& shapes) const
{
  if (isFitMode()) {
    ModelIoEncoderImpl::validateInputShapes(shapes);
    return;
  }
  // Predict mode takes exactly one input, checked against the stored metadata. It may have more
  // rows than numValuesUsedForPrediction, since preprocess trims it.
  ModelIoEncoder::validateNumInputs(static_cast<int>(shapes.size()), 1);
  validateGivenInputShape(
    shapes[0], getInputsHeTensorMetadata().at(0).plainTensorMetadata.getShape(),
    0);
  if (shapes[0].at(0) < numValuesUsedForPrediction)
    throw std::invalid_argument("Input has shape " +
                                PrintUtils::toString(shapes[0]) +
                                ", but expecting at least " +
                                std::to_string(numValuesUsedForPrediction) +
                                " elements for prediction");
}

// Layout: the base body, then one int32; loadImpl reads them in the same order.
void ArimaIoEncoderImpl::saveImpl(std::ostream& out) const
{
  ModelIoEncoderImpl::saveImpl(out);
  BinIoUtils::writeInt32(out, numValuesUsedForPrediction);
}

void ArimaIoEncoderImpl::loadImpl(std::istream& in)
{
  // The base load leaves the base unchanged on failure; a failure after it
  // restores the base as it was.
  ArimaIoEncoderImpl before(*this);
  ModelIoEncoderImpl::loadImpl(in);
  try {
    const int32_t n = BinIoUtils::readInt32(in);
    if (n < 0)
      throw std::runtime_error("ArimaIoEncoderImpl::loadImpl - negative "
                               "numValuesUsedForPrediction");
    // Assigned only after a successful read, so a failure keeps the old value.
    numValuesUsedForPrediction = n;
  } catch (...) {
    // Assigning through the base reference restores only the base part. This class's own field was
    // never changed on this path.
    static_cast<ModelIoEncoderImpl&>(*this) = before;
    throw;
  }
}

} // namespace tilecrypt
