/*
 * Defines a small two-layer network, y = (x W1 + b1)^2 W2 + b2, in plain and encrypted form. The
 * plain model takes its weights as tensors or from one text stream and predicts sample by sample.
 * The encrypted model lays four logical dimensions (batch, features, hidden, outputs) onto a
 * four-dimensional tile layout through a permutation chosen by the mode name. `init` packs each
 * weight at the chain index the computation will have when it reaches that weight. `predictImpl`
 * runs the same steps as the plain model on tile tensors, and save, load and reset keep the flag,
 * the permutation and the weights consistent.
 */
#include "ReferenceModel.h"

#include <istream>
#include <stdexcept>

#include "ai/TensorDimensionMapping.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

namespace {

// Logical dimensions of the encrypted computation.
constexpr int L_BATCH = 0;
constexpr int L_FEATURES = 1;
constexpr int L_HIDDEN = 2;
constexpr int L_OUTPUTS = 3;
// The tile layout must have exactly this many dimensions, one for each logical dimension above;
// `init` rejects any other layout.
constexpr int NUM_DIMS = 4;

// Registers a loader under the class name "ReferenceModel": it builds an empty ReferenceHeModel on
// the given context and reads the rest of the stream after the header.
const bool registeredHe = Saveable::internalRegisterSaveable(
  "ReferenceModel",
  [](const HeContext& he, const SaveableHeader& header, std::istream& in) {
    auto res = std::make_shared<ReferenceHeModel>(he);
    res->loadAfterLoadingHeader(in, header);
    return std::static_pointer_cast<Saveable>(res);
  });

// Fills a tensor of the given shape from as many whitespace-separated numbers as the shape holds,
// and throws as soon as the stream fails.
DoubleTensor readTensor(std::istream& in, const std::vector<int>& shape)
{
  DoubleTensor t(shape);
  std::vector<double> vals(t.size());
  for (double& v : vals)
    if (!(in >> v))
      throw std::runtime_error("ReferencePlain: the weights are cut short");
  t.init(vals, false);
  return t;
}

} // namespace

// ---------------------------------------------------------------------------
// Plain side

ReferencePlainModel::ReferencePlainModel() = default;
ReferencePlainModel::~ReferencePlainModel() = default;

void ReferencePlainModel::validateWeights(const DoubleTensor& w1,
                                          const DoubleTensor& b1,
                                          const DoubleTensor& w2,
                                          const DoubleTensor& b2)
{
  // Checks the tensor orders and that the hidden and output sizes agree across the four tensors;
  // the feature count, W1's rows, is free.
  if (w1.order() != 2 || b1.order() != 1 || w2.order() != 2 ||
      b2.order() != 1 || w1.getDimSize(1) != b1.getDimSize(0) ||
      w2.getDimSize(0) != b1.getDimSize(0) ||
      w2.getDimSize(1) != b2.getDimSize(0))
    throw std::invalid_argument(
      "ReferencePlain: expecting W1 [f, h], b1 [h], W2 [h, o] and b2 [o]");
}

void ReferencePlainModel::initWeights(const PlainModelHyperParams& hp,
                                      const DoubleTensor& nw1,
                                      const DoubleTensor& nb1,
                                      const DoubleTensor& nw2,
                                      const DoubleTensor& nb2)
{
  validateWeights(nw1, nb1, nw2, nb2);
  // Validation runs first, so mismatched tensors throw before any member changes.
  initWith(hp, [&] {
    w1 = nw1;
    b1 = nb1;
    w2 = nw2;
    b2 = nb2;
  });
}

void ReferencePlainModel::doInit(const PlainModelHyperParams& hp,
                                 const Streams& streams,
                                 const std::vector<std::string>& files)
{
  if (streams.size() != 1)
    throw std::runtime_error("ReferencePlain: expecting one stream");
  std::istream& in = *streams[0];
  int f = 0, h = 0, o = 0;
  // The stream holds f, h and o, then W1, b1, W2 and b2 in that order; for example "2 1 1" is
  // followed by 2 + 1 + 1 + 1 = 5 numbers.
  if (!(in >> f >> h >> o) || f < 1 || h < 1 || o < 1 || f > MAX_SIZE ||
      h > MAX_SIZE || o > MAX_SIZE)
    throw std::runtime_error("ReferencePlain: expecting sizes f, h and o in "
                             "[1, " +
                             std::to_string(MAX_SIZE) + "]");
  DoubleTensor nw1 = readTensor(in, {f, h});
  DoubleTensor nb1 = readTensor(in, {h});
  DoubleTensor nw2 = readTensor(in, {h, o});
  DoubleTensor nb2 = readTensor(in, {o});
  // All four tensors are read before any is assigned, so a short stream leaves the old weights
  // intact. Their shapes come from f, h and o, which is why no validateWeights call is needed.
  w1 = std::move(nw1);
  b1 = std::move(nb1);
  w2 = std::move(nw2);
  b2 = std::move(nb2);
}

std::vector<PlainTensorMetadata>
ReferencePlainModel::getInputsPlainTensorMetadata() const
{
  validateInit();
  // Any batch size (-1), with as many features as W1 has rows.
  return {PlainTensorMetadata({-1, w1.getDimSize(0)}, true, 0)};
}

std::shared_ptr<HeModel> ReferencePlainModel::getEmptyHeModel(
  const HeContext& he) const
{
  return std::make_shared<ReferenceHeModel>(he);
}

// For each sample, hidden_j = (b1_j + sum_i x_i W1_ij)^2 and y_k = b2_k + sum_j hidden_j W2_jk.
// For example, f = h = o = 1 with x = 2, W1 = 0.5, b1 = 1, W2 = 3 and b2 = -1 gives hidden = 4 and
// y = 11.
PlainModel::Tensors ReferencePlainModel::predictImpl(
  const Tensors& inputs) const
{
  const DoubleTensor& x = *inputs.at(0);
  const int n = x.getDimSize(0);
  const int f = w1.getDimSize(0), h = w1.getDimSize(1), o = w2.getDimSize(1);
  auto y = std::make_shared<DoubleTensor>(std::vector<int>{n, o});
  for (int s = 0; s < n; ++s) {
    std::vector<double> hidden(h);
    for (int j = 0; j < h; ++j) {
      double v = b1.at(j);
      for (int i = 0; i < f; ++i)
        v += x.at(s, i) * w1.at(i, j);
      hidden[j] = v * v;
    }
    for (int k = 0; k < o; ++k) {
      double v = b2.at(k);
      for (int j = 0; j < h; ++j)
        v += hidden[j] * w2.at(j, k);
      y->at(s, k) = v;
    }
  }
  return {y};
}

// ---------------------------------------------------------------------------
// Encrypted side

const std::string ReferenceHeModel::BATCH_FIRST = "batch_first";
const std::string ReferenceHeModel::BATCH_LAST = "batch_last";

ReferenceHeModel::ReferenceHeModel(const HeContext& he) : HeModel(he) {}
ReferenceHeModel::~ReferenceHeModel() = default;

// Maps each logical dimension to its tile dimension. batch_last puts the batch at dimension 3 and
// shifts the other three down by one; any other name gets the identity.
std::vector<int> ReferenceHeModel::permutationOf(const std::string& modeName)
{
  if (modeName == BATCH_LAST)
    return {3, 0, 1, 2};
  return {0, 1, 2, 3};
}

std::vector<ModelMode> ReferenceHeModel::getModelModes(
  const PlainModel& plain) const
{
  std::vector<ModelMode> res;
  for (const std::string& name : {BATCH_FIRST, BATCH_LAST}) {
    ModelMode m;
    m.name = name;
    m.tileDims = NUM_DIMS;
    // 0 for batch_first and 3 for batch_last; the outputs keep the batch on the same tile
    // dimension.
    m.inputsBatchDim = permutationOf(name)[L_BATCH];
    m.outputsBatchDim = m.inputsBatchDim;
    res.push_back(m);
  }
  return res;
}

std::shared_ptr<TileTensor> ReferenceHeModel::packWeight(
  const DoubleTensor& w,
  const std::vector<int>& logical,
  int chainIndex) const
{
  // For each tile dimension, records which dimension of w lies there, or -1. For W1 ({L_FEATURES,
  // L_HIDDEN}) this gives {-1, 0, 1, -1} under batch_first and {0, 1, -1, -1} under batch_last.
  std::vector<int> packedToOrig(NUM_DIMS, -1);
  for (size_t i = 0; i < logical.size(); ++i)
    packedToOrig[perm[logical[i]]] = static_cast<int>(i);
  const TensorDimensionMapping mapping =
    TensorDimensionMapping::createFromPerm(packedToOrig);
  const TTShape shape = mapping.buildSimpleTtShape(
    PlainTensorMetadata(w.getShape(), true, std::nullopt),
    profile.getTileLayout());
  DoubleTensor packed = w;
  mapping.convertTensorFromOrigToPacked(packed, shape);
  const TTEncoder enc(getHeContext());
  // The flag set in init decides whether the weight becomes a ciphertext or a plaintext tile
  // tensor.
  if (encrypted) {
    auto res = std::make_shared<CTileTensor>(getHeContext());
    enc.encodeEncrypt(*res, shape, packed, chainIndex);
    return res;
  }
  auto res = std::make_shared<PTileTensor>(getHeContext());
  enc.encode(*res, shape, packed, chainIndex);
  return res;
}

void ReferenceHeModel::init(const PlainModel& plain,
                            const HeProfile& prof,
                            const DTensors& extraInputs)
{
  // Throws std::bad_cast for a plain model of any other type.
  const auto& ref = dynamic_cast<const ReferencePlainModel&>(plain);
  if (prof.getTileLayout().getNumDims() != NUM_DIMS)
    throw std::runtime_error("ReferenceModel: the tile layout must have " +
                             std::to_string(NUM_DIMS) + " dimensions");
  encrypted = prof.getIsModelEncrypted();
  perm = permutationOf(mode.name);

  // The input fills only the batch and feature dimensions; the hidden and output dimensions stay
  // -1.
  std::vector<int> inputToOrig(NUM_DIMS, -1);
  inputToOrig[perm[L_BATCH]] = 0;
  inputToOrig[perm[L_FEATURES]] = 1;
  HeTensorMetadata& in = inputsHeTensorMetadata.at(0);
  in.tensorDimensionMapping = TensorDimensionMapping::createFromPerm(inputToOrig);
  in.populateSimpleTtShape();

  std::vector<int> outputToOrig(NUM_DIMS, -1);
  outputToOrig[perm[L_BATCH]] = 0;
  outputToOrig[perm[L_OUTPUTS]] = 1;
  HeTensorMetadata out;
  out.plainTensorMetadata =
    PlainTensorMetadata({-1, ref.getW2().getDimSize(1)}, true, 0);
  out.tensorDimensionMapping =
    TensorDimensionMapping::createFromPerm(outputToOrig);
  out.ttShape = prof.getTileLayout();
  out.populateSimpleTtShape();
  outputsHeTensorMetadata = {out};

  // Each weight at the chain index the computation has when it meets it:
  // one level per product (W1, the square, W2), b1 and b2 after the
  // products before them. Under automatic bootstrapping the inputs start at
  // the minimal chain index for bootstrapping, and a tile there is
  // bootstrapped before its next product.
  const HeContext& he = getHeContext();
  const bool automaticBs = he.getAutomaticBootstrapping();
  // Traced without bootstrapping from chain index 5: W1 at 5, b1 at 4, the square at 3, W2 at 3,
  // b2 at 2. Starting at 2 would end at b2 = -1 and throw, so the inputs need index 3 or more.
  int ci = in.chainIndex;
  // Returns the index a product consumes and moves down one level, first jumping to the
  // post-bootstrapping index when the tile sits at the bootstrapping minimum.
  auto product = [&] {
    if (automaticBs && ci == he.getMinChainIndexForBootstrapping())
      ci = he.getChainIndexAfterBootstrapping();
    return ci--;
  };
  const int w1At = product();
  const int b1At = ci;
  // The square's product, which has no weight.
  product();
  const int w2At = product();
  const int b2At = ci;
  if (b2At < 0)
    throw std::runtime_error(
      "ReferenceModel: the inputs' chain index " +
      std::to_string(in.chainIndex) + " leaves no level for its " +
      "three products");
  // predictImpl reads the weights by position in this order: W1, b1, W2, b2.
  weights = {packWeight(ref.getW1(), {L_FEATURES, L_HIDDEN}, w1At),
             packWeight(ref.getB1(), {L_HIDDEN}, b1At),
             packWeight(ref.getW2(), {L_HIDDEN, L_OUTPUTS}, w2At),
             packWeight(ref.getB2(), {L_OUTPUTS}, b2At)};
}

std::map<int, int> ReferenceHeModel::getUsedTiles() const
{
  validateInit();
  std::map<int, int> res;
  // Tile counts are totalled per chain index across all four weights.
  for (const auto& w : weights)
    res[w->getChainIndex()] += w->getNumUsedTiles();
  return res;
}

void ReferenceHeModel::applyDense(CTileTensor& x,
                                  const TileTensor& w,
                                  int sumDim) const
{
  // sumDim is the tile dimension summed away after the elementwise product.
  if (w.isEncrypted())
    x.multiplyAndSum(dynamic_cast<const CTileTensor&>(w), sumDim);
  else
    x.multiplyPlainAndSum(dynamic_cast<const PTileTensor&>(w), sumDim);
}

void ReferenceHeModel::applyBias(CTileTensor& x, const TileTensor& b) const
{
  if (b.isEncrypted())
    x.add(dynamic_cast<const CTileTensor&>(b));
  else
    x.addPlain(dynamic_cast<const PTileTensor&>(b));
}

HeModel::CTensors ReferenceHeModel::predictImpl(const CTensors& inputs) const
{
  validateInit();
  // Works on a copy, so the caller's input tensor is unchanged.
  auto x = std::make_shared<CTileTensor>(*inputs.at(0));
  // Summing over features leaves the hidden values; after the square, summing over hidden leaves
  // the outputs, mirroring the plain predictImpl.
  applyDense(*x, *weights.at(0), perm[L_FEATURES]);
  applyBias(*x, *weights.at(1));
  x->square();
  applyDense(*x, *weights.at(2), perm[L_HIDDEN]);
  applyBias(*x, *weights.at(3));
  return {x};
}

std::shared_ptr<PlainModel> ReferenceHeModel::getPlainModel() const
{
  // Returns an empty plain model with no weights filled in.
  return std::make_shared<ReferencePlainModel>();
}

void ReferenceHeModel::saveModelImpl(std::ostream& out) const
{
  // Layout: encrypted flag, permutation, weight count, then each weight tensor; loadModelImpl
  // reads the same order.
  BinIoUtils::writeBool(out, encrypted);
  BinIoUtils::writeInt32Vector(out, perm);
  BinIoUtils::writeSizeT(out, weights.size());
  for (const auto& w : weights)
    w->save(out);
}

void ReferenceHeModel::loadModelImpl(std::istream& in)
{
  const bool enc = BinIoUtils::readBool(in);
  std::vector<int> p = BinIoUtils::readInt32Vector(in, NUM_DIMS);
  // A model in circuit mode keeps its weights in the circuit's cache: no
  // permutation and no weights of its own.
  const bool circuit = getIsCircuitOptimization();
  // In circuit mode the permutation must be empty and the count zero; otherwise the permutation
  // must be one of the two modes and the count exactly four.
  if (circuit ? !p.empty()
              : p != permutationOf(BATCH_FIRST) && p != permutationOf(BATCH_LAST))
    throw std::runtime_error("ReferenceModel: unknown dimension permutation");
  const size_t n = BinIoUtils::readSizeTChecked(in, 4);
  if (n != (circuit ? 0u : 4u))
    throw std::runtime_error(
      "ReferenceModel: expecting four weight tensors, none in circuit mode");
  std::vector<std::shared_ptr<TileTensor>> ws;
  for (size_t i = 0; i < n; ++i) {
    std::shared_ptr<TileTensor> w;
    // The saved flag picks the tensor type each weight is loaded into.
    if (enc)
      w = std::make_shared<CTileTensor>(getHeContext());
    else
      w = std::make_shared<PTileTensor>(getHeContext());
    w->load(in);
    ws.push_back(w);
  }
  // Members change only after every part has been read, so a failed load keeps the previous state.
  encrypted = enc;
  perm = p;
  weights = ws;
}

void ReferenceHeModel::resetModelImpl()
{
  encrypted = false;
  perm.clear();
  weights.clear();
}

} // namespace tilecrypt
