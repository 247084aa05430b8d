#ifndef EXAMPLES_REFERENCE_MODEL_MODELROAD_H
#define EXAMPLES_REFERENCE_MODEL_MODELROAD_H

// The road of an encrypted model after compile, measured: a context from the
// profile, the model encoded (and encrypted when the profile says so),
// inputs encrypted, predict, outputs decrypted, with the CPU time of each
// step (median over repetitions) and the serialized sizes of inputs,
// outputs and context, to set against the optimizer's predictions.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

#include "ReferenceModel.h"
#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "hebase/HeContext.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedData.h"

namespace tilecrypt {
namespace road {

struct RoadMeasures
{
  /// Median microseconds of one step.
  double predictUs = 0;
  double encryptInputUs = 0;
  double decryptOutputUs = 0;
  /// Serialized bytes.
  int64_t inputBytes = 0;
  int64_t outputBytes = 0;
  int64_t contextBytes = 0;
  /// Largest absolute difference from the plain model's prediction.
  double maxError = 0;
};

template <typename F>
double medianMicros(int reps, F&& step)
{
  std::vector<double> times;
  for (int i = 0; i < reps; ++i) {
    auto start = std::chrono::steady_clock::now();
    step();
    times.push_back(std::chrono::duration<double, std::micro>(
                      std::chrono::steady_clock::now() - start)
                      .count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <typename T>
int64_t serializedSize(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return static_cast<int64_t>(out.str().size());
}

/// Runs the road of any model kind for the profile on one batch of samples
/// (as many as the profile's batch size), repeating each timed step reps
/// times.
inline RoadMeasures runRoad(const PlainModel& plain,
                            const HeProfile& profile,
                            const std::shared_ptr<const DoubleTensor>& samples,
                            int reps)
{
  RoadMeasures res;
  std::shared_ptr<HeContext> he = HeModel::createContext(profile);
  res.contextBytes = serializedSize(*he);
  std::shared_ptr<HeModel> heModel = plain.getEmptyHeModel(*he);
  HeModel& model = *heModel;
  if (profile.getIsModelEncrypted())
    model.encodeEncrypt(plain, profile);
  else
    model.encode(plain, profile);
  ModelIoEncoder encoder(model);

  EncryptedData in(*he);
  res.encryptInputUs = medianMicros(reps, [&] {
    in = EncryptedData(*he);
    encoder.encodeEncrypt(in, {samples});
  });
  res.inputBytes = serializedSize(in);
  EncryptedData out(*he);
  res.predictUs = medianMicros(reps, [&] {
    out = EncryptedData(*he);
    model.predict(out, in);
  });
  res.outputBytes = serializedSize(out);
  HeModel::DTensors decrypted;
  res.decryptOutputUs =
    medianMicros(reps, [&] { decrypted = encoder.decryptDecodeOutputs(out); });

  const DoubleTensor expected = *plain.predict({samples}).at(0);
  const DoubleTensor& got = *decrypted.at(0);
  for (int i = 0; i < expected.size(); ++i)
    res.maxError =
      std::max(res.maxError, std::abs(expected.data()[i] - got.data()[i]));
  return res;
}

/// Samples in [-1, 1], deterministic in seed.
inline std::shared_ptr<DoubleTensor> spreadSamples(int n, int f, int seed)
{
  auto t = std::make_shared<DoubleTensor>(std::vector<int>{n, f});
  for (int i = 0; i < t->size(); ++i)
    t->data()[i] = std::sin(1.7 * (i + 1) + 0.9 * seed);
  return t;
}

/// The reference model of the example and the benchmark: 8 features, 8
/// hidden units, 2 outputs, small deterministic weights.
inline std::shared_ptr<ReferencePlainModel> referencePlain()
{
  auto fill = [](std::vector<int> shape, double scale, int seed) {
    DoubleTensor t(shape);
    for (int i = 0; i < t.size(); ++i)
      t.data()[i] = scale * std::sin(1.3 * (i + 1) + 0.7 * seed);
    return t;
  };
  auto m = std::make_shared<ReferencePlainModel>();
  m->initWeights(PlainModelHyperParams(), fill({8, 8}, 0.4, 1), fill({8}, 0.2, 2),
                 fill({8, 2}, 0.4, 3), fill({2}, 0.1, 4));
  return m;
}

} // namespace road
} // namespace tilecrypt

#endif
