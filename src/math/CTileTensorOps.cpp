/*
 * Implements the element-wise, per-tile, chain-index and bootstrapping operations of CTileTensor.
 * Every binary operation goes through binaryOperation. It maps each result tile to one tile of
 * each operand with a TensorProjector and applies a CTile method or function to it in one
 * TileLoop. Per-tile operations run through forAllTiles with the parallel rule of
 * shouldParallelize. Multiplications first call handleAutomaticBs, which bootstraps a tensor
 * sitting at the context's minimum chain index for bootstrapping when automatic bootstrapping is
 * on. The get forms copy the tensor and run the in-place form on the copy.
 */
#include <algorithm>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/BitwiseEvaluator.h"
#include "hebase/mockup/TimerSectionGuard.h"
#include "hebase/utils/Assert.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/PTileTensor.h"
#include "math/TTConvolution.h"
#include "math/TTEncoder.h"
#include "math/TensorProjector.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/impl/TTDiagUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

/// Whether a tile tensor holds content. CTileTensor and PTileTensor answer
/// from their packed flag; any other kind counts as packed unless sleeping.
bool isEncoded(const TileTensor& t)
{
  // A tensor in a lazy mode counts as encoded even while sleeping. Otherwise it counts as encoded
  // when asking for its current device does not throw runtime_error.
  if (t.getLazyMode() != NONE)
    return true;
  try {
    t.getCurrentDevice();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

template <typename F>
void forAllTiles(TileArray<CTile>& tiles, bool parallel, F&& f)
{
  // Runs f on each tile of the array given, with parallel chosen by the caller.
  TileLoop::run(tiles.size(), parallel, [&](int i) { f(tiles[i]); });
}

} // namespace

// ---------------------------------------------------------------------------
// Binary operations

bool CTileTensor::shouldParallelize() const
{
  // GPU tiles are processed serially, and a single tile gains nothing from a parallel region.
  if (getCurrentDevice().first == DEVICE_GPU)
    return false;
  return tiles.size() > 1;
}

void CTileTensor::validateActionValidity(const TileTensor& other,
                                         ActionType action) const
{
  validatePacked();
  // other must only be encoded, so a sleeping lazy tensor passes here and is read tile by tile in
  // binaryOperation.
  if (!isEncoded(other))
    throw std::invalid_argument("Other has not been encoded yet");
  if (!shape.isCompatible(other.getShape(), action))
    shape.reportError("Attempting action with an incompatible shape: " +
                        other.getShape().toString(VERBOSITY_REGULAR),
                      -1);
}

void CTileTensor::binaryOperation(const TileTensor& other,
                                  ActionType action,
                                  TileMethod method,
                                  const TileFunction& function)
{
  TimerSectionGuard guard("CTileTensor::binaryOperation");
  // Exactly one operator must be given; both or neither is refused before any check on the
  // operands.
  if (method != nullptr && function)
    throw std::invalid_argument(
      "Internal error: Both method pointer and function pointer were "
      "supplied.");
  if (method == nullptr && !function)
    throw std::invalid_argument(
      "Internal error: No operator supplied. Either the method pointer or "
      "function pointer must be supplied.");
  validateActionValidity(other, action);

  const std::vector<int> thisSizes = shape.getExternalSizes();
  const std::vector<int> otherSizes = other.getShape().getExternalSizes();
  // The result shape starts from this tensor's shape, adjusted to other's for the action. The
  // projector is built from the external sizes of the result and of both operands.
  TTShape resShape(shape);
  resShape.applyCompatibilityAdjustments(other.getShape(), action);
  const std::vector<int> resSizes = resShape.getExternalSizes();
  // Built before anything changes: it refuses a broadcast that does not fit.
  const TensorProjector projector(resSizes, thisSizes, otherSizes);

  // When the result keeps this tensor's extents, each tile is updated where it lies. Otherwise
  // result tile i starts as a copy of tile a of this tensor in a new array.
  const bool inPlace = resSizes == thisSizes;
  // other's tiles are read through getTileByFlatIndexLazy when it sleeps or the lazy-GPU flag is
  // set. Each fetched copy lives only for the step of one result tile.
  const bool lazyOther = other.isSleeping() || tilecryptInternalFlags().lazyGpu;
  const int n = resShape.getNumUsedTiles();
  TileArray<CTile> newTiles;
  if (!inPlace)
    newTiles.reset(resSizes, CTile(*he));
  // The same rule as shouldParallelize, applied to the number of result tiles rather than this
  // tensor's tiles.
  const bool parallel = getCurrentDevice().first != DEVICE_GPU && n > 1;

  TileLoop::run(n, parallel, [&](int i) {
    int a = 0;
    int b = 0;
    // For result tile i, a is the flat index of the matching tile of this tensor and b the flat
    // index of the matching tile of other.
    projector.project(i, a, b);
    CTile* target = nullptr;
    if (inPlace) {
      target = &tiles[a];
    } else {
      newTiles[i] = tiles[a];
      target = &newTiles[i];
    }
    std::unique_ptr<Tile> lazyTile;
    const Tile* otherTile = nullptr;
    if (lazyOther) {
      lazyTile = other.getTileByFlatIndexLazy(b, {});
      otherTile = lazyTile.get();
    } else {
      otherTile = &other.getTileByFlatIndex(b);
    }
    if (method != nullptr)
      (target->*method)(*otherTile);
    else
      function(*target, *otherTile);
  });

  // The new tiles and the result shape are installed only after every tile was combined.
  if (!inPlace)
    tiles.swap(newTiles);
  shape = resShape;
}

void CTileTensor::add(const CTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::add");
  // addTile is also used by addPlain and subTileTensor: it takes any Tile, so one CTile method
  // serves both ciphertext and plain operands.
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTile, nullptr);
}

void CTileTensor::addRaw(const CTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::addRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTileRaw, nullptr);
}

void CTileTensor::sub(const CTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::sub");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, nullptr);
}

void CTileTensor::subTileTensor(const TileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::sub");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, nullptr);
}

void CTileTensor::subRaw(const CTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::subRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTileRaw, nullptr);
}

void CTileTensor::addPlain(const PTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::addPlain");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTile, nullptr);
}

void CTileTensor::addPlainRaw(const PTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::addPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::addTileRaw, nullptr);
}

void CTileTensor::subPlain(const PTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::subPlain");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTile, nullptr);
}

void CTileTensor::subPlainRaw(const PTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::subPlainRaw");
  binaryOperation(other, ADDITIVE_ACTION_TYPE, &CTile::subTileRaw, nullptr);
}

void CTileTensor::multiply(const CTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::multiply");
  // The operands are checked before the automatic bootstrap, so an incompatible operand is refused
  // before any bootstrap is spent. other is const, so a bootstrap it needs is done on a copy,
  // which bs keeps alive through the call.
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  std::shared_ptr<CTileTensor> bs = handleAutomaticBs(other);
  binaryOperation(bs ? *bs : other, MULTIPLICATIVE_ACTION_TYPE,
                  &CTile::multiplyTile, nullptr);
}

void CTileTensor::multiplyRaw(const CTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::multiplyRaw");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  std::shared_ptr<CTileTensor> bs = handleAutomaticBs(other);
  binaryOperation(bs ? *bs : other, MULTIPLICATIVE_ACTION_TYPE,
                  &CTile::multiplyTileRaw, nullptr);
}

void CTileTensor::multiplyPlain(const PTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::multiplyPlain");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  // Only this tensor is checked for a bootstrap.
  handleAutomaticBs();
  binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTile,
                  nullptr);
}

void CTileTensor::multiplyPlainRaw(const PTileTensor& other)
{
  TimerSectionGuard guard("CTileTensor::multiplyPlainRaw");
  validateActionValidity(other, MULTIPLICATIVE_ACTION_TYPE);
  handleAutomaticBs();
  binaryOperation(other, MULTIPLICATIVE_ACTION_TYPE, &CTile::multiplyTileRaw,
                  nullptr);
}

// The to-forms swap roles: target is the left operand and is updated in place; e.g. a.subFrom(b)
// leaves b - a in b.
void CTileTensor::addTo(CTileTensor& target) const { target.add(*this); }
void CTileTensor::addToRaw(CTileTensor& target) const { target.addRaw(*this); }
void CTileTensor::subFrom(CTileTensor& target) const { target.sub(*this); }
void CTileTensor::subFromRaw(CTileTensor& target) const
{
  target.subRaw(*this);
}
void CTileTensor::multiplyTo(CTileTensor& target) const
{
  target.multiply(*this);
}
void CTileTensor::multiplyToRaw(CTileTensor& target) const
{
  target.multiplyRaw(*this);
}

// Each get form copies this tensor and runs the named in-place operation on the copy, so this
// tensor is unchanged even when the operation throws.
#define TILECRYPT_GET_FORM(name, inPlace, ArgType)                             \
  CTileTensor CTileTensor::name(const ArgType& other) const                    \
  {                                                                            \
    CTileTensor res(*this);                                                    \
    res.inPlace(other);                                                        \
    return res;                                                                \
  }

// The last instance gives getSetChainIndex(const CTileTensor&), which moves the copy to other's
// chain index.
TILECRYPT_GET_FORM(getAdd, add, CTileTensor)
TILECRYPT_GET_FORM(getAddRaw, addRaw, CTileTensor)
TILECRYPT_GET_FORM(getSub, sub, CTileTensor)
TILECRYPT_GET_FORM(getSubTileTensor, subTileTensor, TileTensor)
TILECRYPT_GET_FORM(getSubRaw, subRaw, CTileTensor)
TILECRYPT_GET_FORM(getMultiply, multiply, CTileTensor)
TILECRYPT_GET_FORM(getMultiplyRaw, multiplyRaw, CTileTensor)
TILECRYPT_GET_FORM(getAddPlain, addPlain, PTileTensor)
TILECRYPT_GET_FORM(getAddPlainRaw, addPlainRaw, PTileTensor)
TILECRYPT_GET_FORM(getSubPlain, subPlain, PTileTensor)
TILECRYPT_GET_FORM(getSubPlainRaw, subPlainRaw, PTileTensor)
TILECRYPT_GET_FORM(getMultiplyPlain, multiplyPlain, PTileTensor)
TILECRYPT_GET_FORM(getMultiplyPlainRaw, multiplyPlainRaw, PTileTensor)
TILECRYPT_GET_FORM(getSetChainIndex, setChainIndex, CTileTensor)

#undef TILECRYPT_GET_FORM

// ---------------------------------------------------------------------------
// Operations on every tile

#define TILECRYPT_TILE_OP(name, section, call)                                 \
  void CTileTensor::name()                                                     \
  {                                                                            \
    TimerSectionGuard guard(section);                                          \
    validatePacked();                                                          \
    forAllTiles(tiles, shouldParallelize(), [&](CTile& t) { call; });          \
  }

TILECRYPT_TILE_OP(negate, "CTileTensor::negate", t.negate())
TILECRYPT_TILE_OP(conjugate, "CTileTensor::conjugate", t.conjugate())
TILECRYPT_TILE_OP(relinearize, "CTileTensor::relinearize", t.relinearize())
TILECRYPT_TILE_OP(rescale, "CTileTensor::rescale", t.rescale())
TILECRYPT_TILE_OP(relinearizeAndRescale,
                  "CTileTensor::relinearizeAndRescale",
                  t.relinearize();
                  t.rescale())
TILECRYPT_TILE_OP(multiplyImaginaryUnit,
                  "CTileTensor::multiplyImaginaryUnit",
                  t.multiplyImaginaryUnit())
TILECRYPT_TILE_OP(reduceChainIndex,
                  "CTileTensor::reduceChainIndex",
                  t.reduceChainIndex())

#undef TILECRYPT_TILE_OP

void CTileTensor::refuseComplexPackedProduct(
  const std::string& operationName) const
{
  // A non-negative index means that some dimension is complex packed, and then the operation is
  // refused.
  if (shape.getComplexPackedDim() >= 0)
    shape.reportError("Operation " + operationName +
                        " is not applicable to a tile tensor with a complex "
                        "packed dimension",
                      -1);
}

void CTileTensor::square()
{
  TimerSectionGuard guard("CTileTensor::square");
  validatePacked();
  // The refusal comes before the automatic bootstrap, so a refused square spends no bootstrap.
  refuseComplexPackedProduct("square");
  handleAutomaticBs();
  forAllTiles(tiles, shouldParallelize(), [](CTile& t) { t.square(); });
}

void CTileTensor::squareRaw()
{
  TimerSectionGuard guard("CTileTensor::squareRaw");
  validatePacked();
  refuseComplexPackedProduct("squareRaw");
  handleAutomaticBs();
  forAllTiles(tiles, shouldParallelize(), [](CTile& t) { t.squareRaw(); });
}

void CTileTensor::multiplyScalar(int v)
{
  TimerSectionGuard guard("CTileTensor::multiplyScalar(int)");
  validatePacked();
  // The integer scalar goes straight to each tile: there is no automatic bootstrap and no mask,
  // and the shape's unknown flags are left as they are.
  forAllTiles(tiles, shouldParallelize(),
              [v](CTile& t) { t.multiplyScalar(v); });
}

void CTileTensor::multiplyScalarRaw(double v)
{
  TimerSectionGuard guard("CTileTensor::multiplyScalarRaw");
  validatePacked();
  forAllTiles(tiles, shouldParallelize(),
              [v](CTile& t) { t.multiplyScalarRaw(v); });
}

void CTileTensor::multiplyScalar(double v)
{
  TimerSectionGuard guard("CTileTensor::multiplyScalar(double)");
  validatePacked();
  handleAutomaticBs();
  if (!shape.containsUnknownUnusedSlots()) {
    // The unused slots hold zeros: v in every slot does what the mask does,
    // encoded once for all tiles, without a transform of a tile of values.
    PTile p(*he);
    // The chain index is read after the possible bootstrap, so the plain scalar matches the tiles'
    // current chain index.
    Encoder(*he).encode(p, v, getChainIndex());
    forAllTiles(tiles, shouldParallelize(),
                [&p](CTile& t) { t.multiplyPlain(p); });
    return;
  }
  // Otherwise the mask also zeroes the unused slots marked unknown. The mask is built at the chain
  // index reached after the bootstrap.
  multiplyPlain(getPlainScalarMask(v));
}

void CTileTensor::addScalar(double v, bool keepUnknownsClear)
{
  TimerSectionGuard guard("CTileTensor::addScalar");
  validatePacked();
  if (keepUnknownsClear) {
    addPlain(getPlainScalarMask(v));
    return;
  }
  // Adding v to every slot also writes v into the unused slots, so all of them are flagged
  // unknown. The new shape is assigned only after the tile loop.
  TTShape newShape(shape);
  newShape.setAllUnusedSlotsUnknown();
  forAllTiles(tiles, shouldParallelize(), [v](CTile& t) { t.addScalar(v); });
  shape = newShape;
}

void CTileTensor::clearUnknowns()
{
  TimerSectionGuard guard("CTileTensor::clearUnknowns");
  validatePacked();
  // Multiplying by 1 through the mask zeroes the unused slots at the cost of a chain index;
  // without unknown slots nothing is done.
  if (shape.containsUnknownUnusedSlots())
    multiplyScalar(1.0);
}

PTileTensor CTileTensor::getPlainScalarMask(double v) const
{
  TimerSectionGuard guard("CTileTensor::getPlainScalarMask");
  validatePacked();
  TTShape maskShape(shape);
  // The mask shape has no unknown flags, so its unused slots encode as 0 while every used position
  // gets v.
  maskShape.clearUnknowns();
  DoubleTensor vals;
  vals.init(maskShape.getOriginalSizes(false), v);
  PTileTensor res(*he);
  TTEncoder(*he, NONE).encode(res, maskShape, vals, getChainIndex());
  return res;
}

CTileTensor CTileTensor::duplicateAndMaskTile(const CTile& tile) const
{
  TimerSectionGuard guard("CTileTensor::duplicateAndMaskTile");
  validatePacked();
  // Every dimension is turned duplicated, so one tile spans the whole tile shape. The plain mask
  // then keeps the tile's value in the used slots and zeroes the rest.
  const PTileTensor mask = getPlainScalarMask(1.0);
  std::vector<int> all(shape.getNumDims());
  for (int d = 0; d < shape.getNumDims(); ++d)
    all[d] = d;
  const TTShape dupShape =
    shape.getIncompleteTileSizesAndInterleaved().getWithDuplicatedDims(all);
  always_assert(dupShape.getNumUsedTiles() == 1);
  CTileTensor one(*he, dupShape);
  one.tiles[0] = tile;
  // The tile was placed directly, so the tensor is marked packed by hand before the product.
  one.isPacked = true;
  return mask.getMultiply(one);
}

// ---------------------------------------------------------------------------
// Chain indexes and bootstrapping

void CTileTensor::setChainIndex(int chainIndex)
{
  TimerSectionGuard guard("CTileTensor::setChainIndex");
  // In a lazy mode the chain index is recorded as the lazy one that getChainIndex reports. An
  // unpacked tensor stops there, with no tiles to change.
  if (lazyMode != NONE) {
    setLazyChainIndex(chainIndex);
    if (!isPacked)
      return;
  }
  validatePacked();
  forAllTiles(tiles, shouldParallelize(),
              [chainIndex](CTile& t) { t.setChainIndex(chainIndex); });
}

void CTileTensor::setChainIndex(const CTileTensor& other)
{
  setChainIndex(other.getChainIndex());
}

void CTileTensor::alignChainIndexes()
{
  validatePacked();
  // Finds the lowest and highest chain index of the tiles. If all are equal, nothing is done;
  // otherwise every tile is set to the lowest, e.g. tiles at 5, 3 and 4 all end at 3.
  int lowest = tiles[0].getChainIndex();
  int highest = lowest;
  for (int i = 1; i < tiles.size(); ++i) {
    lowest = std::min(lowest, tiles[i].getChainIndex());
    highest = std::max(highest, tiles[i].getChainIndex());
  }
  if (lowest == highest)
    return;
  forAllTiles(tiles, shouldParallelize(),
              [lowest](CTile& t) { t.setChainIndex(lowest); });
}

void CTileTensor::adjustChainIndex(int chainIndex)
{
  validatePacked();
  // To go up, the tensor is first re-encrypted at the top chain index and then lowered; e.g. from
  // 2 to 5 it goes to the top and then down to 5.
  if (getChainIndex() < chainIndex)
    fakeBootstrap();
  setChainIndex(chainIndex);
}

void CTileTensor::reEncrypt()
{
  TimerSectionGuard guard("CTileTensor::reEncrypt");
  validatePacked();
  const Encoder enc(*he);
  forAllTiles(tiles, shouldParallelize(), [&enc](CTile& t) {
    // Each tile is decrypted to doubles and encrypted again in its place, with -1 as the chain
    // index argument.
    const std::vector<double> vals = enc.decryptDecodeDouble(t);
    enc.encodeEncrypt(t, vals, -1);
  });
}

void CTileTensor::fakeBootstrap() { reEncrypt(); }

void CTileTensor::bootstrap()
{
  TimerSectionGuard guard("CTileTensor::bootstrap");
  validatePacked();
  // When the context bootstraps two ciphertexts at once, tiles are paired 0 with 1, 2 with 3 and
  // so on, and a last tile of an odd count is bootstrapped alone. E.g. 5 tiles give 3 steps, the
  // last on tile 4 only.
  if (he->getTraits().getSupportsBootstrapTwoCiphertexts()) {
    const BootstrapEvaluator& bs = he->getBootstrapEvaluator();
    const int n = tiles.size();
    TileLoop::run((n + 1) / 2, shouldParallelize(), [&](int k) {
      if (2 * k + 1 < n)
        bs.bootstrapReal(tiles[2 * k], tiles[2 * k + 1]);
      else
        tiles[2 * k].bootstrap();
    });
    return;
  }
  forAllTiles(tiles, shouldParallelize(), [](CTile& t) { t.bootstrap(); });
}

bool CTileTensor::shouldBootstrap() const
{
  // Without automatic bootstrapping the answer is always false. Above the minimum chain index for
  // bootstrapping it is false; exactly at it, true.
  if (!he->getAutomaticBootstrapping())
    return false;
  const int c = getChainIndex();
  const int m = he->getMinChainIndexForBootstrapping();
  if (c > m)
    return false;
  if (c == m)
    return true;
  always_assert(getChainIndex() == he->getMinChainIndexForBootstrapping());
  return false;
}

void CTileTensor::handleAutomaticBs()
{
  if (shouldBootstrap())
    bootstrap();
}

std::shared_ptr<CTileTensor> CTileTensor::handleAutomaticBs(
  const CTileTensor& other)
{
  // This tensor may be bootstrapped in place, but other is const, so its bootstrap goes to a
  // shared copy. The caller must use that copy in place of other when it is not null.
  handleAutomaticBs();
  if (!other.shouldBootstrap())
    return nullptr;
  std::shared_ptr<CTileTensor> res = std::make_shared<CTileTensor>(other);
  res->bootstrap();
  return res;
}

// ---------------------------------------------------------------------------
// Get forms of the operations on every tile

#define TILECRYPT_GET_FORM0(name, call)                                        \
  CTileTensor CTileTensor::name() const                                        \
  {                                                                            \
    CTileTensor res(*this);                                                    \
    res.call;                                                                  \
    return res;                                                                \
  }

TILECRYPT_GET_FORM0(getSquare, square())
TILECRYPT_GET_FORM0(getSquareRaw, squareRaw())
TILECRYPT_GET_FORM0(getRelinearize, relinearize())
TILECRYPT_GET_FORM0(getRescale, rescale())
TILECRYPT_GET_FORM0(getMultiplyImaginaryUnit, multiplyImaginaryUnit())
TILECRYPT_GET_FORM0(getConjugate, conjugate())
TILECRYPT_GET_FORM0(getReduceChainIndex, reduceChainIndex())
TILECRYPT_GET_FORM0(getClearUnknowns, clearUnknowns())

#undef TILECRYPT_GET_FORM0

CTileTensor CTileTensor::getSetChainIndex(int chainIndex) const
{
  CTileTensor res(*this);
  res.setChainIndex(chainIndex);
  return res;
}

CTileTensor CTileTensor::getAddScalar(double v) const
{
  CTileTensor res(*this);
  // keepUnknownsClear is false, so the copy's unused slots end flagged unknown.
  res.addScalar(v, false);
  return res;
}

CTileTensor CTileTensor::getMultiplyScalar(double v) const
{
  CTileTensor res(*this);
  res.multiplyScalar(v);
  return res;
}

// ---------------------------------------------------------------------------
// Other operations

void CTileTensor::applyBitwiseMethod(
  const CTileTensor& other,
  const BitwiseEvaluator& evaluator,
  CTile (BitwiseEvaluator::*method)(const CTile&, const CTile&) const,
  ActionType action)
{
  TimerSectionGuard guard("CTileTensor::applyBitwiseMethod");
  // The evaluator is copied and captured by value in the function. other's tiles must be CTiles,
  // since dynamic_cast to a reference throws std::bad_cast otherwise. The method's result replaces
  // the target tile.
  const BitwiseEvaluator eval(evaluator);
  binaryOperation(other, action, nullptr,
                  [eval, method](CTile& target, const Tile& o) {
                    const CTile& c = dynamic_cast<const CTile&>(o);
                    target = (eval.*method)(target, c);
                  });
}

void CTileTensor::setDimInterleaved(int dim, bool interleaved)
{
  // The diagonal check comes first, so on a diagonalized shape dimensions 0 and 1 cannot become
  // interleaved whatever their sizes.
  if (dim <= 1 && shape.isDiagonalized() && interleaved)
    shape.reportError("Setting interleaved is not supported for first and "
                      "second dimensions of a diagonalized shapes",
                      -1);
  shape.validateDimExists(dim);
  // Only the interpretation changes, so no element may move: a tile size of
  // 1, or a single element in a single tile.
  const TTDim& d = shape.getDim(dim);
  // Only the interleaved flag changes: the tiles and the other sizes of the dimension are left
  // untouched.
  if (d.getTileSize() != 1 &&
      !(d.getOriginalSize() == 1 && d.getExternalSize() == 1))
    throw std::runtime_error("setDimInterleaved - dim tile size must be 1.");
  shape.getDim(dim).setInterleaved(interleaved, 1);
}

CTileTensor CTileTensor::getMatrixMultiplication(const TileTensor& other,
                                                 int sumDim) const
{
  // A diagonalized other goes through the TTDiagUtils matrix-vector product, which accepts only
  // sumDim 0. Otherwise other is the left operand of getMultiplyAndSum over sumDim, with this
  // tensor as its argument.
  if (other.getShape().isDiagonalized()) {
    if (sumDim != 0)
      other.getShape().reportError(
        "'other' has diagonalized shape: sumDim must be 0. Instead found " +
          std::to_string(sumDim),
        -1);
    TTDiagUtils diag(other.getShape());
    CTileTensor res(*he);
    diag.computeMatrixVectorMultiplication(res, other, *this);
    return res;
  }
  return other.getMultiplyAndSum(*this, sumDim);
}

CTileTensor CTileTensor::getConvolution(const CTileTensor& filters,
                                        const CTileTensor* biases,
                                        int strideRows,
                                        int strideCols) const
{
  // Diagonal shapes are refused; otherwise the work goes to TTConvolution with this tensor as the
  // input and the strides passed on unchanged.
  if (shape.isDiagonalized())
    shape.reportError(
      "This convolution method currently doesn't work with a diagonal shape",
      -1);
  return TTConvolution::getConvolution(*this, filters, biases, strideRows,
                                       strideCols);
}

} // namespace tilecrypt
