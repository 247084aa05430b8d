// Every reader of saved objects and messages, fed with damaged forms of a
// valid input: each truncation and, at a sample of positions, single-byte and
// four- or eight-byte changes. A reader either accepts the input or throws a
// std::exception; it never crashes, hangs or asks for a huge allocation, and
// a reader that loads into an existing object leaves it unchanged when it
// throws. An accepted object is used a little (saved again, decrypted) so
// that values the reader let through cannot crash later either.
//
// Set TC_FUZZ_TRACE=1 to print every attempt before it runs (to find the
// input of a crash).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/bgv/BgvEvaluator.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/helib/HelibContext.h"
#include "platform/heaan/HEaaN.h"
#include "engine/Bootstrapper.h"
#include "platform/lattigo/Lattigo.h"
#include "ReferenceModel.h"
#include "ai/HeModel.h"
#include "ai/HeProfile.h"
#include "ai/ModelIoEncoder.h"
#include "ai/ModelIoEncoderImpl.h"
#include "ai/HeTensorMetadata.h"
#include "ai/ModelMeasures.h"
#include "ai/ModelMode.h"
#include "ai/PlainModelHyperParams.h"
#include "ai/PlainTensorMetadata.h"
#include "ai/TensorDimensionMapping.h"
#include "ai/nn/NeuralNetConfig.h"
#include "ai/nn/NeuralNetContext.h"
#include "ai/nn/layers/Layer.h"
#include "ai/OmpThreadsGuard.h"
#include "ai/nn/NeuralNet.h"
#include "ai/nn/NeuralNetPlain.h"
#include "ai/nn/layers/he/ActivationLayer.h"
#include "ai/nn/layers/he/BatchNormLayer.h"
#include "ai/nn/layers/he/BinaryBroadcastingUtils.h"
#include "ai/nn/layers/he/AddUnaryLayer.h"
#include "ai/nn/layers/he/ConcatLayer.h"
#include "ai/nn/layers/he/ConstantOperandLayers.h"
#include "ai/nn/layers/he/ReduceLayer.h"
#include "ai/nn/layers/he/TransposeLayer.h"
#include "ai/nn/layers/he/InterleavedConvolutionLayer.h"
#include "ai/nn/layers/he/FcLayer.h"
#include "ai/nn/layers/he/InterleavedFcLayer.h"
#include "ai/nn/layers/he/InterleavedMeanPoolingLayer.h"
#include "ai/nn/layers/he/MatMulUnaryLayer.h"
#include "nn/HeLayerTestUtils.h"
#include "ai/nn/NeuralNetJsonParser.h"
#include "ai/nn/NeuralNetOnnxParser.h"
#include "ai/nn/NnDataShape.h"
#include "ai/H5Parser.h"
#include "ai/kmeans/KMeans.h"
#include "ai/kmeans/KMeansPlain.h"
#include "ai/logistic_regression/LogisticRegression.h"
#include "ai/logistic_regression/LogisticRegressionPlain.h"
#include "ai/tc/TensorCircuit.h"
#include "ai/tc/nodes/AveragePoolingNode.h"
#include "ai/tc/nodes/BatchNormNode.h"
#include "ai/tc/nodes/ConcatNode.h"
#include "ai/tc/nodes/ConvolutionNode.h"
#include "ai/tc/nodes/ElementwiseBroadcastingUnaryNode.h"
#include "ai/tc/nodes/FcNode.h"
#include "ai/tc/nodes/MatMulUnaryNode.h"
#include "ai/tc/nodes/PolyApproxNode.h"
#include "ai/tc/nodes/PolyNode.h"
#include "ai/tc/nodes/ReduceNode.h"
#include "ai/tc/nodes/SliceNode.h"
#include "ai/tc/steps/StepInitRandomWeights.h"
#include "ai/tc/steps/StepValidatePlainCircuitAndInitPlainInfo.h"
#include "ai/tc/nodes/ReshapeNode.h"
#include "ai/tc/nodes/TransposeNode.h"
#include "circuit/Circuit.h"
#include "circuit/CircuitContext.h"
#include "math/bootstrap/seal/FFTLayer.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"
#include "circuit/CtxtCacheDisk.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/Nodes.h"
#include "circuit/Schedule.h"
#include "circuit/TensorRepository.h"
#include "circuit/Types.h"
#include "ai/aml/Aml.h"
#include "ai/arima/Arima.h"
#include "ai/arima/ArimaPlain.h"
#include "ai/aml/AmlPlain.h"
#include "ai/crf/Crf.h"
#include "ai/crf/CrfPlain.h"
#include "ai/decision_tree/DTreeCache.h"
#include "ai/decision_tree/DTreeFeaturesManager.h"
#include "ai/decision_tree/DTreePlain.h"
#include "ai/decision_tree/DecisionTree.h"
#include "ai/decision_tree/XGBoost.h"
#include "ai/decision_tree/XGBoostPlain.h"
#include "ai/statistic/AnalysisData.h"
#include "ai/statistic/AnalysisDataPlain.h"
#include "ai/statistic/StatisticsCalculator.h"
#include "db/Table.h"
#include "er/RecordLinkagePackage.h"
#include "er/RecordLinkageRule.h"
#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/FileUtils.h"
#include "support/ScopedEnv.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/HeContext.h"
#include "hebase/PTile.h"
#include "hebase/impl/InitProtocol.h"
#include "hebase/impl/ProtocolMessage.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/EmptyContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/palisade/PalisadeCkksContext.h"
#include "hebase/heaan/HeaanContext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/Graph.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/Saveable.h"
#include "math/CTileTensor.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/EncryptedBatch.h"
#include "math/EncryptedData.h"
#include "math/LinearRegressionEstimator.h"
#include "math/MTile.h"
#include "math/NumberConfig.h"
#include "math/PTileTensor.h"
#include "math/Padding2d.h"
#include "math/SortNetwork.h"
#include "math/TTConvConfig.h"
#include "math/TTConvFilters.h"
#include "math/TTConvolutionInterleaved.h"
#include "math/TTDim.h"
#include "math/TTEncoder.h"
#include "math/TTShape.h"
#include "math/aes/AesHTable.h"
#include "math/aes/AesKey.h"

using namespace tilecrypt;

namespace {

// ---------------------------------------------------------------------------
// Damaged forms

bool tracing()
{
  // The environment is read on the first call only, and that answer is kept for the rest of the
  // run.
  static const bool on = std::getenv("TC_FUZZ_TRACE") != nullptr;
  return on;
}

/// All positions of a short form. Of a longer one: the first half of the
/// budget (headers and counts live there), the rest spread evenly, and the
/// first bytes of every nested frame (a saved object's or an engine
/// object's magic).
std::vector<size_t> samplePositions(const std::string& form, size_t budget)
{
  // A form no longer than the budget gets every position, so short forms are fuzzed at each byte.
  const size_t n = form.size();
  // A set merges positions from the three sources without repeats and returns them in ascending
  // order.
  std::set<size_t> res;
  if (n <= budget) {
    for (size_t i = 0; i < n; ++i)
      res.insert(i);
    return {res.begin(), res.end()};
  }
  // With budget 300 and a 10000-byte form, bytes 0 to 149 are taken first, then 150 positions
  // spread from 150 to 9999.
  const size_t head = budget / 2;
  for (size_t i = 0; i < head; ++i)
    res.insert(i);
  const size_t rest = budget - head;
  // k / (rest - 1) runs from 0 to 1, so k = 0 gives head and k = rest - 1 gives the last byte.
  // With n = 10000 and head = 150, k = 1 gives 150 + 9849 / 149 = 216.
  for (size_t k = 0; k < rest; ++k)
    res.insert(head + (n - head - 1) * k / (rest - 1));
  // Every occurrence of either tag is covered, not just the first, with its next 48 bytes, cut off
  // at the end of the form. This way the headers of deeply nested frames are changed too.
  for (const char* magic : {"PRCT", "TCEO"})
    for (size_t at = form.find(magic); at != std::string::npos;
         at = form.find(magic, at + 1))
      for (size_t i = at; i < std::min(n, at + 48); ++i)
        res.insert(i);
  return {res.begin(), res.end()};
}

struct Variant
{
  std::string label;
  std::string bytes;
};

// Writes the value's bytes in native byte order over a copy. Callers check first that pos +
// sizeof(T) fits inside the string.
template <typename T>
std::string withValueAt(const std::string& s, size_t pos, T value)
{
  std::string res = s;
  std::memcpy(&res[pos], &value, sizeof(T));
  return res;
}

/// Truncations and byte changes of a binary form at the given positions.
std::vector<Variant> binaryVariantsAt(const std::string& valid,
                                      const std::vector<size_t>& positions)
{
  // Each position gives up to ten variants, so the total grows tenfold with the number of
  // positions.
  std::vector<Variant> res;
  for (size_t p : positions) {
    const std::string at = " at " + std::to_string(p);
    // A cut at p keeps bytes 0 to p - 1. Position 0 gives an empty stream.
    res.push_back({"cut" + at, valid.substr(0, p)});
    std::string flipped = valid;
    // XOR with 0xFF inverts all eight bits of the byte.
    flipped[p] = static_cast<char>(flipped[p] ^ 0xFF);
    res.push_back({"xor" + at, flipped});
    // Counts and sizes read as 32-bit values get extremes: the largest signed value, all ones, the
    // sign bit alone, two large powers of two, and zero.
    if (p + 4 <= valid.size())
      for (uint32_t v : {0x7FFFFFFFu, 0xFFFFFFFFu, 0x80000000u, 0x40000000u,
                         0x10000u, 0u})
        res.push_back({"u32 " + std::to_string(v) + at,
                       withValueAt(valid, p, v)});
    if (p + 8 <= valid.size()) {
      res.push_back({"u64 max" + at,
                     withValueAt(valid, p, uint64_t(0x7FFFFFFFFFFFFFFFull))});
      // This bit pattern, read as a double, is a quiet NaN.
      res.push_back({"nan" + at,
                     withValueAt(valid, p, uint64_t(0x7FF8000000000000ull))});
    }
  }
  return res;
}

/// Truncations and byte changes of a binary form.
std::vector<Variant> binaryVariants(const std::string& valid, size_t budget)
{
  return binaryVariantsAt(valid, samplePositions(valid, budget));
}

/// Truncations and character changes of a text form: huge and negative
/// numbers, separators, deletions and a non-ASCII byte.
std::vector<Variant> textVariants(const std::string& valid, size_t budget)
{
  static const std::vector<std::string> replacements = {
    "", "\xff", ",", "\n", "-", "0", "2147483647", "-2147483648",
    "99999999999999999999", "1e999", "{", "[", "\"", "\\"};
  std::vector<Variant> res;
  for (size_t p : samplePositions(valid, budget)) {
    const std::string at = " at " + std::to_string(p);
    res.push_back({"cut" + at, valid.substr(0, p)});
    // The character at p is replaced. The empty string deletes it, and longer strings make the
    // text longer.
    for (const std::string& r : replacements)
      res.push_back({"replace by '" + r + "'" + at,
                     valid.substr(0, p) + r + valid.substr(p + 1)});
  }
  return res;
}

/// Readers explain a refused input on standard error (and the debug
/// context reports differences on standard output); thousands of refusals
/// are not worth reading.
class QuietErrors
{
public:
  // Both streams write into one in-memory buffer until destruction. sink is declared before the
  // saved pointers, so it exists before its buffer is handed out.
  QuietErrors()
    : savedErr(std::cerr.rdbuf(sink.rdbuf())),
      savedOut(std::cout.rdbuf(sink.rdbuf()))
  {
  }
  // Restores the saved buffers in the destructor body, which runs before sink is destroyed, so the
  // streams never point at a freed buffer.
  ~QuietErrors()
  {
    std::cerr.rdbuf(savedErr);
    std::cout.rdbuf(savedOut);
  }
  // Copying is removed because two owners would restore the streams twice.
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

private:
  std::ostringstream sink;
  std::streambuf* savedErr;
  std::streambuf* savedOut;
};

/// Runs one attempt: success or a std::exception is fine; a refused
/// allocation means the reader trusted a count it had not checked.
template <typename F>
bool attempt(const std::string& what, const Variant& v, int& failures, F f)
{
  // The label is printed before the attempt runs, so after a crash the last trace line names the
  // input.
  if (tracing())
    std::fprintf(stderr, "[fuzz] %s: %s\n", what.c_str(), v.label.c_str());
  const auto start = std::chrono::steady_clock::now();
  // Reporting from a destructor prints the time whether f returns or throws.
  struct Slow
  {
    const std::string& what;
    const Variant& v;
    std::chrono::steady_clock::time_point start;
    ~Slow()
    {
      const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      if (tracing() && ms > 20)
        std::fprintf(stderr, "[fuzz] slow (%.0f ms) %s: %s\n", ms,
                     what.c_str(), v.label.c_str());
    }
  } slow{what, v, start};
  try {
    f();
    return true;
  } catch (const std::bad_alloc&) {
    // failures counts every refused allocation, but only the first five are reported.
    if (failures++ < 5)
      ADD_FAILURE() << what << ", " << v.label
                    << ": the reader attempted a huge allocation";
  } catch (const std::exception&) {
  }
  // Any std::exception is a refusal and returns false. An exception outside std::exception is not
  // caught and ends the test.
  return false;
}

// Filled in order by the brace lists below. For example, {160} sets only the budget, {300, true}
// marks a text form, and {200u, false, false} a form that need not load intact.
struct Options
{
  /// Positions sampled in a long form.
  size_t budget = 300;
  /// Text changes instead of binary ones.
  bool text = false;
  /// Whether the undamaged form loads.
  bool validLoads = true;
};

/// Fuzzes a reader that creates its object from the stream. use runs on the
/// loaded object; it may throw.
template <typename T>
void fuzzCreate(const std::string& what,
                const std::string& valid,
                const std::function<std::shared_ptr<T>(std::istream&)>& load,
                const std::function<void(T&)>& use = nullptr,
                const Options& opt = Options())
{
  // validLoads false skips the baseline, for a form that is refused even undamaged (the MTile
  // header below).
  if (opt.validLoads) {
    std::istringstream in(valid);
    std::shared_ptr<T> obj;
    ASSERT_NO_THROW(obj = load(in)) << what << ": the valid form must load";
    if (use) {
      ASSERT_NO_THROW(use(*obj)) << what << ": the valid form must be usable";
    }
  }
  // Output is silenced only after the baseline, so a failing intact form still shows its reader's
  // messages.
  QuietErrors quiet;
  int failures = 0;
  for (const Variant& v : opt.text ? textVariants(valid, opt.budget)
                                   : binaryVariants(valid, opt.budget)) {
    std::shared_ptr<T> obj;
    // use runs only when the load returned without throwing and gave a non-null object. Its
    // exceptions are ignored, but a crash in it still fails the run.
    if (attempt(what, v, failures, [&] {
          std::istringstream in(v.bytes);
          obj = load(in);
        }) &&
        use && obj) {
      try {
        use(*obj);
      } catch (const std::exception&) {
      }
    }
  }
}

/// Fuzzes a reader that loads into an existing object. Each attempt loads
/// into a fresh target from makeTarget (made of other data than the valid
/// form); state tells the target's content, which a failed load keeps.
template <typename T>
void fuzzInto(const std::string& what,
              const std::string& valid,
              const std::function<std::unique_ptr<T>()>& makeTarget,
              const std::function<void(T&, std::istream&)>& load,
              const std::function<std::string(const T&)>& state,
              const std::function<void(T&)>& use = nullptr,
              const Options& opt = Options())
{
  {
    // Baseline: the intact form must load into a fresh target and be usable. A failed ASSERT
    // returns from this function before any fuzzing.
    std::unique_ptr<T> t = makeTarget();
    std::istringstream in(valid);
    ASSERT_NO_THROW(load(*t, in)) << what << ": the valid form must load";
    if (use) {
      ASSERT_NO_THROW(use(*t)) << what << ": the valid form must be usable";
    }
  }
  QuietErrors quiet;
  int failures = 0;
  int changed = 0;
  for (const Variant& v : opt.text ? textVariants(valid, opt.budget)
                                   : binaryVariants(valid, opt.budget)) {
    // Every variant gets a fresh target, so a partial load by one variant never affects the next.
    std::unique_ptr<T> t = makeTarget();
    // The target's state is taken before loading, as the reference for a failed load.
    const std::string before = state(*t);
    bool ok = attempt(what, v, failures, [&] {
      std::istringstream in(v.bytes);
      load(*t, in);
    });
    if (ok) {
      try {
        // state also runs after each accepted load, so state itself must cope with any content a
        // reader accepts.
        state(*t);
        if (use)
          use(*t);
      } catch (const std::exception&) {
      }
    } else if (state(*t) != before && changed++ < 3) {
      ADD_FAILURE() << what << ", " << v.label
                    << ": a failed load changed the object";
    }
  }
}

template <typename T>
std::string savedForm(const T& obj)
{
  std::ostringstream out;
  obj.save(out);
  return out.str();
}

// ---------------------------------------------------------------------------
// Contexts and objects

const HeConfigRequirement& mockupRequirement()
{
  // Built once, on the first call.
  static const HeConfigRequirement req = [] {
    HeConfigRequirement r = HeConfigRequirement::insecure(16, 4, 40, 10);
    r.publicFunctions.rotate = CUSTOM_ROTATIONS;
    // Custom rotations by 1 and -2. The context test below rotates a loaded context's tile by 1,
    // which needs these keys.
    r.publicFunctions.rotationSteps = {1, -2};
    return r;
  }();
  return req;
}

MockupContext& mockupHe()
{
  static MockupContext he;
  // The static bool makes init run once, on first use. Later calls return the same initialised
  // context.
  static const bool initialised = [] {
    he.init(mockupRequirement());
    return true;
  }();
  (void)initialised;
  return he;
}

/// A party of a multi-party setting, for protocol messages.
MockupContext& partyHe()
{
  static MockupContext he;
  static const bool initialised = [] {
    // This context is participant 2 among key owners 1 and 2, with 1 as initiator and aggregator.
    // Protocol messages are made and loaded in it.
    HeConfigRequirement req = HeConfigRequirement::insecure(16, 4, 40, 10);
    req.multiPartyConfig.emplace();
    req.multiPartyConfig->participantId = 2;
    req.multiPartyConfig->keyOwnersIds = {1, 2};
    req.multiPartyConfig->initiatorId = 1;
    req.multiPartyConfig->aggregatorId = 1;
    he.init(req);
    return true;
  }();
  (void)initialised;
  return he;
}

/// Degree 1024 (512 slots), security level 0, no rotation keys.
SealCkksContext& sealHe()
{
  static std::shared_ptr<SealCkksContext> he = [] {
    auto c = std::make_shared<SealCkksContext>();
    HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 30, 10);
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = CONJUGATION_SUPPORT_FALSE;
    c->init(req);
    return c;
  }();
  return *he;
}

// The offset makes each tile's content different, so a target and a loaded form hold distinct
// values.
std::vector<double> values(int n, double offset)
{
  std::vector<double> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = 0.1 * i - offset;
  return v;
}

CTile encrypted(const HeContext& he, double offset)
{
  CTile c(he);
  Encoder(he).encodeEncrypt(c, values(he.slotCount(), offset));
  return c;
}

DoubleTensor tensorOf(const std::vector<int>& shape, double offset)
{
  DoubleTensor t(shape);
  for (int i = 0; i < t.size(); ++i)
    t.data()[i] = 0.25 * i + offset;
  return t;
}

// The 3 x 5 values are encoded with tile sizes 2 x 8.
std::shared_ptr<CTileTensor> encryptedTensor(const HeContext& he, double offset)
{
  auto t = std::make_shared<CTileTensor>(he);
  TTEncoder(he).encodeEncrypt(*t, TTShape({2, 8}), tensorOf({3, 5}, offset));
  return t;
}

/// An image of 3 x 3 pixels, rows and columns interleaved in tiles of 4,
/// and the configuration of a 2 x 2 convolution with one filter over it.
TTShape convInputShape()
{
  TTDim rows(3, 4);
  rows.setInterleaved(true);
  TTDim cols(3, 4);
  cols.setInterleaved(true);
  TTShape s;
  for (const TTDim& d : {TTDim(1, 1), rows, cols, TTDim(1, 1, 1), TTDim(1, 1)})
    s.addDim(d);
  return s;
}

TTConvConfig convConfig(const HeContext& he)
{
  // The image and filter sizes and the other settings are shared by the saved filters and the
  // image that useLoaded convolves.
  TTConvConfig config(he, convInputShape(), 2, 2, 1, true);
  // The input and output chain indices are set one and two below the top, so the convolution of a
  // loaded filter has a level to spend.
  const int ci = he.getTopChainIndex() - 1;
  config.setDims(1, 2, 3, {0}).setChainIndices(ci, ci - 1);
  return config;
}

/// Uses a loaded object of any registered class: saves it again and
/// decrypts or decodes what it holds; loaded filters convolve an image.
void useLoaded(const HeContext& he, Saveable& obj)
{
  std::ostringstream out;
  // A cache is allowed to save raw values, and each tile it holds in memory is fetched and, if a
  // CTile, decrypted, so a bad tile inside the cache is reached.
  if (auto* cache = dynamic_cast<circuit::CtxtCache*>(&obj)) {
    cache->setAllowSavingRawValues(true);
    for (uint64_t id : cache->getCtxtIdsInMemory()) {
      std::shared_ptr<Tile> t;
      cache->getById(t, id);
      if (auto* c = dynamic_cast<CTile*>(t.get()))
        Encoder(he).decryptDecodeDouble(*c);
    }
  }
  // Every loaded object is saved again before the kind-specific use, whatever its class.
  obj.save(out);
  const TTEncoder enc(he);
  // The first matching cast wins. DTree and XGBoost, which are cast to HeModel below, are handled
  // before the general HeModel branch.
  if (auto* c = dynamic_cast<CTile*>(&obj))
    Encoder(he).decryptDecodeDouble(*c);
  else if (auto* p = dynamic_cast<PTile*>(&obj))
    Encoder(he).decodeDouble(*p);
  else if (auto* ct = dynamic_cast<CTileTensor*>(&obj))
    enc.decryptDecodeDouble(*ct);
  else if (auto* pt = dynamic_cast<PTileTensor*>(&obj))
    enc.decodeDouble(*pt);
  else if (auto* d = dynamic_cast<EncryptedData*>(&obj)) {
    // Every item of every batch is decrypted, so counts the reader accepted are walked in full.
    for (uint64_t b = 0; b < d->getNumBatches(); ++b)
      for (const auto& item : d->getBatch(b).getItems())
        enc.decryptDecodeDouble(*item);
  } else if (auto* b = dynamic_cast<EncryptedBatch*>(&obj)) {
    for (const auto& item : b->getItems())
      enc.decryptDecodeDouble(*item);
  } else if (auto* o = dynamic_cast<StatisticOutput*>(&obj)) {
    try {
      o->decryptDecode();
    } catch (const std::out_of_range&) {
      // A loaded heatmap may lack pairs: decryption reports it.
    }
  } else if (auto* crf = dynamic_cast<CrfPlain*>(&obj)) {
    // Zero-valued samples, two rows, as wide as the loaded forest's input columns.
    DoubleTensor samples({2, crf->getNumInputCols()});
    DoubleTensor predicted;
    try {
      crf->predict(predicted, samples);
    } catch (const std::invalid_argument&) {
      // Loaded columns may not form one-hot predictors.
    }
  } else if (auto* a = dynamic_cast<AnalysisData*>(&obj)) {
    enc.decryptDecodeDouble(a->getData());
  } else if (auto* t = dynamic_cast<Table*>(&obj)) {
    for (const std::string& col : t->getListOfColumns())
      if (t->getColumnType(col) != HYBRID_BITWISE && t->getNumOfFieldRows() > 0)
        t->postProcessSumQuery(t->sumQuery(col));
  } else if (dynamic_cast<DTree*>(&obj) || dynamic_cast<XGBoost*>(&obj)) {
    // Loaded tree models have no features manager: samples in [0, 1], one
    // column per used feature, go in directly.
    auto& m = dynamic_cast<HeModel&>(obj);
    // The reference form of dynamic_cast above throws std::bad_cast for a class that is not an
    // HeModel, which attempt counts as a refusal.
    const HeTensorMetadata& in = m.getInputsHeTensorMetadata().at(0);
    auto x = std::make_shared<CTileTensor>(he);
    // Three samples, with one column per feature that dimension 1 of the model's input metadata
    // holds, encrypted at the chain index the model asks for.
    enc.encodeEncrypt(*x, TTShape({he.slotCount(), 1}),
                      tensorOf({3, in.plainTensorMetadata.getDimSize(1)}, 0.1),
                      in.chainIndex);
    enc.decryptDecodeDouble(*m.predict({x}).at(0));
  } else if (auto* forest = dynamic_cast<Crf*>(&obj)) {
    if (forest->isFitted())
      forest->decryptDecode();
  } else if (auto* aml = dynamic_cast<Aml*>(&obj)) {
    if (aml->isFitted())
      aml->decryptDecode();
  } else if (auto* arima = dynamic_cast<Arima*>(&obj)) {
    // Coefficients are decrypted only once computed and encrypted. Prediction runs only outside
    // fit mode, with as many values as the model uses to predict.
    if (arima->isCoefsComputed() && arima->getIsEncryptedMode())
      arima->decryptDecode();
    if (arima->isCoefsComputed() && !arima->isFitMode()) {
      const ModelIoEncoder io = arima->createModelIoEncoder();
      EncryptedData in(he), res(he);
      io.encodeEncrypt(
        in, {std::make_shared<DoubleTensor>(tensorOf(
              {arima->getNumValuesUsedForPrediction(), 1}, 1))});
      arima->predict(res, in);
      io.decryptDecodeOutputs(res);
    }
  } else if (auto* nn = dynamic_cast<NeuralNet*>(&obj)) {
    // One sample of the network's own input shape.
    std::vector<int> shape =
      nn->getInputsHeTensorMetadata().at(0).plainTensorMetadata.getShape();
    // Dimensions of 0 or below, such as a free batch dimension, become 1, so the sample has one
    // element along them.
    for (int& d : shape)
      d = std::max(d, 1);
    const ModelIoEncoder io = nn->createModelIoEncoder();
    EncryptedData in(he), res(he);
    io.encodeEncrypt(in, {std::make_shared<DoubleTensor>(tensorOf(shape, 1))});
    nn->predict(res, in);
    io.decryptDecodeOutputs(res);
  } else if (auto* m = dynamic_cast<HeModel*>(&obj)) {
    const ModelIoEncoder io = m->createModelIoEncoder();
    EncryptedData in(he), res(he);
    // A model of any other class gets a 1 x 2 input through its own encoder.
    io.encodeEncrypt(in, {std::make_shared<DoubleTensor>(tensorOf({1, 2}, 1))});
    m->predict(res, in);
    io.decryptDecodeOutputs(res);
  } else if (auto* io = dynamic_cast<ModelIoEncoder*>(&obj)) {
    EncryptedData in(he);
    io->encodeEncrypt(in, {std::make_shared<DoubleTensor>(tensorOf({3, 2}, 1))});
    // Decrypts the first batch that the encoder produced.
    io->getImpl()->decryptDecodeBatch(in.getBatch(0));
  } else if (auto* f = dynamic_cast<TTConvFilters*>(&obj)) {
    // The image is encoded one level below the top, the input index that convConfig sets.
    auto image = std::make_shared<CTileTensor>(he);
    enc.encodeEncrypt(*image, convInputShape(), tensorOf({1, 3, 3, 1, 1}, 0),
                      he.getTopChainIndex() - 1);
    enc.decryptDecodeDouble(
      TTConvolutionInterleaved(image, *f).getConvolution());
  }
}

/// What a failed context load must keep: uninitialised, with the id,
/// scale, security level and requirement the context had.
template <typename T>
std::string contextState(const T& c)
{
  // Everything a failed load must keep, written as one string so that a before-and-after
  // comparison finds any change.
  std::ostringstream out;
  out << c.isInitialized() << " " << c.getContextId() << " "
      << c.getDefaultScale() << " " << c.getSecurityLevel() << " "
      << savedForm(c.getHeConfigRequirement());
  return out.str();
}

/// A context to load the test contexts into: they are insecure, so the
/// minimum security level of loading is lowered explicitly.
template <typename T>
std::unique_ptr<T> insecureTarget()
{
  auto ctx = std::make_unique<T>();
  ctx->setMinLoadedSecurityLevel(0);
  return ctx;
}

/// Fuzzes secret keys saved by he (seed only and in full, as each flag
/// asks) loaded into contexts loaded from contextForm, which hold no secret
/// key; a key that fails to load leaves the context without one.
template <typename T>
void fuzzSecretKeys(const std::string& what,
                    T& he,
                    const std::string& contextForm,
                    const std::vector<bool>& seedOnlyForms,
                    const Options& opt)
{
  // Each target is a fresh context loaded from the public form, so it starts without a secret key.
  auto publicContext = [&] {
    std::istringstream in(contextForm);
    auto ctx = insecureTarget<T>();
    ctx->load(in);
    return ctx;
  };
  for (bool seedOnly : seedOnlyForms) {
    std::ostringstream key;
    he.saveSecretKey(key, seedOnly);
    // std::string(count, char) gives one 'k' when a key is present and an empty string otherwise,
    // so the state is key present or absent.
    fuzzInto<T>(
      what + (seedOnly ? " secret key seed" : " secret key"), key.str(), publicContext,
      [&](T& ctx, std::istream& in) { ctx.loadSecretKey(in, seedOnly); },
      [](const T& ctx) { return std::string(ctx.hasSecretKey(), 'k'); },
      nullptr, opt);
  }
}

void fuzzByClassName(const std::string& what,
                     const HeContext& he,
                     const std::string& valid,
                     const Options& opt = Options())
{
  // Saveable::load creates an object of whatever registered class the header names, so one
  // function covers every class in the maps below.
  fuzzCreate<Saveable>(
    what, valid,
    [&](std::istream& in) { return Saveable::load(he, in); },
    [&](Saveable& obj) { useLoaded(he, obj); }, opt);
}

} // namespace

/// A mockup context with bootstrapping, for AES keys.
std::shared_ptr<MockupContext> bootstrappingHe(int slots)
{
  // Bootstrapping is allowed from chain index 1 and goes back up to 5.
  HeConfigRequirement req = HeConfigRequirement::insecure(slots, 6, 40, 10);
  req.bootstrappable = true;
  BootstrapConfig bs;
  bs.minChainIndexForBootstrapping = 1;
  bs.targetChainIndex = 5;
  req.bootstrapConfig = bs;
  auto he = std::make_shared<MockupContext>();
  he->init(req);
  return he;
}

// ---------------------------------------------------------------------------
// Objects loaded by class name

TEST(CorruptStreamTest, SaveablesByClassNameOnMockup)
{
  MockupContext& he = mockupHe();
  const TTEncoder enc(he);
  MockupContext& party = partyHe();
  // Saved forms by class name. The names are checked below against the registry of loadable
  // classes.
  std::map<std::string, std::vector<std::string>> forms;

  forms["CTile"].push_back(savedForm(encrypted(he, 0)));
  {
    PTile p(he);
    Encoder(he).encode(p, values(he.slotCount(), 1));
    forms["PTile"].push_back(savedForm(p));
  }
  forms["CTileTensor"].push_back(savedForm(*encryptedTensor(he, 0)));
  {
    PTileTensor p(he);
    enc.encode(p, TTShape({4, 4}), tensorOf({3, 2}, 1));
    forms["PTileTensor"].push_back(savedForm(p));
    // A second form of the same class, encoded lazily, so the reader's other path is fuzzed as
    // well.
    PTileTensor lazy(he);
    TTEncoder(he, LAZY_ENCODING).encode(lazy, TTShape({4, 4}),
                                        tensorOf({3, 2}, 2));
    forms["PTileTensor"].push_back(savedForm(lazy));
  }
  EncryptedBatch batch(he);
  batch.addItem(encryptedTensor(he, 1));
  batch.addItem(encryptedTensor(he, 2));
  forms["EncryptedBatch"].push_back(savedForm(batch));
  auto data = std::make_shared<EncryptedData>(he);
  // The same batch is added twice, giving a form with more than one batch.
  data->addBatch(batch);
  data->addBatch(batch);
  forms["EncryptedData"].push_back(savedForm(*data));
  // Protocol messages belong to the party context and are fuzzed there, not in the shared mockup.
  std::vector<std::string> messages;
  {
    ProtocolMessage m(party, PROTOCOL_DECRYPT, MP_KEY_OWNER, 1);
    m.getImpl().setCTile(std::make_shared<CTile>(encrypted(party, 3)));
    messages.push_back(savedForm(m));
    ProtocolMessage withTensor(party, PROTOCOL_INIT, MP_KEY_OWNER, 0);
    withTensor.getImpl().setCTileTensor(encryptedTensor(party, 4));
    auto partyData = std::make_shared<EncryptedData>(party);
    EncryptedBatch partyBatch(party);
    partyBatch.addItem(encryptedTensor(party, 5));
    partyData->addBatch(partyBatch);
    withTensor.getImpl().setEncryptedData(partyData);
    messages.push_back(savedForm(withTensor));
  }
  // An empty entry marks the class as covered for the registry check. Its forms are in messages,
  // and an empty list fuzzes nothing here.
  forms["ProtocolMessage"];
  // AES keys and H tables need a context that bootstraps; they have tests of
  // their own.
  forms["AesKey"];
  forms["AesHTable"];
  {
    // Message tiles are never saved: their loader refuses any body.
    std::ostringstream header;
    // A header alone, with no body. The fuzz loop marks this form as one that need not load.
    SaveableHeader("MTile", he.getContextId()).save(header);
    forms["MTile"].push_back(header.str());
  }
  {
    const TTConvConfig config = convConfig(he);
    const DoubleTensor filters = tensorOf({2, 2, 1, 1}, 0.5);
    const DoubleTensor biases = tensorOf({1}, 0.5);
    // Filters and biases are passed by address to build the saved filters.
    TTConvFilters f(config, &filters, &biases);
    forms["TTConvFilters"].push_back(savedForm(f));
  }

  {
    std::istringstream csv("a:HYBRID_BITWISE;2,x:NUM\n1,2.5\n-2,1\n");
    forms["Table"].push_back(savedForm(Table(he, csv, true, true)));
  }

  {
    // A memory cache with an entry of each kind: a shared ciphertext by id, a plaintext by id, a
    // labelled copy and an entry set by id with values.
    circuit::CtxtCacheMem cache(he);
    cache.setByIdShare(3, std::make_shared<CTile>(encrypted(he, 1)));
    PTile p(he);
    Encoder(he).encode(p, values(he.slotCount(), 2));
    cache.setPtxtById(4, std::move(p));
    cache.setByLabelCopy("in", encrypted(he, 2));
    cache.setById(9, {{1, 2}, {3, 0}}, 1);
    cache.setAllowSavingRawValues(true);
    forms["CtxtCacheMem"].push_back(savedForm(cache));
  }
  {
    // A disk cache lives in a fresh temporary directory, which is removed once its form has been
    // saved.
    const std::string dir = FileUtils::createUniqueTempDir();
    {
      circuit::CtxtCacheDisk cache(he, dir);
      cache.setByIdShare(3, std::make_shared<CTile>(encrypted(he, 1)));
      cache.setByLabelCopy("in", encrypted(he, 2));
      // Pending writes are finished before saving, so the saved form is complete.
      cache.waitAllWritesFinish();
      forms["CtxtCacheDisk"].push_back(savedForm(cache));
    }
    FileUtils::removeDir(dir);
  }
  {
    // Encrypted models: weights encoded and encrypted, and their encoders.
    auto plain = std::make_shared<ReferencePlainModel>();
    plain->initWeights(PlainModelHyperParams(), tensorOf({2, 2}, 1),
                       tensorOf({2}, 2), tensorOf({2, 2}, 3), tensorOf({2}, 4));
    for (int variant : {0, 1, 2}) {
      // Weights encoded, encrypted, and encrypted in a recorded circuit.
      const bool encrypted = variant > 0;
      ReferenceHeModel m(he);
      HeProfile prof = HeProfile::createForTest(
        mockupRequirement(), TTShape({2, 2, 2, 2}),
        ReferenceHeModel::BATCH_FIRST, 0, encrypted, variant == 2, NONE, false,
        he.getContextFileHeaderCode());
      // One circuit thread for the model's own computations.
      prof.circuitNumThreads = 1;
      if (encrypted)
        m.encodeEncrypt(*plain, prof);
      else
        m.encode(*plain, prof);
      forms["ReferenceModel"].push_back(savedForm(m));
      // The encoder and its implementation are saved separately, since each has a loader of its
      // own.
      const ModelIoEncoder io = m.createModelIoEncoder();
      forms["ModelIoEncoder"].push_back(savedForm(io));
      forms["ModelIoEncoderImpl"].push_back(savedForm(*io.getImpl()));
    }
  }
  {
    CrfLeafPlain a, b;
    a.condition = {{0}};
    a.counters = {3, 1};
    b.condition = {{1}, {2, 3}};
    b.counters = {0, 2};
    // A forest over two predictors, of columns {0, 1} and {2, 3}, with two trees of two leaves
    // each.
    CrfPlain forest;
    forest.setForest(4,
                     {PredictorDescription(0, {0, 1}),
                      PredictorDescription(1, {2, 3})},
                     {{a, b}, {b, a}});
    forms["CrfPlain"].push_back(savedForm(forest));

    // A forest saved before and after fitting.
    Crf crf(he);
    crf.setHyperParams(2, 2,
                       {PredictorDescription(0, {0, 1}),
                        PredictorDescription(1, {2, 3, 4})},
                       3);
    forms["Crf"].push_back(savedForm(crf));
    // Sample s is one-hot in both predictors: column s % 2 of predictor 0's {0, 1}, and column 2 +
    // s of predictor 1's {2, 3, 4}. Its label is s % 2.
    DoubleTensor x({3, 5}), y({3, 1});
    for (int s = 0; s < 3; ++s) {
      x.at(s, s % 2) = 1;
      x.at(s, 2 + s) = 1;
      y.at(s, 0) = s % 2;
    }
    CTileTensor cx(he), cy(he);
    crf.encodeEncryptInput(cx, cy, x, y);
    crf.fit(cx, cy);
    forms["Crf"].push_back(savedForm(crf));
  }
  {
    // Anti-money-laundering models, before and after fitting.
    PlainModelHyperParams hp;
    hp.trainable = true;
    hp.amlIterations = 2;
    hp.numAccounts = 5;
    AmlPlain plain;
    plain.init(hp, {std::make_shared<std::istringstream>("0,1,5\n2,1,3\n1,4,2\n")},
               {"t.csv"});
    Aml aml(he);
    aml.encodeEncrypt(plain,
                      HeProfile::createForTest(
                        mockupRequirement(), TTShape({4, 4, 1}), "Default", 2,
                        true, false, NONE, false,
                        he.getContextFileHeaderCode()));
    forms["Aml"].push_back(savedForm(aml));
    CTileTensor risks(he);
    TTShape in = aml.getInputShape();
    // The risk vector has the model's input layout, cut to the 5 accounts that hp.numAccounts
    // sets.
    in.setOriginalSizes({1, 5, 1});
    enc.encodeEncrypt(risks, in, tensorOf({1, 5, 1}, 1));
    aml.fit({std::make_shared<CTileTensor>(risks)});
    aml.fitEnd();
    forms["Aml"].push_back(savedForm(aml));
  }
  {
    // ARIMA models with encrypted and plain coefficients, one in fit mode,
    // and the encoder.
    PlainModelHyperParams hp;
    hp.p = 1;
    hp.d = 1;
    hp.mu = 0.1;
    hp.phi = {0.5};
    hp.theta1 = 0.3;
    hp.varw = 0.2;
    // The forecast of three values fits the context's four levels.
    hp.numValuesUsedForPrediction = 3;
    ArimaPlain plain;
    plain.init(hp, {}, {});
    // Only the encrypted model's encoder implementation is saved, once.
    for (bool encrypted : {true, false}) {
      Arima m(he);
      const HeProfile prof = HeProfile::createForTest(
        mockupRequirement(), TTShape({16, 1}), "Default", -1, encrypted, false,
        NONE, false, he.getContextFileHeaderCode());
      if (encrypted)
        m.encodeEncrypt(plain, prof);
      else
        m.encode(plain, prof);
      forms["Arima"].push_back(savedForm(m));
      if (encrypted)
        forms["ArimaIoEncoderImpl"].push_back(
          savedForm(*m.createModelIoEncoder().getImpl()));
    }
    // A model with trainable set and a number of samples, saved after encodeEncrypt without
    // fitting.
    hp.trainable = true;
    hp.numSamples = 12;
    ArimaPlain fitPlain;
    fitPlain.init(hp, {}, {});
    Arima fitModel(he);
    fitModel.encodeEncrypt(
      fitPlain, HeProfile::createForTest(mockupRequirement(), TTShape({16, 1}),
                                         "Default", -1, true, false, NONE,
                                         false, he.getContextFileHeaderCode()));
    forms["Arima"].push_back(savedForm(fitModel));
  }

  // Statistics need a deeper chain than the other objects.
  static MockupContext statsHe;
  // The context is initialised only on the first run, so repeated runs of the test reuse it.
  if (!statsHe.isInitialized())
    statsHe.init(HeConfigRequirement::insecure(16, 30, 40, 10));
  // Forms loaded and used in the deeper context, fuzzed in a loop of their own.
  std::map<std::string, std::vector<std::string>> statsForms;
  {
    std::istringstream csv("a\n1\n3\n-0.5\n");
    AnalysisData data(statsHe);
    data.encodeEncrypt(AnalysisDataPlain(csv, true));
    statsForms["AnalysisData"].push_back(savedForm(data));
    statsForms["AnalysisMetadata"].push_back(savedForm(data.getMetadata()));
    // Heatmap, a one-bin histogram and simple statistics. Each output is saved alone under its own
    // class name below, and also in the collection.
    StatisticsCalculator calc(statsHe, {{"heatmap", nullptr},
                                   {"histogram", {{"bins", 1}}},
                                   {"simpleStats", nullptr}});
    calc.setMetadata(data.getMetadata());
    calc.addData(data.getData());
    auto outputs =
      std::dynamic_pointer_cast<StatisticOutputs>(calc.compute());
    statsForms["StatisticOutputs"].push_back(savedForm(*outputs));
    for (const auto& o : outputs->getOutputs())
      statsForms[o->getClassNameImpl()].push_back(savedForm(*o));
  }
  {
    // Logistic regression and k-means of two features, weights encrypted
    // and encoded, and the k-means encoder.
    PlainModelHyperParams hp;
    hp.logisticRegressionActivation = LRActivationType::SIGMOID_POLY_3;
    LogisticRegressionPlain lr;
    lr.initFromTensor(hp, tensorOf({2, 1, 1}, 0.5), 0.25);
    KMeansPlain km;
    km.setCentroids(tensorOf({3, 2}, 1));
    for (bool encrypted : {true, false}) {
      // The profile differs only in tile layout between the logistic-regression model and the
      // k-means model.
      auto prof = [&](const TTShape& layout) {
        return HeProfile::createForTest(statsHe.getHeConfigRequirement(),
                                        layout, "DEFAULT", 2, encrypted,
                                        false, NONE, false,
                                        statsHe.getContextFileHeaderCode());
      };
      LogisticRegression lrHe(statsHe);
      KMeans kmHe(statsHe);
      if (encrypted) {
        lrHe.encodeEncrypt(lr, prof(TTShape({2, 1, 8})));
        kmHe.encodeEncrypt(km, prof(TTShape({2, 2, 4})));
      } else {
        lrHe.encode(lr, prof(TTShape({2, 1, 8})));
        kmHe.encode(km, prof(TTShape({2, 2, 4})));
      }
      statsForms["LogisticRegression"].push_back(savedForm(lrHe));
      statsForms["KMeans"].push_back(savedForm(kmHe));
      if (encrypted)
        statsForms["KMeansIoEncoderImpl"].push_back(
          savedForm(*kmHe.createModelIoEncoder().getImpl()));
    }
  }

  {
    // Encrypted trees: a tree of depth 2 and two stumps sharing their
    // comparison, with stored thresholds; the ensemble's encoder.
    PlainModelHyperParams hp;
    hp.storeThresholds = true;
    hp.gRep = 1;
    hp.fRep = 1;
    // One profile for the tree and the ensemble: one slot column per tile, weights encrypted.
    const HeProfile prof = HeProfile::createForTest(
      statsHe.getHeConfigRequirement(), TTShape({statsHe.slotCount(), 1}),
      "DEFAULT", 0, true, false, NONE, false,
      statsHe.getContextFileHeaderCode());
    DTreePlain plain;
    plain.init(hp,
               {std::make_shared<std::istringstream>(
                 "{\"n_features\": 2, \"tree_\": {\"max_depth\": 2, "
                 "\"node_count\": 5, \"nodes\": [[1, 4, 0, 0.5], [2, 3, 1, "
                 "0.25], [-1, -1, -2, -2], [-1, -1, -2, -2], [-1, -1, -2, "
                 "-2]], \"values\": [[[1, 1]], [[1, 1]], [[3, 1]], [[1, 3]], "
                 "[[2, 2]]]}}")},
               {"tree.json"});
    DTree tree(statsHe);
    tree.encodeEncrypt(plain, prof);
    statsForms["DTree"].push_back(savedForm(tree));
    // The same stump is used twice in the ensemble below, as two trees.
    const std::string stump =
      "{\"left_children\": [1, -1, -1], \"right_children\": [2, -1, -1], "
      "\"split_indices\": [1, 0, 0], \"split_conditions\": [0.5, -1, 2], "
      "\"tree_param\": {\"num_feature\": \"2\"}}";
    XGBoostPlain xgbPlain;
    xgbPlain.init(hp,
                  {std::make_shared<std::istringstream>(
                    "{\"learner\": {\"gradient_booster\": {\"model\": "
                    "{\"trees\": [" +
                    stump + ", " + stump + "], \"tree_info\": [0, 1]}}}}")},
                  {"model.json"});
    XGBoost xgb(statsHe);
    xgb.encodeEncrypt(xgbPlain, prof);
    statsForms["XGBoost"].push_back(savedForm(xgb));
    statsForms["XGBoostIoEncoderImpl"].push_back(
      savedForm(*xgb.createIoEncoderImpl()));

    // An encrypted dense network and its I/O encoder.
    NeuralNetPlain mlp;
    // A small dense network read from an ONNX file in the test data.
    mlp.initFromFiles(PlainModelHyperParams(),
                      {std::string(TILECRYPT_TESTS_SOURCE_DIR) +
                       "/data/onnx/mlp_opset13.onnx"});
    NeuralNet net(statsHe);
    net.encodeEncrypt(mlp, HeProfile::createForTest(
                             statsHe.getHeConfigRequirement(),
                             TTShape({8, 1, 2}), "regular_3D", 2, true, false,
                             NONE, false, "Mockup_Mockup"));
    statsForms["NeuralNet"].push_back(savedForm(net));
    statsForms["NeuralNetIoEncoderImpl"].push_back(
      savedForm(*net.createIoEncoderImpl()));
  }

  // Every class with a loader has a case here.
  for (const auto& entry : Saveable::getRegisteredSaveableMap())
    EXPECT_EQ(forms.count(entry.first) + statsForms.count(entry.first), 1u)
      << "no corrupt-stream case for " << entry.first;

  // Every position of the filters' configuration (it comes first): a stride
  // of 0 there once divided by zero in a later convolution.
  for (const auto& entry : forms)
    for (size_t i = 0; i < entry.second.size(); ++i)
      fuzzByClassName(
        entry.first + " #" + std::to_string(i), he, entry.second[i],
        {entry.first == "TTConvFilters"    ? 1000u
         : entry.first == "ReferenceModel" ? 80u // each load starts a runner
                                           : 200u,
         false, entry.first != "MTile"});
  // Protocol messages are loaded in the party context they were made in, with default options.
  for (size_t i = 0; i < messages.size(); ++i)
    fuzzByClassName("ProtocolMessage #" + std::to_string(i), party,
                    messages[i]);
  // Small tiles: one thread runs their many tiny loops faster.
  OmpThreadsGuard oneThread(1);
  // Every form in the deeper context gets 60 positions and must load intact.
  for (const auto& entry : statsForms)
    for (size_t i = 0; i < entry.second.size(); ++i)
      fuzzByClassName(entry.first + " #" + std::to_string(i), statsHe,
                      entry.second[i], {60u, false, true});
}

// The forms hold hundreds of tile headers, so the positions are chosen
// here: the object's own fields and the first tile, then a few spread out.
void fuzzAesForm(const std::string& what, const HeContext& he,
                 const std::string& valid, size_t from, size_t spread)
{
  {
    // The intact form must load before any variant is tried.
    std::istringstream in(valid);
    ASSERT_NO_THROW(Saveable::load(he, in)) << what;
  }
  // Up to the end of the first tile's header.
  size_t second = std::string::npos;
  // Searching from byte 4 skips a tag at the very start. second is the earliest nested tile header
  // after that.
  for (const char* magic : {"PRCT", "TCEO"})
    second = std::min(second, valid.find(magic, 4));
  // A form with no nested tile header cannot be sampled this way.
  ASSERT_NE(second, std::string::npos);
  std::vector<size_t> positions;
  // The object's own fields are the 15 bytes before that header.
  const size_t start = std::min(from, second - 15);
  // from = 0 also covers 48 bytes into the first tile header. Otherwise the range ends where that
  // header begins.
  const size_t end = from == 0 ? second + 48 : second;
  // Every second byte in the range, which halves the variants. The four- and eight-byte changes
  // still overlap every byte.
  for (size_t p = start; p < std::min(valid.size(), end); p += 2)
    positions.push_back(p);
  // Extra positions at k / (spread + 1) of the form. For example, spread 40 on 41000 bytes takes
  // every 1000th byte.
  for (size_t k = 1; k <= spread; ++k)
    positions.push_back(valid.size() * k / (spread + 1));
  QuietErrors quiet;
  int failures = 0;
  // Accepted forms are used like any class loaded by name. Only refused allocations count as
  // failures.
  for (const Variant& v : binaryVariantsAt(valid, positions))
    attempt(what, v, failures, [&] {
      std::istringstream in(v.bytes);
      std::shared_ptr<Saveable> obj = Saveable::load(he, in);
      useLoaded(he, *obj);
    });
}

TEST(CorruptStreamTest, AesKeysAsRoundKeysAndCompressed)
{
  // Round keys on two slots; the compressed form needs 1408 slots and is
  // rebuilt at every load, so it is sampled more thinly.
  std::shared_ptr<MockupContext> small = bootstrappingHe(2);
  // Round keys over two slots, so each tile is small.
  AesKey roundKeys(*small);
  roundKeys.heEncrypt(std::vector<uint8_t>(16, 0x3C), false);
  fuzzAesForm("AesKey as round keys", *small, savedForm(roundKeys), 0, 40);
  std::shared_ptr<MockupContext> wide = bootstrappingHe(2048);
  AesKey compressed(*wide);
  // The compressed form needs a context of 2048 slots.
  compressed.heEncrypt(std::vector<uint8_t>(24, 0xC3), true);
  // Rebuilding the round keys takes long; the fields of the key only.
  fuzzAesForm("AesKey compressed", *wide, savedForm(compressed), 1u << 30, 0);
}

TEST(CorruptStreamTest, AesHTable)
{
  // Two groups of powers on two slots, and an empty table.
  std::shared_ptr<MockupContext> small = bootstrappingHe(2);
  AesHTable table(*small);
  table.heEncrypt(std::vector<uint8_t>(16, 0x5A), 3);
  fuzzAesForm("AesHTable", *small, savedForm(table), 0, 40);
  std::shared_ptr<MockupContext> he = bootstrappingHe(2);
  // A table with nothing encrypted, fuzzed with the general sampler. Its intact form is not
  // checked first.
  const std::string empty = savedForm(AesHTable(*he));
  QuietErrors quiet;
  int failures = 0;
  for (const Variant& v : binaryVariants(empty, 200))
    attempt("empty AesHTable", v, failures, [&] {
      std::istringstream in(v.bytes);
      Saveable::load(*he, in);
    });
}

TEST(CorruptStreamTest, TilesKeepTheirContentWhenALoadFails)
{
  MockupContext& he = mockupHe();
  // The target holds another ciphertext (offset 7). Its saved form is the state that a refused
  // load must keep.
  fuzzInto<CTile>(
    "CTile into a tile", savedForm(encrypted(he, 0)),
    [&] { return std::make_unique<CTile>(encrypted(he, 7)); },
    [](CTile& t, std::istream& in) { t.load(in); }, savedForm<CTile>,
    [&](CTile& t) { Encoder(he).decryptDecodeDouble(t); });
  fuzzInto<CTileTensor>(
    "CTileTensor into a tensor", savedForm(*encryptedTensor(he, 0)),
    [&] { return std::make_unique<CTileTensor>(*encryptedTensor(he, 9)); },
    [](CTileTensor& t, std::istream& in) { t.load(in); },
    savedForm<CTileTensor>,
    [&](CTileTensor& t) { TTEncoder(he).decryptDecodeDouble(t); });
}

// ---------------------------------------------------------------------------
// Contexts and secret keys

TEST(CorruptStreamTest, MockupContextAndSecretKey)
{
  MockupContext& he = mockupHe();
  fuzzCreate<HeContext>(
    "mockup context", savedForm(he),
    [](std::istream& in) { return loadHeContext(in); },
    [](HeContext& loaded) {
      // Encrypts, rotates by 1 with the loaded keys, and saves the loaded context again.
      CTile c = encrypted(loaded, 1);
      c.rotate(1);
      savedForm(loaded);
    });

  // A stored context whose rotation steps would take the rotation map far too
  // long to build (each of 2^20 slots times each of 100000 steps) is
  // refused.
  {
    // 2^20 slots with rotation steps 1 to 100000.
    HeConfigRequirement huge = HeConfigRequirement::insecure(1 << 20, 2, 40, 10);
    huge.publicFunctions.rotate = CUSTOM_ROTATIONS;
    for (int i = 1; i <= 100000; ++i)
      huge.publicFunctions.rotationSteps.push_back(i);
    std::ostringstream crafted;
    // The context's fields are written one after another by hand, with this requirement in place,
    // so only the rotation steps are unusual.
    SaveableHeader("HeContext", 5).save(crafted);
    BinIoUtils::writeString(crafted, he.getContextFileHeaderCode());
    BinIoUtils::writeDouble(crafted, 1.0);
    BinIoUtils::writeInt32(crafted, DEVICE_CPU);
    BinIoUtils::writeInt32(crafted, 0);
    BinIoUtils::writeBool(crafted, false);
    huge.save(crafted);
    BinIoUtils::writeBool(crafted, true);
    std::istringstream in(crafted.str());
    // Refused with std::runtime_error rather than built.
    EXPECT_THROW(loadHeContext(in), std::runtime_error);
  }

  // A context that fails to load is left as it was.
  fuzzInto<MockupContext>(
    "mockup context into a context", savedForm(he),
    [] { return std::make_unique<MockupContext>(); },
    [](MockupContext& c, std::istream& in) { c.load(in); },
    contextState<MockupContext>);

  // The context saved with its own public functions, as the form that the key targets load.
  PublicFunctions pf = he.getPublicFunctions();
  std::ostringstream publicForm;
  he.save(publicForm, pf);
  std::ostringstream key;
  he.saveSecretKey(key, false);
  auto publicContext = [&] {
    std::istringstream in(publicForm.str());
    auto c = std::make_unique<MockupContext>();
    c->load(in);
    return c;
  };
  fuzzInto<MockupContext>(
    "mockup secret key", key.str(), publicContext,
    [](MockupContext& c, std::istream& in) { c.loadSecretKey(in, false); },
    [](const MockupContext& c) { return std::string(c.hasSecretKey(), 'k'); });
}

/// Fuzzes a backend context's saved form (loaded into fresh contexts, which
/// a failed load leaves as they were) and its saved CTile (with three
/// polynomials) and PTile; returns the context's saved form.
template <typename T>
std::string fuzzContextAndTiles(
  const std::string& what,
  T& he,
  const Options& contextOpt,
  const std::function<std::string(const T&)>& state = contextState<T>)
{
  // A fresh insecure target for each variant. After an accepted load, one tile is encrypted.
  const std::string contextForm = savedForm(he);
  fuzzInto<T>(
    what + " context", contextForm,
    [] { return insecureTarget<T>(); },
    [](T& c, std::istream& in) { c.load(in); },
    state,
    [](T& loaded) { encrypted(loaded, 1); }, contextOpt);
  CTile c = encrypted(he, 0);
  // Multiplying without relinearisation leaves three polynomials, so the reader of the larger
  // ciphertext form is fuzzed.
  c.multiplyRaw(c);
  fuzzByClassName(what + " CTile", he, savedForm(c), {160});
  PTile p(he);
  Encoder(he).encode(p, values(he.slotCount(), 2));
  fuzzByClassName(what + " PTile", he, savedForm(p), {160});
  return contextForm;
}

TEST(CorruptStreamTest, SealContextTilesAndSecretKeys)
{
  SealCkksContext& he = sealHe();
  const std::string contextForm = fuzzContextAndTiles("SEAL", he, {160});

  fuzzSecretKeys<SealCkksContext>("SEAL", he, contextForm, {true, false}, {120});
}

TEST(CorruptStreamTest, PalisadeContextTilesAndSecretKeys)
{
  // Ring 1024 (512 slots), security level 0, no rotation keys.
  static std::shared_ptr<PalisadeCkksContext> he = [] {
    auto c = std::make_shared<PalisadeCkksContext>();
    HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 30, 10);
    req.publicFunctions.rotate = NO_ROTATIONS;
    c->init(req);
    return c;
  }();
  const std::string contextForm = fuzzContextAndTiles("PALISADE", *he, {160});

  // Key targets are loaded from the public form with the default minimum security level.
  auto publicContext = [&] {
    std::istringstream in(contextForm);
    auto ctx = std::make_unique<PalisadeCkksContext>();
    ctx->load(in);
    return ctx;
  };
  // A key-generation message with key shares, between two parties.
  {
    std::vector<std::unique_ptr<PalisadeCkksContext>> parties;
    for (int id : {1, 2}) {
      // Two parties with rotation by 1. Party 1 starts the protocol and party 2 aggregates.
      HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 30, 10);
      req.publicFunctions.rotate = CUSTOM_ROTATIONS;
      req.publicFunctions.rotationSteps = {1};
      MultiPartyConfig mp;
      mp.participantId = id;
      mp.keyOwnersIds = {1, 2};
      mp.initiatorId = 1;
      mp.aggregatorId = 2;
      req.multiPartyConfig = mp;
      parties.push_back(std::make_unique<PalisadeCkksContext>());
      parties.back()->init(req);
    }
    InitProtocol initiator(*parties[0]);
    std::vector<ProtocolMessage> out;
    // The first round, from the initiator with no incoming messages, yields one message. It is
    // loaded in party 2's context.
    initiator.executeNextRound(out, {});
    ASSERT_EQ(out.size(), 1u);
    fuzzByClassName("PALISADE protocol message", *parties[1], savedForm(out[0]), {120});
  }

  std::ostringstream key;
  he->saveSecretKey(key, false);
  fuzzInto<PalisadeCkksContext>(
    "PALISADE secret key", key.str(), publicContext,
    [&](PalisadeCkksContext& ctx, std::istream& in) { ctx.loadSecretKey(in, false); },
    [](const PalisadeCkksContext& ctx) { return std::string(ctx.hasSecretKey(), 'k'); },
    nullptr, {120});
}

TEST(CorruptStreamTest, BootstrappableSealContextWithEncapsulationKeys)
{
  // Degree 512, depth 17, security level 0; saved without rotation keys so
  // the form stays short. The encapsulation keys come last.
  SealCkksContext he;
  HeConfigRequirement req = HeConfigRequirement::insecure(256, 17, 30, 10);
  req.bootstrappable = true;
  he.init(req);
  PublicFunctions pf = he.getPublicFunctions();
  // The saved form leaves out rotation and conjugation keys but keeps the rest of the public
  // functions.
  pf.rotate = NO_ROTATIONS;
  pf.conjugate = CONJUGATION_SUPPORT_FALSE;
  std::ostringstream out;
  he.save(out, pf);
  fuzzInto<SealCkksContext>(
    "bootstrappable SEAL context", out.str(),
    [] { return insecureTarget<SealCkksContext>(); },
    [](SealCkksContext& c, std::istream& in) { c.load(in); },
    contextState<SealCkksContext>,
    [](SealCkksContext& loaded) {
      CTile c = encrypted(loaded, 0);
      c.setChainIndex(0);
      c.getImpl().remod(17);
    }, {40});
}

TEST(CorruptStreamTest, DiagnosticContextsAndTheirTiles)
{
  // A debug context over two mockup contexts: its saved form holds both.
  struct DebugPair
  {
    // The member contexts are declared before debug, so they exist when debug is built on them.
    MockupContext first;
    MockupContext second;
    DebugContext debug{first, second, 1e-5, false};
  };
  DebugPair pair;
  pair.debug.init(mockupRequirement());
  fuzzInto<DebugPair>(
    "debug context", savedForm(pair.debug),
    [] { return std::make_unique<DebugPair>(); },
    [](DebugPair& p, std::istream& in) { p.debug.load(in); },
    [](const DebugPair& p) {
      // A refused load must keep the debug context and both of the contexts it holds.
      return contextState(p.debug) + contextState(p.first) +
             contextState(p.second);
    });
  fuzzByClassName("CTile on a debug context", pair.debug,
                  savedForm(encrypted(pair.debug, 1)));

  EmptyContext empty;
  empty.init(mockupRequirement());
  fuzzByClassName("CTile on an empty context", empty,
                  savedForm(encrypted(empty, 1)));
  PTile p(empty);
  Encoder(empty).encode(p, values(empty.slotCount(), 2));
  fuzzByClassName("PTile on an empty context", empty, savedForm(p));
}

TEST(CorruptStreamTest, TilesOfARecordingContext)
{
  // A recording context; the tiles saved on it are loaded back by class name.
  CircuitContext rec;
  rec.init(mockupRequirement());
  fuzzByClassName("CTile on a recording context", rec,
                  savedForm(encrypted(rec, 1)));
  PTile p(rec);
  Encoder(rec).encode(p, values(rec.slotCount(), 2));
  fuzzByClassName("PTile on a recording context", rec, savedForm(p));
}

// ---------------------------------------------------------------------------
// An encoded FFT layer of bootstrapping (the body of its set-up files)

TEST(CorruptStreamTest, BootstrapFftLayer)
{
  static MockupContext he;
  if (!he.isInitialized())
    he.init(HeConfigRequirement::insecure(8, 20, 40, 10));
  // Static like he, so the target factory, which captures nothing, can build layers on the same
  // utils.
  static SealBootstrapUtils utils(he, BootstrapConfig(), 1ULL << 40);
  FFTLayer layer(utils);
  // Only rotations 0, 1 and 6 get coefficients, each 0.5 times (r + 1), so the encoded layer is
  // small.
  for (int r : {0, 1, 6})
    for (auto& z : layer.getCoefsForRot(r))
      z = 0.5 * (r + 1);
  layer.encodeLayer(10, 1.0);
  std::ostringstream valid;
  layer.storeEncodedLayerToFile(valid);
  fuzzInto<FFTLayer>(
    "FFTLayer", valid.str(), [] { return std::make_unique<FFTLayer>(utils); },
    [](FFTLayer& l, std::istream& in) { l.loadEncodedLayerFromFile(in); },
    [](const FFTLayer& l) {
      std::ostringstream out;
      l.storeEncodedLayerToFile(out);
      return out.str();
    });
}

// ---------------------------------------------------------------------------
// Settings, shapes and cleartext objects loaded into existing objects

TEST(CorruptStreamTest, SettingsAndShapesKeepTheirContent)
{
  // A requirement with bootstrapping, multi-party and hierarchical rotation keys set, so every
  // optional part of its form is present.
  HeConfigRequirement req = mockupRequirement();
  req.bootstrappable = true;
  req.bootstrapConfig.emplace();
  req.multiPartyConfig.emplace();
  req.multiPartyConfig->keyOwnersIds = {1, 2};
  req.publicFunctions.useHierarchicalRotationKeys = true;
  req.publicFunctions.level0RotationKeys = {1, 2};
  req.publicFunctions.level1RotationKeys = {4};
  // The target is a different insecure requirement. Its saved form is what a refused load must
  // keep.
  fuzzInto<HeConfigRequirement>(
    "HeConfigRequirement", savedForm(req),
    [] {
      return std::make_unique<HeConfigRequirement>(
        HeConfigRequirement::insecure(64, 7, 30, 12));
    },
    [](HeConfigRequirement& r, std::istream& in) { r.load(in); },
    savedForm<HeConfigRequirement>);

  // The parts of a requirement load on their own too.
  BootstrapConfig bootstrap;
  bootstrap.range = EXTENDED_RANGE;
  fuzzInto<BootstrapConfig>(
    "BootstrapConfig", savedForm(bootstrap),
    [] { return std::make_unique<BootstrapConfig>(); },
    [](BootstrapConfig& c, std::istream& in) { c.load(in); },
    savedForm<BootstrapConfig>);
  // The target's key owners {5} differ from the form's {1, 2}.
  fuzzInto<MultiPartyConfig>(
    "MultiPartyConfig", savedForm(*req.multiPartyConfig),
    [] {
      auto c = std::make_unique<MultiPartyConfig>();
      c->keyOwnersIds = {5};
      return c;
    },
    [](MultiPartyConfig& c, std::istream& in) { c.load(in); },
    savedForm<MultiPartyConfig>);
  fuzzInto<PublicFunctions>(
    "PublicFunctions", savedForm(req.publicFunctions),
    [] { return std::make_unique<PublicFunctions>(); },
    [](PublicFunctions& f, std::istream& in) { f.load(in); },
    savedForm<PublicFunctions>);

  // Original sizes that are smaller than the tiles, a duplicated dimension and an interleaved one,
  // so each kind of field is in the form.
  TTShape shape({2, 4, 8});
  shape.setOriginalSizes({3, 1, 5});
  shape.getDim(1).setNumDuplicated(4);
  shape.getDim(2).setInterleaved(true);
  fuzzInto<TTShape>(
    "TTShape", savedForm(shape),
    [] { return std::make_unique<TTShape>(TTShape({16, 4})); },
    [](TTShape& s, std::istream& in) { s.load(in); }, savedForm<TTShape>,
    [](TTShape& s) {
      // Computing tile counts and external sizes on loaded dimensions checks that the reader kept
      // them consistent.
      s.getNumUsedTiles();
      s.getExternalSizes();
    });
  fuzzInto<TTDim>(
    "TTDim", savedForm(shape.getDim(2)),
    [] { return std::make_unique<TTDim>(7, 8); },
    [](TTDim& d, std::istream& in) { d.load(in); }, savedForm<TTDim>,
    [](TTDim& d) { d.getExternalSize(); });

  NumberConfig number = NumberConfig::fixedPoint(SIZE_32_BIT, SIGNED, 12);
  fuzzInto<NumberConfig>(
    "NumberConfig", savedForm(number),
    [] { return std::make_unique<NumberConfig>(NumberConfig::bit()); },
    [](NumberConfig& n, std::istream& in) { n.load(in); },
    savedForm<NumberConfig>, [](NumberConfig& n) { n.getNumBits(); });

  MockupContext& he = mockupHe();
  LinearRegressionEstimator lr(he);
  lr.distributionX = LR_NORMAL_DISTRIBUTION;
  lr.meanX = 3;
  fuzzInto<LinearRegressionEstimator>(
    "LinearRegressionEstimator", savedForm(lr),
    [&] { return std::make_unique<LinearRegressionEstimator>(he); },
    [](LinearRegressionEstimator& e, std::istream& in) { e.load(in); },
    savedForm<LinearRegressionEstimator>);

  TTConvConfig config = convConfig(he);
  config.setPadding(Padding2d(1, 0, 0, 1));
  fuzzInto<TTConvConfig>(
    "TTConvConfig", savedForm(config),
    [&] { return std::make_unique<TTConvConfig>(he); },
    [](TTConvConfig& c, std::istream& in) { c.load(in); },
    savedForm<TTConvConfig>);
  // Every side of the target differs from the form, so any partial load shows.
  fuzzInto<Padding2d>(
    "Padding2d", savedForm(Padding2d(1, 2, 3, 4)),
    [] { return std::make_unique<Padding2d>(5, 6, 7, 8); },
    [](Padding2d& p, std::istream& in) { p.load(in); }, savedForm<Padding2d>);
}

// ---------------------------------------------------------------------------
// Circuits, their nodes and values (loaded without a context)

namespace {

/// A flushed circuit with every saved part: nodes of several kinds, an
/// unlabeled input, labels, a shape, a repository tensor, a group and two
/// eras.
std::shared_ptr<circuit::Circuit> savedCircuitSample()
{
  using namespace circuit;
  auto c = std::make_shared<Circuit>();
  // drawNodeId is called once per node. The literal ids below name them in that order: 1 and 2 are
  // the inputs, 3 the product, 4 the extract, 5 the encode, and 6 the plain product labelled
  // output.
  c->addInputNode(c->drawNodeId(), {{0.5, 0}, {1, 0}}, 2, {DEVICE_CPU, 0});
  c->addInputNode(c->drawNodeId(), {{3, 0}}, 2, {DEVICE_CPU, 0});
  c->setLabelCtxt("input", 2);
  c->startGroup("g", true);
  auto mul = std::make_shared<MulRawNode>(c->drawNodeId());
  mul->addInputId(1);
  mul->addInputId(2);
  c->addNode(mul);
  c->endGroup("g");
  c->startEra("late");
  auto extract = std::make_shared<ExtractMTileNode>(c->drawNodeId(), 1, 0);
  c->addNode(extract);
  auto encode = std::make_shared<EncodeNode>(c->drawNodeId(), 4, 1);
  c->addNode(encode);
  auto pmul = std::make_shared<MulPlainNode>(c->drawNodeId());
  pmul->addInputId(3);
  pmul->addInputId(5);
  c->addNode(pmul);
  c->setLabelCtxt("output", 6);
  TTShape shape({2, 8});
  shape.setOriginalSizes({3, 5});
  c->setTensorMetadata("input", shape);
  c->getTensorRepository()->drawTensorId();
  c->getTensorRepository()->add(1, tensorOf({3, 5}, 0), shape);
  // The node maps, group maps and edges are built before saving, so the form holds them too.
  c->uniteNodeMaps();
  c->populateNodesToGroups();
  c->populateGroupsToNodes();
  c->buildEdges();
  c->setAllowSavingRawValues(true);
  return c;
}

void useCircuitObject(Saveable& obj)
{
  std::ostringstream sink;
  // Reading code for each kind: gate lists, statistics, a copy of a circuit and a clone of a node,
  // all saved again.
  if (auto* c = dynamic_cast<circuit::Circuit*>(&obj)) {
    c->writeGateList(sink);
    c->printStats(sink);
    circuit::Circuit copy(*c);
    copy.setAllowSavingRawValues(true);
    copy.save(sink);
  } else if (auto* n = dynamic_cast<circuit::Node*>(&obj)) {
    n->writeGateListString(sink);
    n->clone()->save(sink);
  } else if (auto* s = dynamic_cast<circuit::Schedule*>(&obj)) {
    s->validate();
    s->getNumberOfAssignedNodes();
    s->save(sink);
  } else if (auto* v = dynamic_cast<circuit::LeveledRawValues*>(&obj)) {
    v->print(sink);
    v->getComplexValues();
  }
}

} // namespace

TEST(CorruptStreamTest, CircuitObjectsByClassName)
{
  using namespace circuit;
  std::map<std::string, std::vector<std::string>> forms;
  std::shared_ptr<Circuit> c = savedCircuitSample();
  forms["Circuit"].push_back(savedForm(*c));
  // Each node of the sample is saved alone under its own class name.
  for (const auto& n : c->getNodes())
    forms[n->getClassNameImpl()].push_back(savedForm(*n));
  // Node kinds the sample lacks, each with id 9 and one parameter of its own.
  const std::vector<std::shared_ptr<Node>> more = {
    std::make_shared<InputPtxtNode>(9, LeveledRawValues({{1, 2}}, 1)),
    std::make_shared<ToDeviceNode>(9, Device(DEVICE_GPU, 1)),
    std::make_shared<AddScalarComplexNode>(9, std::complex<double>(1, 2)),
    std::make_shared<AddScalarDoubleNode>(9, 0.5),
    std::make_shared<SelectorNode>(9, 1)};
  for (const auto& n : more)
    forms[n->getClassNameImpl()].push_back(savedForm(*n));
  LeveledRawValues real({{1, 0}, {2, 0}}, 3);
  // A compressed form of real values, then an uncompressed complex one.
  real.compress();
  forms["LeveledRawValues"].push_back(savedForm(real));
  forms["LeveledRawValues"].push_back(
    savedForm(LeveledRawValues({{1, 2}}, 0)));
  {
    // A schedule of two nodes on two workers, with a pre-run list.
    Circuit tiny;
    tiny.addInputNode(tiny.drawNodeId(), {{1, 0}}, 1, {DEVICE_CPU, 0});
    auto neg = std::make_shared<NegNode>(tiny.drawNodeId());
    neg->addInputId(1);
    tiny.addNode(neg);
    tiny.setLabelCtxt("input", 1);
    tiny.uniteNodeMaps();
    tiny.buildEdges();
    Schedule s;
    // Computed over one CPU worker and one GPU worker. Then the assignments are set by hand so
    // both lists are in the form.
    SingleThreadRecordedScheduler().compute(
      s, tiny, {WorkerMetadata(DEVICE_CPU, 0, 8), WorkerMetadata(DEVICE_GPU, 1, 8)});
    s.workerAssignments[0] = {2};
    s.workerPreRunAssignments[1] = {1};
    forms["Schedule"].push_back(savedForm(s));
  }
  // The model framework's objects that load without a context.
  forms["ModelMeasures"].push_back(savedForm(ModelMeasures()));
  forms["HeProfile"].push_back(savedForm(HeProfile()));

  // The other kinds: the base body, then zeros for whatever parameters
  // the kind reads (at most 16 bytes).
  for (const std::string& name : getNodeKindClassNames()) {
    // Kinds that already have a real form are skipped.
    if (forms.count(name))
      continue;
    std::ostringstream header;
    // Context id -1: these forms load without a context.
    SaveableHeader(name, -1).save(header);
    AddNode base(9);
    base.addInputId(1);
    std::ostringstream bodyOnly;
    base.saveImpl(bodyOnly);
    // Header, then the body of an add node with input 1, then 16 zero bytes for whatever the kind
    // reads.
    forms[name].push_back(header.str() + bodyOnly.str() +
                          std::string(16, '\0'));
  }
  for (const auto& entry : Saveable::getRegisteredSaveableNoContextMap())
    EXPECT_EQ(forms.count(entry.first), 1u)
      << "no corrupt-stream case for " << entry.first;

  for (const auto& entry : forms)
    for (size_t i = 0; i < entry.second.size(); ++i) {
      // The whole circuit gets 600 positions, and every other form 60.
      const bool wholeCircuit = entry.first == "Circuit";
      fuzzCreate<Saveable>(
        entry.first + " #" + std::to_string(i), entry.second[i],
        [](std::istream& in) { return Saveable::loadWithoutContext(in); },
        useCircuitObject, {wholeCircuit ? 600u : 60u, false, true});
    }

  // Loads into existing objects keep them when they fail.
  auto circuitState = [](const Circuit& x) {
    // The gate list is the state that a refused load must keep.
    std::ostringstream os;
    x.writeGateList(os);
    return os.str();
  };
  fuzzInto<Circuit>(
    "Circuit into", savedForm(*c),
    [] {
      // The target is a circuit of one input node, so any partial load changes its gate list.
      auto t = std::make_unique<Circuit>();
      t->addInputNode(1, {{1, 0}}, 0, {DEVICE_CPU, 0});
      t->uniteNodeMaps();
      t->buildEdges();
      return t;
    },
    [](Circuit& x, std::istream& in) { x.load(in); }, circuitState,
    [](Circuit& x) { useCircuitObject(x); }, {400u, false, true});
  fuzzInto<TensorRepository>(
    "TensorRepository", savedForm(*c->getTensorRepository()),
    [] {
      // The target holds tensor 0 only, and the form holds tensor 1.
      auto r = std::make_unique<TensorRepository>();
      TTShape s({4});
      s.setOriginalSizes({3});
      r->add(0, tensorOf({3}, 1), s);
      return r;
    },
    [](TensorRepository& r, std::istream& in) { r.load(in); },
    [](const TensorRepository& r) {
      // Next id and entry count are the state that a refused load must keep.
      return std::to_string(r.getNextTensorId()) + " " +
             std::to_string(r.getNumEntries());
    },
    [](TensorRepository& r) {
      std::vector<double> v;
      // Values are extracted only from a real tensor 1 that is present after loading.
      if (r.has(1) && !r.isComplex(1))
        r.extractTileValues(v, 1, 1);
    });
}

TEST(CorruptStreamTest, TensorsAndGraphsKeepTheirContent)
{
  // A target of 5 elements against a form of 2 x 3 x 2.
  fuzzInto<DoubleTensor>(
    "DoubleTensor", savedForm(tensorOf({2, 3, 2}, 1)),
    [] { return std::make_unique<DoubleTensor>(tensorOf({5}, 0)); },
    [](DoubleTensor& t, std::istream& in) { t.load(in); },
    savedForm<DoubleTensor>, [](DoubleTensor& t) { t.sumOfElements(); });

  ComplexTensor complex({2, 2});
  complex.at(1, 0) = {1, -2};
  fuzzInto<ComplexTensor>(
    "ComplexTensor", savedForm(complex),
    [] { return std::make_unique<ComplexTensor>(std::vector<int>{3}); },
    [](ComplexTensor& t, std::istream& in) { t.load(in); },
    savedForm<ComplexTensor>,
    [](ComplexTensor& t) { t.getFlattened(false); });

  Graph g;
  for (int i = 0; i < 5; ++i)
    g.addNode();
  g.addEdge(0, 1);
  g.addEdge(1, 2);
  g.addEdge(0, 3);
  g.addEdge(3, 4);
  // The topological order is computed once before saving.
  g.getTopologicalOrder();
  fuzzInto<Graph>(
    "Graph", savedForm(g),
    [] {
      // The target has two nodes with one edge from 1 to 0, which differs from the saved graph.
      auto other = std::make_unique<Graph>();
      other->addNode();
      other->addNode();
      other->addEdge(1, 0);
      return other;
    },
    [](Graph& t, std::istream& in) { t.load(in); }, savedForm<Graph>,
    [](Graph& t) {
      t.getTopologicalOrder();
      t.isSingleComponent();
    });
}

TEST(CorruptStreamTest, ModelFrameworkValuesKeepTheirContent)
{
  // A free batch dimension of -1 in the form, while the target has fixed sizes.
  fuzzInto<PlainTensorMetadata>(
    "PlainTensorMetadata",
    savedForm(PlainTensorMetadata({-1, 28, 28, 3}, true, 0)),
    [] {
      return std::make_unique<PlainTensorMetadata>(
        std::vector<int>{4, 5}, false, std::nullopt);
    },
    [](PlainTensorMetadata& m, std::istream& in) { m.load(in); },
    savedForm<PlainTensorMetadata>,
    [](PlainTensorMetadata& m) {
      m.validate();
      m.getNumElements();
      m.getShapeWithNonDegenerateBatchSize();
    });

  auto mappingUse = [](TensorDimensionMapping& m) {
    // The loaded invariants let the layout work run on any loaded mapping.
    std::vector<int> orig(m.getOrigOrder(), 1);
    // One element along each original dimension is enough to run both layout changes.
    DoubleTensor t(orig);
    m.convertTensorFromOrigToPacked(t, TTShape(std::vector<int>(
                                          m.getOrder(), 2)));
    m.convertTensorFromPackedToOrig(t);
    m.computeOriginalShape(std::vector<int>(m.getOrder(), 2));
  };
  for (const TensorDimensionMapping* valid :
       {&TensorDimensionMapping::TENSOR_DIM_MAPPING_XB,
        &TensorDimensionMapping::TENSOR_DIM_MAPPING_XYB_C_CHANNELS_LAST}) {
    fuzzInto<TensorDimensionMapping>(
      "TensorDimensionMapping", savedForm(*valid),
      [] {
        // The target mapping comes from a permutation with a -1 entry, which differs from both
        // saved mappings.
        return std::make_unique<TensorDimensionMapping>(
          TensorDimensionMapping::createFromPerm({1, -1, 0}));
      },
      [](TensorDimensionMapping& m, std::istream& in) { m.load(in); },
      savedForm<TensorDimensionMapping>, mappingUse);
  }

  ModelMode mode;
  mode.name = "FITMODE";
  mode.tileDims = 3;
  mode.inputsBatchDim = 1;
  mode.outputsBatchDim = 1;
  mode.degenerateDims = {0, 2};
  fuzzInto<ModelMode>(
    "ModelMode", savedForm(mode),
    [] {
      auto m = std::make_unique<ModelMode>();
      m->name = "other";
      m->inputsBatchDim = 0;
      return m;
    },
    [](ModelMode& m, std::istream& in) { m.load(in); }, savedForm<ModelMode>,
    [](ModelMode& m) { m.hasOutputsBatchDim(); });

  PlainModelHyperParams hp;
  hp.modelSubclass = "bert";
  hp.fitHyperParams.fitBatchSize = 16;
  hp.phi = {0.5, 0.25};
  hp.featureRanges = {{0, 1}, {-2, 2}};
  // The binary form serves as the state for both the binary loader and the JSON loader.
  auto binForm = [](const PlainModelHyperParams& h) {
    std::ostringstream out;
    h.saveBin(out);
    return out.str();
  };
  // The target's feature count and ranges differ from both forms.
  auto makeHp = [] {
    auto h = std::make_unique<PlainModelHyperParams>();
    h->numberOfFeatures = 77;
    h->featureRanges = {{3, 4}};
    return h;
  };
  // The binary loader of the hyper-parameters.
  fuzzInto<PlainModelHyperParams>(
    "PlainModelHyperParams", binForm(hp), makeHp,
    [](PlainModelHyperParams& h, std::istream& in) { h.loadBin(in); },
    binForm);
  // The JSON loader, fuzzed with text changes. Its state is still compared through the binary
  // form.
  fuzzInto<PlainModelHyperParams>(
    "PlainModelHyperParams JSON",
    R"({"trainable": true, "fitBatchSize": 8, "phi": [1, 2],)"
    R"( "featureRanges": [[0, 1], [2, 3]], "modelSubclass": "bert",)"
    R"( "logisticRegressionActivation": "sign"})",
    makeHp,
    [](PlainModelHyperParams& h, std::istream& in) { h.load(in); }, binForm,
    nullptr, {300, true});

  ModelMeasures measures;
  measures.predictCpuTime = 1000;
  measures.usedRotations = {1, 4};
  auto makeMeasures = [] {
    auto m = std::make_unique<ModelMeasures>();
    m->latency = 5;
    return m;
  };
  fuzzInto<ModelMeasures>(
    "ModelMeasures", savedForm(measures), makeMeasures,
    [](ModelMeasures& m, std::istream& in) { m.load(in); },
    savedForm<ModelMeasures>);

  HeProfile profile;
  profile.heConfReq = HeConfigRequirement(512, 6, 30, 10, 128);
  profile.modelMeasures = measures;
  profile.tileLayout = TTShape({16, 32});
  profile.modeName = "DEFAULT";
  profile.lazyMode = LAZY_LOADING;
  profile.lazyLoadDir = "weights";
  auto makeProfile = [] {
    auto p = std::make_unique<HeProfile>();
    p->contextName = "other";
    p->circuitMemoryLimit = 7;
    return p;
  };
  fuzzInto<HeProfile>(
    "HeProfile", savedForm(profile), makeProfile,
    [](HeProfile& p, std::istream& in) { p.load(in); }, savedForm<HeProfile>,
    [](HeProfile& p) { p.toString(); });
  fuzzInto<HeProfile>(
    "HeProfile JSON", profile.toString(), makeProfile,
    [](HeProfile& p, std::istream& in) {
      // fromString takes the whole stream as one string.
      p.fromString(std::string(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()));
    },
    savedForm<HeProfile>, [](HeProfile& p) { p.toString(); }, {300, true});

  // The tile layout has an incomplete last dimension and original sizes smaller than the tiles.
  HeTensorMetadata metadata(
    PlainTensorMetadata({-1, 10}, true, 0),
    TensorDimensionMapping::TENSOR_DIM_MAPPING_XB,
    [] {
      TTShape s({1, 16, 8});
      s.setOriginalSizes({1, 10, 8});
      s.getDim(2).setIncomplete();
      return s;
    }(),
    3, 0.5);
  fuzzInto<HeTensorMetadata>(
    "HeTensorMetadata", savedForm(metadata),
    [] {
      auto m = std::make_unique<HeTensorMetadata>();
      m->chainIndex = 9;
      return m;
    },
    [](HeTensorMetadata& m, std::istream& in) { m.load(in); },
    savedForm<HeTensorMetadata>,
    [](HeTensorMetadata& m) {
      m.getPackedBatchDim();
      m.getSystemBatchSize();
    });

  fuzzInto<NnDataShape>(
    "NnDataShape", savedForm(NnDataShape({0, 28, 28, 3}, false, false)),
    [] { return std::make_unique<NnDataShape>(std::vector<int>{4, 2}, true, true); },
    [](NnDataShape& s, std::istream& in) { s.load(in); }, savedForm<NnDataShape>,
    [](NnDataShape& s) { s.getNumElements(); });
  NeuralNetConfig config;
  config.setNormalizePolyActivation(false);
  config.setPolyActivationEvalType(MIN_DEPTH);
  fuzzInto<NeuralNetConfig>(
    "NeuralNetConfig", savedForm(config),
    [] {
      auto c = std::make_unique<NeuralNetConfig>();
      c->setOverflowMargin(0.75);
      return c;
    },
    [](NeuralNetConfig& c, std::istream& in) { c.load(in); },
    savedForm<NeuralNetConfig>);

  // A layer record: marks, name and index.
  struct MarkedLayer : Layer
  {
    // A Layer subclass whose constructor sets both init marks and a name, so the saved record has
    // values other than the defaults.
    MarkedLayer(const NeuralNetContext& c, int index, const std::string& n)
      : Layer(c, index)
    {
      markInit();
      markInitWeights();
      name = n;
    }
  };
  // Static so that the target factory, which captures nothing, can use it.
  static const NeuralNetContext layerContext;
  fuzzInto<Layer>(
    "Layer", savedForm<Layer>(MarkedLayer(layerContext, 3, "dense_1")),
    [] { return std::make_unique<MarkedLayer>(layerContext, 7, "other"); },
    [](Layer& l, std::istream& in) { l.load(in); },
    [](const Layer& l) {
      // Type, name, index and the weights mark are what a refused load must keep.
      return l.getTypeAndNameAsString() + std::to_string(l.getLayerIndex()) +
             std::to_string(l.isWeightsInitialized());
    });

  TensorCircuitConfig circuitConfig;
  circuitConfig.reservedOptionalInt = 3;
  circuitConfig.mode = "transformer_3d";
  fuzzInto<TensorCircuitConfig>(
    "TensorCircuitConfig", savedForm(circuitConfig),
    [] {
      auto c = std::make_unique<TensorCircuitConfig>();
      c->reservedOptionalFlag = true;
      return c;
    },
    [](TensorCircuitConfig& c, std::istream& in) { c.load(in); },
    savedForm<TensorCircuitConfig>);

  // A circuit input -> reshape -> transpose -> flatten, validated.
  TensorCircuit circuit{TensorCircuitConfig()};
  auto input = circuit.addNode(INPUT_NODE, {});
  input->inputShapes.push_back(NnDataShape({0, 24}, true, false));
  auto reshape = circuit.addNode(RESHAPE_NODE, {input});
  std::dynamic_pointer_cast<ReshapeNode>(reshape)->newShape =
    NnDataShape({0, 2, 3, 4}, true, false);
  auto transpose = circuit.addNode(TRANSPOSE_NODE, {reshape});
  std::dynamic_pointer_cast<TransposeNode>(transpose)->perm = {0, 2, 3, 1};
  auto flatten = circuit.addNode(FLATTEN_NODE, {transpose});
  flatten->tags = {"t"};
  // Nodes are validated in topological order, so each sees its inputs' shapes first.
  for (int id : circuit.getGraph().getTopologicalOrder())
    circuit.getNode(id).stepValidateAndInitPlainInfo();
  circuit.setFlags({TensorCircuit::FLAG_INIT_ARCH});
  // The target is a small valid circuit (input then flatten), which a refused load must keep.
  fuzzInto<TensorCircuit>(
    "TensorCircuit", savedForm(circuit),
    [] {
      auto c = std::make_unique<TensorCircuit>(TensorCircuitConfig());
      auto in = c->addNode(INPUT_NODE, {});
      in->inputShapes.push_back(NnDataShape({0, 4, 4, 1}, true, false));
      c->addNode(FLATTEN_NODE, {in});
      return c;
    },
    [](TensorCircuit& c, std::istream& in) { c.load(in); },
    savedForm<TensorCircuit>,
    [](TensorCircuit& c) {
      // An accepted circuit is validated node by node in topological order.
      c.getFlagsAsString();
      for (int id : c.getGraph().getTopologicalOrder())
        c.getNode(id).stepValidateAndInitPlainInfo();
    },
    {600, false, true});

  // A circuit with weights: convolution, batch norm, square, pooling,
  // depthwise convolution, flatten, dense and an approximated function.
  TensorCircuit weighted{TensorCircuitConfig()};
  {
    auto in = weighted.addNode(INPUT_NODE, {});
    in->inputShapes.push_back(NnDataShape({0, 1, 4, 4}, false, false));
    auto conv = std::dynamic_pointer_cast<ConvolutionNode>(
      weighted.addNode(CONV_2D_NODE, {in}));
    conv->kernelRows = conv->kernelCols = 3;
    conv->strideRows = conv->strideCols = 1;
    conv->paddingMode = PADDING_SAME;
    conv->numFilters = 2;
    auto bn = std::dynamic_pointer_cast<BatchNormNode>(
      weighted.addNode(BATCH_NORM_NODE, {conv}));
    bn->axis = 1;
    bn->epsilon = 1e-3;
    auto sq = std::dynamic_pointer_cast<PolyNode>(weighted.addNode(POLY_NODE, {bn}));
    sq->activationType = PolyNode::polyActivation;
    sq->coeffs = {0, 1, 0.5};
    auto pool = std::dynamic_pointer_cast<AveragePoolingNode>(
      weighted.addNode(AVERAGE_POOLING_NODE, {sq}));
    pool->kernelRows = pool->kernelCols = 2;
    pool->strideRows = pool->strideCols = 2;
    auto flat = weighted.addNode(FLATTEN_NODE, {pool});
    auto fc = std::dynamic_pointer_cast<FcNode>(
      weighted.addNode(FULLY_CONNECTED_NODE, {flat}));
    fc->numUnits = 3;
    auto approx = std::dynamic_pointer_cast<PolyApproxNode>(
      weighted.addNode(POLY_APPROX_NODE, {fc}));
    approx->function = "relu";
    approx->approximationMethod = "reluByRoots";
    approx->maxInput = 4;
    // Shapes are validated and the plain info set up before random weights are drawn, so each
    // weight has its shape.
    StepValidatePlainCircuitAndInitPlainInfo().apply(weighted);
    StepInitRandomWeights(-1, 1, 0).apply(weighted);
  }
  // A loaded circuit must validate; a refused load leaves a small valid one.
  auto fuzzWeightedCircuit = [](const std::string& name, const TensorCircuit& circuit) {
    // An accepted circuit must pass the whole validation step, and a refused one leaves the small
    // target as it was.
    fuzzInto<TensorCircuit>(
      name, savedForm(circuit),
      [] {
        auto c = std::make_unique<TensorCircuit>(TensorCircuitConfig());
        auto in = c->addNode(INPUT_NODE, {});
        in->inputShapes.push_back(NnDataShape({0, 4, 4, 1}, true, false));
        c->addNode(FLATTEN_NODE, {in});
        return c;
      },
      [](TensorCircuit& c, std::istream& in) { c.load(in); },
      savedForm<TensorCircuit>,
      [](TensorCircuit& c) { StepValidatePlainCircuitAndInitPlainInfo().apply(c); },
      {600, false, true});
  };
  fuzzWeightedCircuit("TensorCircuit with weights", weighted);

  // Two-input, element-wise, matrix-product, layout and reduce nodes.
  TensorCircuit branched{TensorCircuitConfig()};
  {
    auto in = branched.addNode(INPUT_NODE, {});
    in->inputShapes.push_back(NnDataShape({0, 3, 4}, true, false));
    auto m = branched.addNode(MUL_UNARY_NODE, {in});
    m->setPlainWeightShape(0, {3, 4});
    auto a = branched.addNode(ADD_UNARY_NODE, {m});
    a->setPlainWeightShape(0, {4});
    auto sub = std::dynamic_pointer_cast<ElementwiseBroadcastingUnaryNode>(
      branched.addNode(SUB_UNARY_NODE, {a}));
    sub->setPlainWeightShape(0, {1, 3, 4});
    sub->weightIsLeftOperand = false;
    // Two-input nodes take both the chain so far and the input, so the saved graph has several
    // edges into one node.
    auto r = branched.addNode(ADD_BINARY_NODE, {sub, in});
    auto d = branched.addNode(SUB_BINARY_NODE, {r, in});
    auto p = branched.addNode(MUL_BINARY_NODE, {d, in});
    auto cat = std::dynamic_pointer_cast<ConcatNode>(
      branched.addNode(CONCAT_NODE, {p, in}));
    cat->axis = -1;
    auto t = std::dynamic_pointer_cast<TransposeNode>(
      branched.addNode(TRANSPOSE_NODE, {cat}));
    t->perm = {0, 2, 1};
    // A product of the concatenation and its transpose.
    auto mm = branched.addNode(MATMUL_BINARY_NODE, {cat, t});
    auto u = std::dynamic_pointer_cast<UnsqueezeNode>(
      branched.addNode(UNSQUEEZE_NODE, {mm}));
    u->axes = {1};
    auto q = std::dynamic_pointer_cast<SqueezeNode>(
      branched.addNode(SQUEEZE_NODE, {u}));
    q->axes = {1};
    auto sl = std::dynamic_pointer_cast<SliceNode>(
      branched.addNode(SLICE_NODE, {q}));
    sl->axes = {2};
    sl->starts = {0};
    sl->ends = {2};
    auto mean = std::dynamic_pointer_cast<ReduceNode>(
      branched.addNode(REDUCE_MEAN_NODE, {sl}));
    mean->axis = 2;
    auto mu = std::dynamic_pointer_cast<MatMulUnaryNode>(
      branched.addNode(MATMUL_UNARY_NODE, {mean}));
    mu->setPlainWeightShape(0, {3, 2});
    mu->weightIsLeftOperand = false;
    StepValidatePlainCircuitAndInitPlainInfo().apply(branched);
    StepInitRandomWeights(-1, 1, 0).apply(branched);
  }
  fuzzWeightedCircuit("TensorCircuit with two-input nodes", branched);
}

TEST(CorruptStreamTest, H5ParserStreams)
{
  std::ifstream file(std::string(TILECRYPT_TESTS_SOURCE_DIR) +
                       "/data/tc/h5_cases.h5",
                     std::ios::binary);
  std::stringstream whole;
  whole << file.rdbuf();
  const std::string valid = whole.str();
  QuietErrors quiet;
  int failures = 0;
  // The H5 file of the test data, fuzzed as binary.
  for (const Variant& v : binaryVariants(valid, 150)) {
    attempt("H5Parser", v, failures, [&] {
      std::istringstream in(v.bytes);
      H5Parser p(in);
      DoubleTensor t;
      // Only objects that exist are read, so a damaged index leads to a refusal and not to a
      // lookup of a missing name.
      for (const char* path : {"rank1", "matrix", "scalar", "int", "grp"})
        if (p.objectExists(path))
          p.readData(path, t);
    });
  }
  // No variant may ask for a huge allocation.
  EXPECT_EQ(failures, 0);
}

TEST(CorruptStreamTest, OnnxModels)
{
  // Each reads to a circuit or throws; an accepted circuit is validated
  // and saved.
  QuietErrors quiet;
  int failures = 0;
  for (const char* name :
       {"cnn_opset13.onnx", "view_opset11.onnx", "shape_ops_opset11.onnx",
        "convnet_opset13.onnx", "layouts_opset13.onnx", "matmuls_opset11.onnx"}) {
    std::ifstream file(std::string(TILECRYPT_TESTS_SOURCE_DIR) +
                         "/data/onnx/" + name,
                       std::ios::binary);
    std::stringstream whole;
    whole << file.rdbuf();
    const std::string valid = whole.str();
    ASSERT_FALSE(valid.empty()) << name;
    // Each ONNX file of the test data gets 200 positions.
    for (const Variant& v : binaryVariants(valid, 200)) {
      attempt(std::string("ONNX ") + name, v, failures, [&] {
        std::istringstream in(v.bytes);
        TensorCircuit circuit{TensorCircuitConfig()};
        NeuralNetOnnxParser(in, false, circuit, false, VERBOSITY_NONE);
        StepValidatePlainCircuitAndInitPlainInfo().apply(circuit);
        std::ostringstream out;
        circuit.save(out);
      });
    }
  }
  EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------
// Text forms

TEST(CorruptStreamTest, LayerListJsonArchitectures)
{
  QuietErrors quiet;
  int failures = 0;
  // Layer-list architectures from the test data, fuzzed as text.
  for (const char* name : {"sequential.json", "functional.json", "poly.json"}) {
    std::ifstream file(std::string(TILECRYPT_TESTS_SOURCE_DIR) +
                       "/data/nn_json/" + name);
    std::stringstream whole;
    whole << file.rdbuf();
    const std::string valid = whole.str();
    ASSERT_FALSE(valid.empty()) << name;
    for (const Variant& v : textVariants(valid, 150)) {
      attempt(std::string("JSON ") + name, v, failures, [&] {
        TensorCircuit circuit{TensorCircuitConfig()};
        NeuralNetJsonParser::loadArchFromString(v.bytes, circuit);
        StepValidatePlainCircuitAndInitPlainInfo().apply(circuit);
        std::ostringstream out;
        circuit.save(out);
      });
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(CorruptStreamTest, SortNetworkText)
{
  auto stages = [](const SortNetwork& n) {
    std::ostringstream out;
    for (const SortNetworkStage& s : n.getStages()) {
      out << s.getDist() << ":";
      for (int e : s.getEntries())
        out << e << ",";
      out << ";";
    }
    return out.str();
  };
  // The target has one stage. The state lists each stage's distance and entries.
  fuzzInto<SortNetwork>(
    "SortNetwork", "1,1,3,5,7\n2,1,2,5,6\n1,2,6\n4,1,2,3,4\n",
    [] {
      auto n = std::make_unique<SortNetwork>();
      std::istringstream in("1,1\n");
      n->loadFromTxt(in);
      return n;
    },
    [](SortNetwork& n, std::istream& in) { n.loadFromTxt(in); }, stages,
    [](SortNetwork& n) {
      for (const SortNetworkStage& s : n.getStages())
        s.getNotTouchedMask();
    },
    {300, true});
}

TEST(CorruptStreamTest, JsonText)
{
  const std::string text =
    R"({"a": {"b": [1, 2, 3], "c": "text"}, "d": -4.5, "e": true})";
  // The target holds other JSON, so a partial load shows in its text.
  auto makeTarget = [] {
    auto j = std::make_unique<JsonWrapper>();
    j->load(std::string(R"({"kept": 1})"));
    return j;
  };
  auto state = [](const JsonWrapper& j) {
    return j.isInitialized() ? j.toString() : std::string("<none>");
  };
  fuzzInto<JsonWrapper>(
    "JSON text", text, makeTarget,
    [](JsonWrapper& j, std::istream& in) { j.load(in); }, state,
    [](JsonWrapper& j) { j.getAllKeys(); }, {300, true});

  // Nesting deep enough to exhaust the parser's stack is refused; brackets in
  // strings do not count.
  JsonWrapper deep;
  // 100000 opening and 100000 closing brackets.
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_THROW(deep.load(nested), std::runtime_error);
  // A refused load leaves the wrapper uninitialised.
  EXPECT_FALSE(deep.isInitialized());
  // 1000 brackets inside a string value load as plain characters.
  deep.load("{\"a\": \"" + std::string(1000, '[') + "\"}");
  EXPECT_EQ(deep.getString("a").size(), 1000u);

  JsonWrapper source;
  source.load(text);
  std::ostringstream binary;
  // The same JSON written in binary form, fuzzed with the binary loader.
  source.writeToBinary(binary);
  fuzzInto<JsonWrapper>(
    "JSON binary", binary.str(), makeTarget,
    [](JsonWrapper& j, std::istream& in) { j.loadFromBinary(in); }, state);
}

// ---------------------------------------------------------------------------
// Record-linkage settings that arrive from the peer

TEST(CorruptStreamTest, RecordLinkageSettingsKeepTheirContent)
{
  using namespace tilecrypt::er;
  // Three record fields with "last" named apart, and the band count and band size given.
  auto makeConfig = [](int bands, int size) {
    RecordLinkageConfig c;
    c.setRecordsFields({"first", "last", "city"}, "last");
    c.setNumBandsAndSizeBands(bands, size);
    return c;
  };
  // The target is built with 1 band of size 4 and the form with 3 of size 2.
  fuzzInto<RecordLinkageConfig>(
    "RecordLinkageConfig", savedForm(makeConfig(3, 2)),
    [&] { return std::make_unique<RecordLinkageConfig>(makeConfig(1, 4)); },
    [](RecordLinkageConfig& c, std::istream& in) { c.load(in); },
    savedForm<RecordLinkageConfig>);

  RecordLinkageRule rule(makeConfig(3, 2));
  rule.setField("first", RL_RULE_SIMILAR, 2, 3);
  rule.setField("last", RL_RULE_SIMILAR, 5, 2);
  rule.setField("city", RL_RULE_EQUAL, 0, 0);
  // The target has a different config and one rule on "city".
  fuzzInto<RecordLinkageRule>(
    "RecordLinkageRule", savedForm(rule),
    [&] {
      auto r = std::make_unique<RecordLinkageRule>(makeConfig(2, 2));
      r->setField("city", RL_RULE_SIMILAR, 1, 2);
      return r;
    },
    [](RecordLinkageRule& r, std::istream& in) { r.load(in); },
    savedForm<RecordLinkageRule>,
    [](RecordLinkageRule& r) {
      for (const std::string& f : r.getConfig().getFieldsNames())
        r.getFieldShinglesWeight(f);
    });

  // A package of two points for three records.
  const RecordLinkageConfig config = makeConfig(3, 2);
  Encryptor enc(config);
  RecordLinkagePackage package(rule);
  // Records 0 and 2 hash "0" and record 1 hashes "1", so there are two points and one of them has
  // two records.
  for (int i = 0; i < 3; ++i) {
    SerializedPoint s;
    EcPoint point = enc.encryptHashSideA(enc.sha256(std::to_string(i % 2)));
    enc.serializePoint(s, point.get());
    package.getPointToRecords()[s].insert(i);
  }
  fuzzInto<RecordLinkagePackage>(
    "RecordLinkagePackage", savedForm(package),
    [&] {
      return std::make_unique<RecordLinkagePackage>(
        RecordLinkageRule(makeConfig(2, 2)));
    },
    [](RecordLinkagePackage& p, std::istream& in) { p.load(in); },
    savedForm<RecordLinkagePackage>,
    [&](RecordLinkagePackage& p) {
      for (const auto& entry : p.getPointToRecords()) {
        // Every stored point must deserialize into a fresh point.
        EcPoint q = enc.newPoint();
        enc.deserializePoint(q.get(), entry.first);
      }
    });
}

TEST(CorruptStreamTest, BgvEngineObjects)
{
  using namespace tilecrypt::engine;
  using namespace tilecrypt::engine::bgv;
  const BgvContextPtr ctx = BgvContext::create({105, 13, 1, 120, 2});
  Prng prng{Seed{}};
  const BgvSecretKey sk = BgvSecretKey::generate(*ctx, prng);
  BgvKeyGenerator gen(ctx, sk);
  const BgvPublicKey pk = gen.publicKey(prng);
  BgvEvalKeys keys;
  keys.relin = gen.relinKey(prng);
  keys.galois.emplace(2, gen.galoisKey(2, prng));
  const BgvPlaintext pt = BgvEncoder(ctx).encode({1, 2, 3});
  const BgvCiphertext ct = encrypt(*ctx, pk, pt, prng);
  // Each engine object saves with the context as a second argument.
  auto form = [&](const auto& obj) {
    std::ostringstream out;
    obj.save(out, *ctx);
    return out.str();
  };
  Options opt;
  opt.budget = 60;
  // A loaded ciphertext is decrypted with the original secret key.
  fuzzCreate<BgvCiphertext>(
    "BgvCiphertext", form(ct),
    [&](std::istream& in) { return std::make_shared<BgvCiphertext>(BgvCiphertext::load(in, *ctx)); },
    [&](BgvCiphertext& c) { (void)decrypt(*ctx, sk, c); }, opt);
  // A loaded secret key decrypts the original ciphertext.
  fuzzCreate<BgvSecretKey>(
    "BgvSecretKey", form(sk),
    [&](std::istream& in) { return std::make_shared<BgvSecretKey>(BgvSecretKey::load(in, *ctx)); },
    [&](BgvSecretKey& k) { (void)decrypt(*ctx, k, ct); }, opt);
  fuzzCreate<BgvPublicKey>(
    "BgvPublicKey", form(pk),
    [&](std::istream& in) { return std::make_shared<BgvPublicKey>(BgvPublicKey::load(in, *ctx)); },
    [&](BgvPublicKey& k) { (void)encrypt(*ctx, k, pt, prng); }, opt);
  // A loaded key set is used by multiplying the original ciphertext by itself.
  fuzzCreate<BgvEvalKeys>(
    "BgvEvalKeys", form(keys),
    [&](std::istream& in) { return std::make_shared<BgvEvalKeys>(BgvEvalKeys::load(in, *ctx)); },
    [&](BgvEvalKeys& k) {
      BgvCiphertext c = ct;
      BgvEvaluator(ctx, std::make_shared<BgvEvalKeys>(k)).multiply(c, ct);
    },
    opt);
  fuzzCreate<BgvPlaintext>(
    "BgvPlaintext", form(pt),
    [&](std::istream& in) { return std::make_shared<BgvPlaintext>(BgvPlaintext::load(in, *ctx)); },
    [&](BgvPlaintext& p) { (void)BgvEncoder(ctx).decode(p); }, opt);
}

TEST(CorruptStreamTest, TreeFeaturesManagerKeepsItsContent)
{
  PlainModelHyperParams hp;
  hp.storeThresholds = true;
  hp.roundBeforeStoringThresholds = true;
  hp.featureRanges = {{0, 1}, {-2, 2}};
  // Two features with sorted threshold sets and ranges, with rounding before storing.
  const DTreeFeaturesManager valid(hp, {{0.25, 0.5, 0.75}, {-1.0, 1.5}});
  fuzzInto<DTreeFeaturesManager>(
    "DTreeFeaturesManager", savedForm(valid),
    [] {
      PlainModelHyperParams other;
      other.storeThresholds = true;
      return std::make_unique<DTreeFeaturesManager>(
        other, std::vector<std::set<double>>{{3.0}});
    },
    [](DTreeFeaturesManager& m, std::istream& in) { m.load(in); },
    savedForm<DTreeFeaturesManager>,
    [](DTreeFeaturesManager& m) {
      // Every stored threshold maps back to its rank; every value maps.
      for (size_t f = 0; f < m.getThresholds().size(); ++f) {
        // Without rounding, every stored threshold value is mapped back, and 0.3 is mapped for
        // every feature.
        const int fi = static_cast<int>(f);
        for (const Threshold& t : m.getThresholds()[f])
          if (!m.getRoundBeforeStoringThresholds())
            m.mapThresholdValue(t.val, fi);
        m.mapFeatureValue(0.3, fi);
      }
    });
}

TEST(CorruptStreamTest, HelibBgvTiles)
{
  auto he = std::make_shared<HelibBgvContext>();
  HelibConfig config;
  config.m = 455;
  config.p = 101;
  config.r = 1;
  config.L = 200;
  he->init(config);
  std::ostringstream ctForm, ptForm;
  // One plaintext of three values, and its encryption, saved separately.
  auto pt = he->createAbstractPlain();
  he->getEncoder()->encode(*pt, std::vector<long>{1, 2, 3}, -1);
  auto ct = he->createAbstractCipher();
  he->getEncoder()->encrypt(*ct, *pt);
  ct->save(ctForm);
  pt->save(ptForm);
  Options opt;
  opt.budget = 60;
  fuzzCreate<AbstractCiphertext>(
    "HELIB_BGV ciphertext", ctForm.str(),
    [&](std::istream& in) {
      // Each variant loads into a fresh ciphertext of the context.
      auto c = he->createAbstractCipher();
      c->load(in);
      return c;
    },
    [&](AbstractCiphertext& c) { he->getEncoder()->decryptDecodeLong(c); }, opt);
  fuzzCreate<AbstractPlaintext>(
    "HELIB_BGV plaintext", ptForm.str(),
    [&](std::istream& in) {
      auto p = he->createAbstractPlain();
      p->load(in);
      return p;
    },
    [&](AbstractPlaintext& p) { he->getEncoder()->decodeLong(p); }, opt);
}

/// What a failed HElib context load must keep: uninitialised and unloaded,
/// with the id, configuration and slot order it had.
template <typename T>
std::string helibContextState(const T& c)
{
  // The configuration is written whole and then with its p alone, along with the slot order.
  std::ostringstream out;
  out << c.isInitialized() << " " << c.getContextId() << " " << c.slotCount()
      << " " << c.hasSecretKey() << " " << c.getConfig() << " "
      << c.getConfig().p << " " << c.getReverseSlotOrder();
  return out.str();
}

TEST(CorruptStreamTest, HelibContextsTilesAndSecretKeys)
{
  // Small rings and forms (every variant of a form is held at once): BGV
  // m = 255 (64 slots, more than the bound of the keys for a whole slot
  // group), two 50-bit primes and one digit; CKKS m = 64 (16 slots).
  static std::shared_ptr<HelibBgvContext> bgv = [] {
    auto c = std::make_shared<HelibBgvContext>();
    HelibConfig conf;
    conf.m = 255;
    conf.p = 4999;
    conf.r = 1;
    conf.L = 100;
    conf.c = 1;
    c->init(conf);
    return c;
  }();
  static std::shared_ptr<HelibCkksContext> ckks = [] {
    auto c = std::make_shared<HelibCkksContext>();
    c->init(64, 30, 150, 2, true);
    return c;
  }();
  // The HElib contexts pass their own state function, since their contexts are compared
  // differently.
  const std::string bgvForm = fuzzContextAndTiles<HelibBgvContext>(
    "HELIB_BGV", *bgv, {60}, helibContextState<HelibBgvContext>);
  fuzzSecretKeys<HelibBgvContext>("HELIB_BGV", *bgv, bgvForm, {false}, {60});
  const std::string ckksForm = fuzzContextAndTiles<HelibCkksContext>(
    "HELIB_CKKS", *ckks, {120}, helibContextState<HelibCkksContext>);
  fuzzSecretKeys<HelibCkksContext>("HELIB_CKKS", *ckks, ckksForm, {false}, {60});
}

// Points the library's temporary directory, for one scope, at a fresh
// directory in memory (/dev/shm) where the system has one: each HEaaN
// context load passes its library context through a temporary file, and
// thousands of them on a disk are slow.
class MemoryTempDir
{
public:
  MemoryTempDir()
  {
    // Without /dev/shm, nothing is changed and the destructor does nothing.
    if (!FileUtils::fileExists("/dev/shm"))
      return;
    // The process id in the name keeps test processes that run at the same time apart.
    dir = "/dev/shm/tilecrypt_test_" + std::to_string(::getpid());
    env = std::make_unique<testsupport::ScopedEnv>("TILECRYPT_TEMP_DIR", dir);
  }
  ~MemoryTempDir()
  {
    if (dir.empty())
      return;
    // The environment variable is restored before the directory is removed.
    env.reset();
    // Failure to remove is swallowed, because a destructor must not throw.
    try {
      FileUtils::removeDir(dir);
    } catch (const std::exception&) {
    }
  }

private:
  std::string dir;
  std::unique_ptr<testsupport::ScopedEnv> env;
};

TEST(CorruptStreamTest, HeaanContextTilesAndSecretKeys)
{
  MemoryTempDir memoryTemp;
  // Ring 1024 (512 slots), security level 0, no rotation keys.
  static std::shared_ptr<HeaanContext> he = [] {
    auto c = std::make_shared<HeaanContext>();
    HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 40, 10);
    req.publicFunctions.rotate = NO_ROTATIONS;
    req.publicFunctions.conjugate = CONJUGATION_SUPPORT_FALSE;
    c->init(req);
    return c;
  }();
  // The context, CTile and PTile forms of HEaaN, with budget 120.
  const std::string contextForm = fuzzContextAndTiles("HEaaN", *he, {120});

  fuzzSecretKeys<HeaanContext>("HEaaN", *he, contextForm, {true, false}, {80});

  // The keys of bootstrapping in a key pack (FX); a whole bootstrappable
  // context's form holds too many frames for this suite.
  using namespace tilecrypt::heaan;
  const Context fx = makeContext(ParameterPreset::FX);
  const SecretKey sk(fx);
  // Keys are generated into a full pack, and only the encapsulation keys are copied into the pack
  // that is saved.
  KeyPack full(fx);
  KeyGenerator(fx, sk, full).genRotKeysForBootstrap(getLogFullSlots(fx));
  KeyPack pack(fx);
  pack.encapsulation = full.encapsulation;
  std::ostringstream form;
  pack.save(form);
  auto packForm = [](const KeyPack& k) {
    std::ostringstream out;
    k.save(out);
    return out.str();
  };
  // The target is an empty pack of the same context.
  fuzzInto<KeyPack>(
    "HEaaN key pack with bootstrapping keys", form.str(),
    [&] { return std::make_unique<KeyPack>(fx); },
    [](KeyPack& k, std::istream& in) { k.load(in); },
    packForm, nullptr, {60});
}

TEST(CorruptStreamTest, LattigoContextTilesAndSecretKeys)
{
  MemoryTempDir memoryTemp;
  // 512 slots (logN 10), security level 0, two power-of-two rotations.
  static std::shared_ptr<LattigoContext> he = [] {
    auto c = std::make_shared<LattigoContext>();
    HeConfigRequirement req = HeConfigRequirement::insecure(512, 2, 30, 10);
    req.publicFunctions.rotate = CUSTOM_ROTATIONS;
    req.publicFunctions.rotationSteps = {1, 2};
    c->init(req);
    return c;
  }();
  // The context, CTile and PTile forms of Lattigo with budget 120, then full secret keys with 80.
  const std::string contextForm = fuzzContextAndTiles("Lattigo", *he, {120});
  fuzzSecretKeys<LattigoContext>("Lattigo", *he, contextForm, {false}, {80});
}

TEST(CorruptStreamTest, HeaanStandInObjects)
{
  using namespace tilecrypt::heaan;
  const Context ctx = makeContext(11, 4, 50, 40, 55, 2);
  const SecretKey sk(ctx);
  KeyPack pack(ctx);
  {
    // The generator is scoped, so only the pack with its encryption, multiplication and
    // rotation-by-1 keys remains.
    KeyGenerator gen(ctx, sk, pack);
    gen.genEncKey();
    gen.genMultKey();
    gen.genLeftRotKey(1);
  }
  const Message m(getLogFullSlots(ctx), {0.5, -0.25});
  Ciphertext ct(ctx);
  Encryptor(ctx).encrypt(m, pack, ct);
  const Plaintext pt = EnDecoder(ctx).encode(m, 2);
  auto form = [](const auto& obj) {
    std::ostringstream out;
    obj.save(out);
    return out.str();
  };
  // Decrypts with the original secret key and drops the result.
  auto decrypts = [&](const Ciphertext& c) {
    Message out;
    Decryptor(ctx).decrypt(c, sk, out);
  };
  Options opt;
  opt.budget = 60;
  fuzzInto<Ciphertext>(
    "HEaaN ciphertext", form(ct),
    [&] {
      // The target is encrypted with the secret key and holds another message, so a partial load
      // shows in its form.
      auto c = std::make_unique<Ciphertext>(ctx);
      Encryptor(ctx).encrypt(Message(getLogFullSlots(ctx), {2.0, 0.0}), sk, *c, 1);
      return c;
    },
    [](Ciphertext& c, std::istream& in) { c.load(in); },
    [&](const Ciphertext& c) { return form(c); }, decrypts, opt);
  fuzzInto<Plaintext>(
    "HEaaN plaintext", form(pt),
    [&] { return std::make_unique<Plaintext>(EnDecoder(ctx).encode(Message(getLogFullSlots(ctx), {3.0, 0.0}), 1)); },
    [](Plaintext& p, std::istream& in) { p.load(in); },
    [&](const Plaintext& p) { return form(p); },
    [&](Plaintext& p) { (void)EnDecoder(ctx).decode(p); }, opt);
  fuzzInto<KeyPack>(
    "HEaaN key pack", form(pack),
    [&] { return std::make_unique<KeyPack>(ctx); },
    [](KeyPack& k, std::istream& in) { k.load(in); },
    [&](const KeyPack& k) { return form(k); },
    [&](KeyPack& k) {
      // A loaded pack multiplies the original ciphertext by itself, and the product is decrypted.
      Ciphertext c(ctx);
      HomEvaluator(ctx, k).mult(ct, ct, c);
      decrypts(c);
    },
    opt);
  for (bool seedOnly : {false, true}) {
    std::ostringstream key;
    if (seedOnly)
      sk.saveSeedOnly(key);
    else
      sk.save(key);
    // A secret key is built directly from the stream, so a refusal is a throwing constructor.
    fuzzCreate<SecretKey>(
      seedOnly ? "HEaaN secret key seed" : "HEaaN secret key", key.str(),
      [&](std::istream& in) { return std::make_shared<SecretKey>(ctx, in); },
      [&](SecretKey& k) {
        Message out;
        Decryptor(ctx).decrypt(ct, k, out);
      },
      opt);
  }
  // Beside the test's own files, not in the library's temporary directory.
  const std::string path = ::testing::TempDir() + "heaan_context_fuzz.tmp";
  // The context is saved to a file, and its bytes become the form to fuzz.
  saveContextToFile(ctx, path);
  std::string contextForm;
  {
    std::ifstream in(path, std::ios::binary);
    contextForm.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  fuzzCreate<const ContextContent>(
    "HEaaN context file", contextForm,
    [&](std::istream& in) {
      // The loader reads a path, so each variant is written over the same file first.
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
      }
      return makeContextFromFile(path);
    },
    [&](const ContextContent& c) { (void)c.slotCount(); }, opt);
  // The file is removed after all variants have run.
  std::remove(path.c_str());
}

TEST(CorruptStreamTest, TreeEvaluatorAndCacheKeepTheirContent)
{
  MockupContext& he = mockupHe();
  // The target evaluator has different arguments, so a partial load shows in its saved form.
  fuzzInto<DTreeDefaultEvaluator>(
    "DTreeDefaultEvaluator", savedForm(DTreeDefaultEvaluator(he, 1.0, 3, 2)),
    [&] { return std::make_unique<DTreeDefaultEvaluator>(he, 10.0, 4, 1); },
    [](DTreeDefaultEvaluator& e, std::istream& in) { e.load(in); },
    savedForm<DTreeDefaultEvaluator>);

  // One evaluator shared by the form and every target.
  auto ev = std::make_shared<DTreeDefaultEvaluator>(he, 1.0, 3, 1);
  auto threshold = [&](double v) {
    auto p = std::make_shared<PTile>(he);
    Encoder(he).encode(*p, v);
    return p;
  };
  DTreeCache valid(he, ev);
  valid.addEntry("N0", threshold(0.5));
  valid.addEntry("N1", threshold(0.25));
  fuzzInto<DTreeCache>(
    "DTreeCache", savedForm(valid),
    [&] {
      auto c = std::make_unique<DTreeCache>(he, ev);
      c->addEntry("old", threshold(1.0));
      return c;
    },
    [](DTreeCache& c, std::istream& in) { c.load(in); },
    savedForm<DTreeCache>,
    [](DTreeCache& c) {
      // Every loaded entry's threshold must be reachable.
      for (const auto& p : c.getEntries())
        (void)p.second.threshold->getClassNameImpl();
    });
}

namespace {

/// An object of the Lattigo stand-in, released with its last owner.
struct LattigoObject
{
  // 0 means nothing to release.
  uint64_t id = 0;
  explicit LattigoObject(uint64_t i) : id(i) {}
  // Copying is removed so that each id is released once, by its one owner.
  LattigoObject(const LattigoObject&) = delete;
  LattigoObject& operator=(const LattigoObject&) = delete;
  ~LattigoObject()
  {
    if (id)
      lattigo_decref(id);
  }
};

std::shared_ptr<LattigoObject> lattigoObject(uint64_t id)
{
  // A failed call leaves an error instead of a valid id. Throwing turns it into a refusal for
  // fuzzCreate.
  if (const char* e = lattigo_lastError())
    throw std::runtime_error(e);
  return std::make_shared<LattigoObject>(id);
}

std::string lattigoForm(void (*marshal)(uint64_t, lattigo_WriteCallback, void*),
                        uint64_t id)
{
  std::string out;
  // The callback appends each chunk to the string passed as its context pointer.
  marshal(
    id,
    [](void* c, const uint8_t* d, uint64_t n) {
      static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
    },
    &out);
  return out;
}

} // namespace

TEST(CorruptStreamTest, LattigoMarshalledObjects)
{
  const std::vector<uint8_t> q = {30, 30}, p = {35};
  // Parameters from log moduli: two data moduli of 30 bits and one special modulus of 35.
  LattigoObject prm(lattigo_newParametersFromLogModuli(12, q.data(), q.size(), p.data(), p.size(), 25));
  LattigoObject kg(lattigo_newKeyGenerator(prm.id));
  const lattigo_Pair pair = lattigo_genKeyPair(kg.id);
  LattigoObject sk(pair.first), pk(pair.second);
  LattigoObject rlk(lattigo_genRelinearizationKey(kg.id, sk.id));
  const std::vector<int64_t> rots = {1};
  LattigoObject rtk(lattigo_genRotationKeysForRotations(kg.id, sk.id, rots.data(), rots.size(), 0));
  LattigoObject pt(lattigo_newPlaintext(prm.id, 1));
  LattigoObject enc(lattigo_newEncryptorFromPk(prm.id, pk.id));
  LattigoObject ct(lattigo_encryptNew(enc.id, pt.id));
  LattigoObject dec(lattigo_newDecryptor(prm.id, sk.id));
  LattigoObject swk(lattigo_getSwitchingKey(rtk.id, lattigo_galoisElementForColumnRotationBy(prm.id, 1)));
  // Bootstrapping parameters and an encapsulation key, on a tiny insecure ring.
  const engine::CkksParams raw = engine::createBootstrapParams(64, 60, 45, 1, 12, 60, {60, 60}, 0, 0);
  LattigoObject bprm(lattigo_newParameters(6, raw.dataModuli.data(), static_cast<uint8_t>(raw.dataModuli.size()),
                                           raw.specialModuli.data(), static_cast<uint8_t>(raw.specialModuli.size()),
                                           0, 45, 0));
  // Bootstrapping parameters and a pair of switching keys, generated on a small ring.
  LattigoObject btp(lattigo_newBootstrappingParameters(bprm.id, 1, 0, 0, 16));
  LattigoObject bkg(lattigo_newKeyGenerator(bprm.id));
  LattigoObject bsk(lattigo_genSecretKey(bkg.id));
  const lattigo_Pair swkPair = lattigo_genBootstrapSwkPair(bprm.id, btp.id, bsk.id);
  LattigoObject sparseToDense(swkPair.first), denseToSparse(swkPair.second);
  // All setup calls must succeed before fuzzing begins.
  ASSERT_EQ(lattigo_lastError(), nullptr);
  // A marshal and unmarshal pair, with the id of the object whose form is fuzzed.
  struct Kind
  {
    const char* what;
    void (*marshal)(uint64_t, lattigo_WriteCallback, void*);
    uint64_t (*unmarshal)(const uint8_t*, uint64_t);
    uint64_t id;
  };
  const std::vector<Kind> kinds = {
    {"Lattigo parameters", lattigo_marshalBinaryParameters, lattigo_unmarshalBinaryParameters, prm.id},
    {"Lattigo ciphertext", lattigo_marshalBinaryCiphertext, lattigo_unmarshalBinaryCiphertext, ct.id},
    {"Lattigo secret key", lattigo_marshalBinarySecretKey, lattigo_unmarshalBinarySecretKey, sk.id},
    {"Lattigo public key", lattigo_marshalBinaryPublicKey, lattigo_unmarshalBinaryPublicKey, pk.id},
    {"Lattigo relinearization key", lattigo_marshalBinaryRelinearizationKey,
     lattigo_unmarshalBinaryRelinearizationKey, rlk.id},
    {"Lattigo rotation keys", lattigo_marshalBinaryRotationKeys, lattigo_unmarshalBinaryRotationKeys, rtk.id},
    {"Lattigo switching key", lattigo_marshalBinarySwitchingKey, lattigo_unmarshalBinarySwitchingKey, swk.id},
    {"Lattigo encapsulation key", lattigo_marshalBinarySwitchingKey, lattigo_unmarshalBinarySwitchingKey,
     denseToSparse.id},
    {"Lattigo bootstrapping parameters", lattigo_marshalBinaryBootstrapParameters,
     lattigo_unmarshalBinaryBootstrapParameters, btp.id},
  };
  Options opt;
  opt.budget = 60;
  for (const Kind& k : kinds) {
    fuzzCreate<LattigoObject>(
      k.what, lattigoForm(k.marshal, k.id),
      [&](std::istream& in) {
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return lattigoObject(k.unmarshal(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      },
      [&](LattigoObject& o) {
        // Only a loaded ciphertext is used: it is decrypted with the original decryptor, and the
        // result is released at once.
        if (k.id == ct.id)
          lattigo_decref(lattigo_decryptNew(dec.id, o.id));
      },
      opt);
  }
}

TEST(CorruptStreamTest, EncryptedModelsThroughTheirFreeLoaders)
{
  MockupContext& he = mockupHe();
  auto plain = std::make_shared<ReferencePlainModel>();
  plain->initWeights(PlainModelHyperParams(), tensorOf({2, 2}, 1),
                     tensorOf({2}, 2), tensorOf({2, 2}, 3), tensorOf({2}, 4));
  ReferenceHeModel m(he);
  m.encodeEncrypt(*plain, HeProfile::createForTest(
                            mockupRequirement(), TTShape({2, 2, 2, 2}),
                            ReferenceHeModel::BATCH_LAST, 3, true, false, NONE,
                            false, he.getContextFileHeaderCode()));
  // The free loader of models, with a BATCH_LAST profile, so the other batch layout is covered.
  fuzzCreate<HeModel>(
    "loadHeModel", savedForm(m),
    [&](std::istream& in) { return loadHeModel(he, in); },
    [&](HeModel& obj) { useLoaded(he, obj); }, {150u, false, true});
  fuzzCreate<ModelIoEncoder>(
    "loadIoEncoder", savedForm(m.createModelIoEncoder()),
    [&](std::istream& in) { return loadIoEncoder(he, in); },
    [&](ModelIoEncoder& obj) { useLoaded(he, obj); }, {150u, false, true});
}


TEST(CorruptStreamTest, EncryptedLayerRecords)
{
  // Element-wise information for a 2 x 3 x 4 tensor against a length-4 operand.
  BinaryOpInfo info = BinaryBroadcastingUtils::deduceElementWiseInfo(
    TensorDimensionMapping({0, 1, 2}), {2, 3, 4}, {4});
  // No use and default options: an accepted record is only built.
  fuzzCreate<BinaryOpInfo>("BinaryOpInfo", savedForm(info),
                           [](std::istream& in) {
                             auto r = std::make_shared<BinaryOpInfo>();
                             r->load(in);
                             return r;
                           });

  // input -> dense (with bias) -> square with encrypted coefficients.
  LayerTestNet t(makeLayerTestContext(false));
  auto in = t.circuit.addNode(INPUT_NODE, {});
  in->inputShapes = {NnDataShape({0, 3}, false, false)};
  in->outputShape = in->inputShapes[0];
  TTShape shape({4, 4, 4});
  shape.setOriginalSizes({3, 1, 2});
  // The tensor's dimension 1 goes to tile dimension 0 and dimension 0 to tile dimension 2, with
  // nothing in tile dimension 1.
  const TensorDimensionMapping layout({1, std::nullopt, 0});
  const CTileTensor x = TensorCircuitUtils::packLogicalTensor(
    *t.he, tensorOf({2, 3}, 0.5), shape, layout, -1);
  setOutputMetadata(*in, layout, x);
  auto fc = std::dynamic_pointer_cast<FcNode>(
    t.circuit.addNode(FULLY_CONNECTED_NODE, {in}));
  fc->numUnits = 2;
  fc->inputShapes = in->inputShapes;
  fc->outputShape = NnDataShape({0, 2}, false, false);
  fc->inputScaleFactors = {1};
  fc->setPlainWeight(0, tensorOf({3, 2}, 0.25));
  fc->setPlainWeight(1, tensorOf({2}, 0.125));
  FcLayer dense(*t.he, t.nnContext, fc->index);
  dense.init(*fc);
  CTileTensor y(*t.he);
  // The dense layer is run once, so its output layout and values give the next nodes' metadata.
  dense.forward({std::make_shared<const CTileTensor>(x)}, y);
  setOutputMetadata(*fc, dense.getOutputLayout(), y);
  auto poly = std::dynamic_pointer_cast<PolyNode>(
    t.circuit.addNode(POLY_NODE, {fc}));
  poly->activationType = PolyNode::polyActivation;
  poly->coeffs = {0.5, 0.25, 0.125};
  poly->inputShapes = {fc->outputShape};
  poly->outputShape = fc->outputShape;
  poly->inputScaleFactors = {1};
  poly->setInputScaleFactor(1, 0);
  ActivationLayer act(*t.he, t.nnContext, poly->index);
  act.init(*poly);
  auto bnNode = std::dynamic_pointer_cast<BatchNormNode>(
    t.circuit.addNode(BATCH_NORM_NODE, {fc}));
  bnNode->axis = 1;
  bnNode->epsilon = 1e-3;
  bnNode->inputShapes = {fc->outputShape};
  bnNode->outputShape = fc->outputShape;
  bnNode->inputScaleFactors = {1};
  for (int w = 0; w < 4; ++w)
    bnNode->setPlainWeight(w, tensorOf({2}, 1));
  BatchNormLayer bn(*t.he, t.nnContext, bnNode->index);
  bn.init(*bnNode);

  // Saving again is the only use of a loaded layer.
  const auto layerUse = [](HeLayer& l) {
    std::ostringstream out;
    l.save(out);
  };
  fuzzCreate<HeLayer>(
    "FcLayer", savedForm(dense),
    [&](std::istream& s) {
      auto l = std::make_shared<FcLayer>(*t.he, t.nnContext, fc->index);
      l->load(s);
      return l;
    },
    layerUse);
  fuzzCreate<HeLayer>(
    "BatchNormLayer", savedForm(bn),
    [&](std::istream& s) {
      auto l = std::make_shared<BatchNormLayer>(*t.he, t.nnContext,
                                                bnNode->index);
      l->load(s);
      return l;
    },
    layerUse);
  auto catNode = std::dynamic_pointer_cast<ConcatNode>(
    t.circuit.addNode(CONCAT_NODE, {in, in}));
  catNode->axis = 1;
  catNode->inputShapes = {in->outputShape, in->outputShape};
  catNode->inputScaleFactors = {1, 1};
  // Validation and scale factors are set up before the layer is built from the node.
  catNode->stepValidateAndInitPlainInfo();
  catNode->handleInputScaleFactors();
  ConcatLayer cat(*t.he, t.nnContext, catNode->index);
  cat.init(*catNode);
  fuzzCreate<HeLayer>(
    "ConcatLayer", savedForm(cat),
    [&](std::istream& s) {
      auto l = std::make_shared<ConcatLayer>(*t.he, t.nnContext,
                                             catNode->index);
      l->load(s);
      return l;
    },
    layerUse);
  auto addNode = t.circuit.addNode(ADD_UNARY_NODE, {in});
  addNode->inputShapes = in->inputShapes;
  addNode->setPlainWeightShape(0, {3});
  addNode->setPlainWeight(0, tensorOf({3}, 0.5));
  addNode->inputScaleFactors = {1};
  addNode->outputMetadata.scaleFactor = 1;
  addNode->stepValidateAndInitPlainInfo();
  AddUnaryLayer addConst(*t.he, t.nnContext, addNode->index);
  addConst.init(*addNode);
  fuzzCreate<HeLayer>(
    "AddUnaryLayer", savedForm(addConst),
    [&](std::istream& s) {
      auto l = std::make_shared<AddUnaryLayer>(*t.he, t.nnContext,
                                               addNode->index);
      l->load(s);
      return l;
    },
    layerUse);
  fuzzCreate<HeLayer>(
    "ActivationLayer", savedForm(act),
    [&](std::istream& s) {
      auto l = std::make_shared<ActivationLayer>(*t.he, t.nnContext,
                                                 poly->index);
      l->load(s);
      return l;
    },
    layerUse);

  // The product with a constant, a transpose and a mean of a fixed-batch
  // input (2, 3).
  auto mulNode = t.circuit.addNode(MUL_UNARY_NODE, {in});
  mulNode->inputShapes = in->inputShapes;
  mulNode->setPlainWeightShape(0, {3});
  mulNode->setPlainWeight(0, tensorOf({3}, 0.5));
  mulNode->inputScaleFactors = {1};
  mulNode->outputMetadata.scaleFactor = 1;
  mulNode->stepValidateAndInitPlainInfo();
  MulUnaryLayer mulConst(*t.he, t.nnContext, mulNode->index);
  mulConst.init(*mulNode);
  fuzzCreate<HeLayer>(
    "MulUnaryLayer", savedForm(mulConst),
    [&](std::istream& s) {
      auto l = std::make_shared<MulUnaryLayer>(*t.he, t.nnContext,
                                               mulNode->index);
      l->load(s);
      return l;
    },
    layerUse);
  auto fixedIn = t.circuit.addNode(INPUT_NODE, {});
  // A fixed batch of 2 rows, so transpose and mean have a known size to work over.
  fixedIn->inputShapes = {NnDataShape({2, 3}, false, true)};
  fixedIn->outputShape = fixedIn->inputShapes[0];
  setOutputMetadata(*fixedIn, layout, x);
  auto transposeNode = std::dynamic_pointer_cast<TransposeNode>(
    t.circuit.addNode(TRANSPOSE_NODE, {fixedIn}));
  transposeNode->perm = {1, 0};
  transposeNode->inputScaleFactors = {1};
  transposeNode->stepValidateAndInitPlainInfo();
  TransposeLayer transpose(*t.he, t.nnContext, transposeNode->index);
  transpose.init(*transposeNode);
  fuzzCreate<HeLayer>(
    "TransposeLayer", savedForm(transpose),
    [&](std::istream& s) {
      auto l = std::make_shared<TransposeLayer>(*t.he, t.nnContext,
                                                transposeNode->index);
      l->load(s);
      return l;
    },
    layerUse);
  // A mean over dimension 1 that keeps the dimension.
  auto meanNode = std::dynamic_pointer_cast<ReduceNode>(
    t.circuit.addNode(REDUCE_MEAN_NODE, {fixedIn}));
  meanNode->axis = 1;
  meanNode->keepDims = true;
  meanNode->inputScaleFactors = {1};
  meanNode->stepValidateAndInitPlainInfo();
  meanNode->setInputScaleFactor(1, 0);
  ReduceMeanLayer mean(*t.he, t.nnContext, meanNode->index);
  mean.init(*meanNode);
  fuzzCreate<HeLayer>(
    "ReduceMeanLayer", savedForm(mean),
    [&](std::istream& s) {
      auto l = std::make_shared<ReduceMeanLayer>(*t.he, t.nnContext,
                                                 meanNode->index);
      l->load(s);
      return l;
    },
    layerUse);

  // An interleaved convolution over an image [b, 1, 4, 4].
  LayerTestNet c(makeLayerTestContext(false));
  auto image = c.circuit.addNode(INPUT_NODE, {});
  image->inputShapes = {NnDataShape({0, 1, 4, 4}, false, false)};
  image->outputShape = image->inputShapes[0];
  TTShape imageShape({1, 4, 4, 2, 2});
  imageShape.setOriginalSizes({1, 4, 4, 1, 2});
  imageShape.getDim(1).setInterleaved(true);
  imageShape.getDim(2).setInterleaved(true);
  // Logical dimensions 0 to 3 go to tile dimensions 4, 0, 1 and 2, with nothing in tile dimension
  // 3.
  const TensorDimensionMapping imageLayout(
    {1, 2, 3, std::nullopt, 0});
  const CTileTensor img = TensorCircuitUtils::packLogicalTensor(
    *c.he, tensorOf({2, 1, 4, 4}, 0.5), imageShape, imageLayout, -1);
  setOutputMetadata(*image, imageLayout, img);
  auto convNode = std::dynamic_pointer_cast<ConvolutionNode>(
    c.circuit.addNode(CONV_2D_NODE, {image}));
  convNode->kernelRows = convNode->kernelCols = 3;
  convNode->strideRows = convNode->strideCols = 1;
  convNode->padding = Padding2d(1, 1, 1, 1);
  convNode->numFilters = 2;
  convNode->inputShapes = image->inputShapes;
  convNode->outputShape = image->outputShape;
  convNode->inputScaleFactors = {1};
  convNode->outputMetadata.scaleFactor = 1;
  convNode->stepValidateAndInitPlainInfo();
  convNode->setPlainWeight(0, tensorOf({3, 3, 1, 2}, 0.25));
  convNode->setPlainWeight(1, tensorOf({1, 2}, 0.125));
  InterleavedConvolutionLayer convLayer(*c.he, c.nnContext, convNode->index);
  convLayer.init(*convNode);
  fuzzCreate<HeLayer>(
    "InterleavedConvolutionLayer", savedForm(convLayer),
    [&](std::istream& s) {
      auto l = std::make_shared<InterleavedConvolutionLayer>(
        *c.he, c.nnContext, convNode->index);
      l->load(s);
      return l;
    },
    layerUse);
}

TEST(CorruptStreamTest, InterleavedAndMatMulLayerRecords)
{
  const auto layerUse = [](HeLayer& l) {
    std::ostringstream out;
    l.save(out);
  };
  // An image [b, 1, 4, 4] -> average pooling, and -> flatten -> interleaved
  // dense.
  LayerTestNet c(makeLayerTestContext(false));
  auto image = c.circuit.addNode(INPUT_NODE, {});
  image->inputShapes = {NnDataShape({0, 1, 4, 4}, false, false)};
  image->outputShape = image->inputShapes[0];
  // Channels come before rows and columns, as the image shape [b, 1, 4, 4] lists them.
  c.nnContext.config.channelsLast = false;
  TTShape imageShape({1, 4, 4, 2, 2});
  imageShape.setOriginalSizes({1, 4, 4, 1, 2});
  imageShape.getDim(1).setInterleaved(true);
  imageShape.getDim(2).setInterleaved(true);
  const TensorDimensionMapping imageLayout({1, 2, 3, std::nullopt, 0});
  const CTileTensor img = TensorCircuitUtils::packLogicalTensor(
    *c.he, tensorOf({2, 1, 4, 4}, 0.5), imageShape, imageLayout, -1);
  setOutputMetadata(*image, imageLayout, img);
  auto pool = std::dynamic_pointer_cast<AveragePoolingNode>(
    c.circuit.addNode(AVERAGE_POOLING_NODE, {image}));
  pool->kernelRows = pool->kernelCols = 2;
  pool->strideRows = pool->strideCols = 2;
  pool->inputShapes = image->inputShapes;
  pool->inputScaleFactors = {1};
  pool->stepValidateAndInitPlainInfo();
  InterleavedMeanPoolingLayer poolLayer(*c.he, c.nnContext, pool->index);
  poolLayer.init(*pool);
  fuzzCreate<HeLayer>(
    "InterleavedMeanPoolingLayer", savedForm(poolLayer),
    [&](std::istream& s) {
      auto l = std::make_shared<InterleavedMeanPoolingLayer>(*c.he, c.nnContext,
                                                             pool->index);
      l->load(s);
      return l;
    },
    layerUse);

  auto flat = c.circuit.addNode(FLATTEN_NODE, {image});
  flat->inputShapes = image->inputShapes;
  flat->outputShape = NnDataShape({0, 16}, false, false);
  setOutputMetadata(*flat, imageLayout, img);
  auto fc = std::dynamic_pointer_cast<FcNode>(
    c.circuit.addNode(FULLY_CONNECTED_NODE, {flat}));
  fc->numUnits = 2;
  // The dense layer reads the flattened image in its interleaved layout.
  fc->interleaved = true;
  fc->inputShapes = {flat->outputShape};
  fc->inputScaleFactors = {1};
  fc->stepValidateAndInitPlainInfo();
  fc->setPlainWeight(0, tensorOf({16, 2}, 0.25));
  fc->setPlainWeight(1, tensorOf({2}, 0.125));
  InterleavedFcLayer dense(*c.he, c.nnContext, fc->index);
  dense.init(*fc);
  fuzzCreate<HeLayer>(
    "InterleavedFcLayer", savedForm(dense),
    [&](std::istream& s) {
      auto l = std::make_shared<InterleavedFcLayer>(*c.he, c.nnContext,
                                                    fc->index);
      l->load(s);
      return l;
    },
    layerUse);

  // [b, 3, 4] times a constant [4, 2].
  LayerTestNet t(makeLayerTestContext(false));
  auto in = t.circuit.addNode(INPUT_NODE, {});
  in->inputShapes = {NnDataShape({2, 3, 4}, false, true)};
  in->outputShape = in->inputShapes[0];
  // Tile sizes 2 x 4 x 4 x 2, with original sizes 2 x 3 x 4 x 1.
  TTShape shape({2, 4, 4, 2});
  shape.setOriginalSizes({2, 3, 4, 1});
  const TensorDimensionMapping layout({0, 1, 2, std::nullopt});
  const CTileTensor x = TensorCircuitUtils::packLogicalTensor(
    *t.he, tensorOf({2, 3, 4}, 0.5), shape, layout, -1);
  setOutputMetadata(*in, layout, x);
  auto mm = std::dynamic_pointer_cast<MatMulUnaryNode>(
    t.circuit.addNode(MATMUL_UNARY_NODE, {in}));
  mm->weightIsLeftOperand = false;
  mm->inputShapes = in->inputShapes;
  mm->inputScaleFactors = {1};
  mm->setPlainWeightShape(0, {4, 2});
  mm->setPlainWeight(0, tensorOf({4, 2}, 0.25));
  mm->stepValidateAndInitPlainInfo();
  MatMulUnaryLayer product(*t.he, t.nnContext, mm->index);
  product.init(*mm);
  fuzzCreate<HeLayer>(
    "MatMulUnaryLayer", savedForm(product),
    [&](std::istream& s) {
      auto l = std::make_shared<MatMulUnaryLayer>(*t.he, t.nnContext,
                                                  mm->index);
      l->load(s);
      return l;
    },
    layerUse);
}
