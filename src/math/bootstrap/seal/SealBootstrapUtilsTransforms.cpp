// The linear transforms of bootstrapping: their set-up (matrices and FFT
// layers, computed or loaded from verified files), the rotation tree and the
// diagonal products.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/mockup/DebugCiphertext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/bootstrap/seal/BootstrapFileStore.h"
#include "math/bootstrap/seal/BootstrapMatrices.h"
#include "math/bootstrap/seal/FFTUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

using Cplx = std::complex<double>;

// Reads a string in place (std::istringstream would copy it).
class StringReadBuf : public std::streambuf
{
public:
  // The get area points into s without copying, so s must outlive every stream reading through
  // this buffer. The const_cast serves setg only, and the stream only reads.
  explicit StringReadBuf(const std::string& s)
  {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// The digest input of a file: everything its content depends on.
std::string describe(const SealBootstrapUtils& u,
                     const std::string& transform,
                     int chainIndex,
                     double factor)
{
  const HeContext& he = u.getHeContext();
  const BootstrapConfig& c = u.getConfig();
  std::ostringstream d;
  // Seventeen significant digits print each double closely enough to read it back. The factor is
  // written in hexfloat, so factors that differ in any bit give different descriptions.
  d << std::setprecision(17) << "tilecrypt bootstrap transform v2\n"
    << "context " << he.getLibraryName() << "_" << he.getSchemeName() << "\n"
    << "signature " << he.getSignature() << "\n"
    << "ring " << u.getRingDegree() << " slots " << u.getNumSlots() << "\n";
  // Mockup contexts skip the modulus primes and per-index scales in their description.
  if (!he.getTraits().getIsMockup()) {
    d << "chain";
    const std::shared_ptr<std::vector<uint64_t>> chain = he.getModulusChain();
    for (uint64_t q : *chain)
      d << " " << q;
    d << "\nscales";
    for (int i = 0; i <= he.getTopChainIndex(); ++i)
      d << " " << he.getAccurateScale(i);
    d << "\n";
  }
  d << "default scale " << he.getDefaultScale() << "\n"
    << "transform " << transform << " chain index " << chainIndex << " factor "
    << std::hexfloat << factor << std::defaultfloat << "\n"
    << "complex " << c.supportComplexData << " coef2slot fft " << c.coef2slotViaFFT
    << " slot2coef fft " << c.slot2coefViaFFT << " factors in transforms "
    << c.useEncodingFactors << " factors in reduction " << c.reservedFlag << "\n";
  return d.str();
}

// The body is a 32-bit count followed by each plaintext in its saved form; parseMatrix reads the
// same layout.
std::string matrixBody(const std::vector<PTile>& m)
{
  std::ostringstream out(std::ios::binary);
  BinIoUtils::writeInt32(out, static_cast<int32_t>(m.size()));
  for (const PTile& p : m)
    p.getImpl().save(out);
  return out.str();
}

// Reverses matrixBody, requiring exactly n plaintexts and nothing after them. The stream throws on
// a short read, so a truncated body also fails.
std::shared_ptr<std::vector<PTile>> parseMatrix(const HeContext& he,
                                                const std::string& body,
                                                int n)
{
  StringReadBuf buf(body);
  std::istream in(&buf);
  in.exceptions(std::ios::failbit | std::ios::badbit);
  if (BinIoUtils::readInt32(in) != n)
    throw std::runtime_error("Input stream is corrupt: wrong diagonal count");
  auto res = std::make_shared<std::vector<PTile>>();
  res->reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    PTile p(he);
    p.getImpl().load(in);
    res->push_back(std::move(p));
  }
  if (in.peek() != std::char_traits<char>::eof())
    throw std::runtime_error("Input stream is corrupt: trailing bytes");
  return res;
}

// Total memory in bytes as pages times page size, or -1 when sysconf gives no usable answer.
long long physicalMemory()
{
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  return pages > 0 && page > 0 ? static_cast<long long>(pages) * page : -1;
}

} // namespace

// Minus a thousand times the natural log of factor, truncated: factor 0.5 gives 693 and factor 1
// gives 0. Factors closer than about 0.1% can share this part, so file names alone do not tell
// such factors apart.
int SealBootstrapUtils::factorPart(double factor)
{
  return static_cast<int>(-1000.0 * std::log(factor));
}

// ---------------------------------------------------------------------------
// Set-up

void SealBootstrapUtils::prepareTransforms()
{
  // prepared makes the set-up run once. The memory check runs before any matrix is built. fftUtils
  // must exist before setEncodingMatrices, whose FFT paths dereference it.
  if (prepared)
    return;
  TimerSection section("prepareTransforms");
  checkMatrixMemory();
  createRotationDependencyMap();
  if (config.coef2slotViaFFT || config.slot2coefViaFFT)
    fftUtils = std::make_shared<FFTUtils>(*this);
  setEncodingMatrices();
  prepared = true;
}

void SealBootstrapUtils::checkMatrixMemory() const
{
  // The matrix path is taken for complex data or when either transform is not an FFT; mockup
  // contexts are not checked.
  const bool matrixPath =
    config.supportComplexData || !config.coef2slotViaFFT || !config.slot2coefViaFFT;
  if (!matrixPath || he.getTraits().getIsMockup())
    return;
  // n diagonals (three sets for complex data) and n rotations at the
  // encoding chain index, each polynomial N words per prime.
  const long long perPoly = static_cast<long long>(ringDegree) * 8 * (encodingChainIndex + 1);
  const long long sets = config.supportComplexData ? 3 : 2;
  const long long need = static_cast<long long>(numSlots) * perPoly * (sets + 2);
  const long long have = physicalMemory();
  if (have > 0 && need > have)
    throw std::runtime_error(
      "The matrix path of bootstrapping needs about " + std::to_string(need >> 20) +
      " MiB for " + std::to_string(numSlots) + " slots, more than the " +
      std::to_string(have >> 20) +
      " MiB of this machine; use the FFT transforms (real data) or fewer slots");
}

// Encodes one plaintext per matrix row, holding the first cols entries, each times factor, with
// zeros beyond. res is filled beforehand, so rows run in parallel and each writes its own element.
// A scale other than -1 replaces the encoder's default scale.
std::shared_ptr<std::vector<PTile>>
SealBootstrapUtils::getEncodedVectorsFromFunctionalMatrix(const FunctionalMatrix& m,
                                                          int chainIndex,
                                                          double factor,
                                                          double scale) const
{
  TimerSection section("getEncodedVectorsFromFunctionalMatrix");
  Encoder enc(he);
  if (scale != -1)
    enc.setDefaultScale(scale);
  const int rows = m.endRow - m.startRow + 1;
  int cols = m.endCol - m.startCol + 1;
  if (cols > numSlots) {
    std::cout << "WARNING: Functional matrix is wider than number of slots. "
                 "Ignoring finals matrix row entries.";
    cols = numSlots;
  }
  auto res = std::make_shared<std::vector<PTile>>(static_cast<size_t>(rows), PTile(he));
  TileLoop::run(rows, true, [&](int i) {
    std::vector<Cplx> v(static_cast<size_t>(numSlots));
    for (int j = 0; j < cols; ++j) {
      Cplx e = m.get(i, j);
      v[static_cast<size_t>(j)] = factor != 1.0 ? e * factor : e;
    }
    enc.encode((*res)[static_cast<size_t>(i)], v, chainIndex);
  });
  return res;
}

void SealBootstrapUtils::setEncodingMatrices()
{
  if (config.verbose > 0)
    std::cout << "setEncodingMatrices" << std::endl;
  // Real data takes the reals path. For complex data, an existing encodingMatrix means this set-up
  // has already run.
  if (!config.supportComplexData) {
    setEncodingRealsMatrices();
    return;
  }
  if (encodingMatrix)
    return;
  TimerSection section("setEncodingMatrices");
  const int n = numSlots;
  EncodingMatrix enc(*this);
  enc.crop(0, 0, n - 1, n - 1);
  enc.diagonalMode = true;
  // The encoding diagonals get the plaintext scale for a product that takes the encoding chain
  // index down by 2, starting from the scale at chain index 0.
  const double encodingScale = getRequiredScaleOfMultipliedPTile(
    he.getAccurateScale(0), encodingChainIndex, encodingChainIndex - 2);
  // The decoding matrix has 2n columns, and its two n-by-n halves multiply the two inputs a and b
  // of slot2coef.
  DecodingMatrix first(*this), second(*this);
  first.crop(0, 0, n - 1, n - 1);
  second.crop(0, n, n - 1, 2 * n - 1);
  first.diagonalMode = second.diagonalMode = true;
  encodingMatrix =
    getEncodedVectorsFromFunctionalMatrix(enc, encodingChainIndex, encFactor, encodingScale);
  decodingMatrixFirstHalf =
    getEncodedVectorsFromFunctionalMatrix(first, decodingChainIndex, decFactor, -1);
  decodingMatrixSecondHalf =
    getEncodedVectorsFromFunctionalMatrix(second, decodingChainIndex, decFactor, -1);
}

// Example: prefix "ENC_CI", chain index 12 and factor 0.5 give "ENC_CI12_F693.bin".
std::string SealBootstrapUtils::transformFileName(const std::string& prefix,
                                                  int chainIndex,
                                                  double factor)
{
  return prefix + std::to_string(chainIndex) + "_F" + std::to_string(factorPart(factor)) +
         ".bin";
}

// Returns false when loading is off, the store has nothing for name and description, or the body
// fails to parse or has trailing bytes. layers is cleared in that case, so the caller computes
// from scratch. fftUtils must exist.
bool SealBootstrapUtils::loadLayers(std::vector<FFTLayer>& layers,
                                    const std::string& name,
                                    const std::string& description) const
{
  if (!config.loadEncMatrices)
    return false;
  std::optional<std::string> body = BootstrapFileStore(he.getSignature()).load(name, description);
  if (!body)
    return false;
  try {
    StringReadBuf buf(*body);
    std::istream in(&buf);
    in.exceptions(std::ios::failbit | std::ios::badbit);
    fftUtils->readEncodedLayers(layers, in);
    if (in.peek() != std::char_traits<char>::eof())
      throw std::runtime_error("trailing bytes");
    fftUtils->createRotationDependencyMaps(layers);
  } catch (const std::exception&) {
    layers.clear();
    return false;
  }
  if (config.verbose > 0)
    std::cout << "loaded encoding FFT layers from " << name << std::endl;
  return true;
}

void SealBootstrapUtils::storeLayers(const std::vector<FFTLayer>& layers,
                                     const std::string& name,
                                     const std::string& description) const
{
  // Storing is skipped unless config.storeEncMatrices is set; the body is the layers as
  // writeEncodedLayers writes them.
  if (!config.storeEncMatrices)
    return;
  std::ostringstream out(std::ios::binary);
  fftUtils->writeEncodedLayers(layers, out);
  BootstrapFileStore(he.getSignature()).store(name, description, out.str());
  if (config.verbose > 0)
    std::cout << "encoding FFT layers stored in " << name << std::endl;
}

std::shared_ptr<std::vector<PTile>>
SealBootstrapUtils::loadOrComputeMatrix(const FunctionalMatrix& m,
                                        const std::string& name,
                                        const std::string& transform,
                                        int chainIndex,
                                        double factor,
                                        double scale) const
{
  // The description, not only the name, goes to the store both when loading and when storing.
  const std::string description = describe(*this, transform, chainIndex, factor);
  BootstrapFileStore files(he.getSignature());
  if (config.loadEncMatrices) {
    std::optional<std::string> body = files.load(name, description);
    if (body) {
      // A failing parse falls through to computing, and storing then replaces the file.
      try {
        auto res = parseMatrix(he, *body, numSlots);
        if (config.verbose > 0)
          std::cout << "loading matrix from " << name << std::endl;
        return res;
      } catch (const std::exception&) {
        // A file that does not parse is computed again (and replaced).
      }
    }
  }
  std::cout << "computing " << transform << " matrix" << std::endl;
  auto res = getEncodedVectorsFromFunctionalMatrix(m, chainIndex, factor, scale);
  if (config.storeEncMatrices) {
    files.store(name, description, matrixBody(*res));
    std::cout << transform << " matrix stored" << std::endl;
  }
  return res;
}

void SealBootstrapUtils::setEncodingRealsMatrices()
{
  // An existing decoding result, layers or matrix, is taken as the sign that this set-up has run.
  if (config.slot2coefViaFFT ? (fftUtils && !fftUtils->slot2coefLayers.empty())
                             : static_cast<bool>(decodingRealsMatrix))
    return;
  TimerSection section("setEncodingRealsMatrices");
  const int n = numSlots;
  const int e = encodingChainIndex, d = decodingChainIndex;
  if (config.verbose > 0) {
    std::cout << "EncodingFactor=" << encFactor << std::endl;
    std::cout << "DecodingFactor=" << decFactor << std::endl;
  }
  if (config.coef2slotViaFFT) {
    const std::string name = transformFileName("ENC_FFT_CI", e, encFactor);
    const std::string description = describe(*this, "coef2slot layers", e, encFactor);
    if (!loadLayers(fftUtils->coef2slotLayers, name, description)) {
      if (config.verbose > 0)
        std::cout << "computing encoding FFT layers" << std::endl;
      fftUtils->calculateLayersCoef2Slot(fftUtils->coef2slotLayers, encFactor);
      // Three layers, one per chain index coef2slot consumes.
      fftUtils->joinLayers(fftUtils->coef2slotLayers, 3);
      fftUtils->encodeLayers(fftUtils->coef2slotLayers, e, true);
      fftUtils->createRotationDependencyMaps(fftUtils->coef2slotLayers);
      storeLayers(fftUtils->coef2slotLayers, name, description);
    }
  }
  if (config.slot2coefViaFFT) {
    // Two layer sets, plain and mirror, are each loaded or computed under their own file name;
    // slot2coefFFT later applies both.
    struct Set {
      std::vector<FFTLayer>* layers;
      const char* prefix;
      const char* transform;
      bool mirror;
    } sets[] = {{&fftUtils->slot2coefLayers, "DEC_FFT_CI", "slot2coef layers", false},
                {&fftUtils->slot2coefMirrorLayers, "DEC_FFT_CI_MIRROR",
                 "slot2coef mirror layers", true}};
    for (const Set& s : sets) {
      const std::string name = transformFileName(s.prefix, d, decFactor);
      const std::string description = describe(*this, s.transform, d, decFactor);
      if (loadLayers(*s.layers, name, description))
        continue;
      if (config.verbose > 0)
        std::cout << "computing decoding FFT " << s.transform << std::endl;
      if (s.mirror)
        fftUtils->calculateLayersSlot2CoefMirror(*s.layers, decFactor);
      else
        fftUtils->calculateLayersSlot2Coef(*s.layers, decFactor);
      fftUtils->joinLayers(*s.layers);
      fftUtils->encodeLayers(*s.layers, d, false);
      fftUtils->createRotationDependencyMaps(*s.layers);
      storeLayers(*s.layers, name, description);
    }
  }
  if (!config.coef2slotViaFFT) {
    EncodingMatrix enc(*this);
    enc.crop(0, 0, n - 1, n - 1);
    enc.diagonalMode = true;
    const double encodingScale =
      getRequiredScaleOfMultipliedPTile(he.getAccurateScale(0), e, e - 2);
    if (config.verbose > 0)
      std::cout << "EncodingScale =" << encodingScale << std::endl;
    encodingMatrix = loadOrComputeMatrix(enc, transformFileName("ENC_CI", e, encFactor),
                                         "encoding", e, encFactor, encodingScale);
  }
  if (!config.slot2coefViaFFT) {
    DecodingRealsMatrix dec(*this);
    dec.diagonalMode = true;
    // Bit reversal is set only when coef2slot runs by FFT. That variant has its own file prefix
    // and description, so the two never share a file.
    dec.bitReverse = config.coef2slotViaFFT;
    decodingRealsMatrix = loadOrComputeMatrix(
      dec, transformFileName(config.coef2slotViaFFT ? "DEC_REV_CI" : "DEC_CI", d, decFactor),
      config.coef2slotViaFFT ? "bit-reversed decoding" : "decoding", d, decFactor, -1);
  }
}

// ---------------------------------------------------------------------------
// Rotations

void SealBootstrapUtils::createRotationDependencyMap()
{
  // Breadth-first search over rotation amounts 0 to n - 1: level 0 is amount 0, and each level
  // adds a positive or negative power of two to an amount of the level before. rotationFrom[k] and
  // rotationBy[k] give the source amount and the step, and rotationLevel[k] the depth; at equal
  // level a smaller step wins. Example n = 8: level 1 reaches 1, 7, 2, 6 and 4, and level 2
  // reaches 3 as 1 + 2 and 5 as 1 + 4.
  TimerSection section("createRotationDependencyMap");
  if (!rotationFrom.empty())
    return;
  const int n = numSlots;
  rotationFrom.assign(static_cast<size_t>(n), -1);
  rotationBy.assign(static_cast<size_t>(n), -1);
  rotationLevel.assign(static_cast<size_t>(n), -1);
  rotationFrom[0] = rotationBy[0] = rotationLevel[0] = 0;
  int reached = 1;
  for (int level = 1; n >= 2 && reached < n; ++level) {
    for (int i = 0; i < n && reached < n; ++i) {
      if (rotationLevel[static_cast<size_t>(i)] != level - 1)
        continue;
      // Steps stop once every amount is reached or the step reaches n.
      for (int s = 1; std::max(reached, s) < n; s *= 2) {
        for (int sign : {1, -1}) {
          const size_t k = static_cast<size_t>(MathUtils::mod(i + sign * s, n));
          if (rotationLevel[k] == -1) {
            rotationFrom[k] = i;
            rotationBy[k] = sign * s;
            rotationLevel[k] = level;
            ++reached;
          } else if (rotationLevel[k] == level && std::abs(rotationBy[k]) > s) {
            rotationFrom[k] = i;
            rotationBy[k] = sign * s;
          }
        }
      }
    }
  }
  // rotationsByLevel lists amounts by level, so each level only rotates results of earlier ones.
  rotationsByLevel.clear();
  for (int k = 0; k < n; ++k) {
    const size_t l = static_cast<size_t>(rotationLevel[static_cast<size_t>(k)]);
    if (rotationsByLevel.size() <= l)
      rotationsByLevel.resize(l + 1);
    rotationsByLevel[l].push_back(k);
  }
}

// out[k] becomes x rotated by k for every k below numSlots, each made with one power-of-two
// rotation. Amounts of one level run in parallel because their sources come from earlier levels.
void SealBootstrapUtils::getAllRotationsOf(const CTile& x, std::vector<CTile>& out) const
{
  TimerSection section("getAllRotationsOf");
  if (config.verbose > 0)
    std::cout << "getAllRotationsOf:" << std::endl;
  if (rotationsByLevel.empty())
    throw std::runtime_error("The rotation tree of bootstrapping is not built");
  out.assign(static_cast<size_t>(numSlots), CTile(he));
  out[0] = x;
  for (size_t l = 1; l < rotationsByLevel.size(); ++l) {
    const std::vector<int>& rots = rotationsByLevel[l];
    TileLoop::run(static_cast<int>(rots.size()), true, [&](int i) {
      const size_t k = static_cast<size_t>(rots[static_cast<size_t>(i)]);
      const int from = rotationFrom[k];
      CTile t(from != 0 ? out[static_cast<size_t>(from)] : x);
      t.rotate(rotationBy[k]);
      out[k] = std::move(t);
    });
  }
  if (config.verbose > 0)
    std::cout << "done creating rotations" << std::endl;
}

// ---------------------------------------------------------------------------
// Diagonal products

CTile SealBootstrapUtils::getMulCipherWithDiagonalizedMatrix(
  const CTile& x,
  const std::vector<PTile>& diagonals) const
{
  // Sums rotation k of x times diagonal k over the m diagonals; x must be at the chain index of
  // the first diagonal.
  TimerSection section("getMulCipherWithDiagonalizedMatrix");
  const int m = static_cast<int>(diagonals.size());
  if (m == 0 || m > numSlots)
    throw std::invalid_argument("A diagonal product needs 1 to " +
                                std::to_string(numSlots) + " diagonals");
  const int ci = x.getChainIndex();
  if (ci != diagonals[0].getChainIndex()) {
    std::cout << "Expecting chain-index = " << diagonals[0].getChainIndex()
              << " and got " << ci << "." << std::endl;
    std::cout << "May need to fix default enc/decodingChainIndex indices in "
                 "setEncodingMatrices()."
              << std::endl;
    throw std::runtime_error("Unexpected chain-index");
  }
  std::vector<CTile> rotations;
  // All numSlots rotations are built even when m is smaller.
  getAllRotationsOf(x, rotations);
  // More than 32 diagonals are split into 32 parallel partial sums of m / 32 each; m = 64 gives 32
  // jobs of 2.
  const int jobs = m > 32 ? 32 : 1;
  const int jobSize = m / jobs;
  std::vector<CTile> partial(static_cast<size_t>(jobs), CTile(he));
  TileLoop::run(jobs, true, [&](int j) {
    for (int i = 0; i < jobSize; ++i) {
      const size_t k = static_cast<size_t>(j * jobSize + i);
      CTile t(rotations[k]);
      t.multiplyPlainRaw(diagonals[k]);
      if (i == 0)
        partial[static_cast<size_t>(j)] = std::move(t);
      else
        partial[static_cast<size_t>(j)].add(t);
    }
  });
  CTile result(partial[0]);
  for (int j = 1; j < jobs; ++j)
    result.add(partial[static_cast<size_t>(j)]);
  return result;
}

CTile SealBootstrapUtils::getMulCipherWithDiagonalizedDecodingMatrix(
  const CTile& x,
  const std::vector<PTile>& diagonals) const
{
  TimerSection section("getMulCipherWithDiagonalizedDecodingMatrix");
  return getMulCipherWithDiagonalizedMatrix(x, diagonals);
}

std::pair<CTile, CTile> SealBootstrapUtils::getMulCipherWithDiagonalizedEncodingMatrix(
  const CTile& x,
  const std::vector<PTile>& diagonals) const
{
  // Adding the conjugate keeps twice the real part of the product. For complex data, the product
  // times -i plus its conjugate gives twice the imaginary part as the second tile. Both tiles are
  // rescaled twice, and real data returns an empty second tile.
  TimerSection section("getMulCipherWithDiagonalizedEncodingMatrix");
  CTile c = getMulCipherWithDiagonalizedMatrix(x, diagonals);
  CTile d(c);
  d.conjugate();
  if (config.supportComplexData) {
    PTile p = getScale1Encoding(Cplx(0, -1), -1);
    p.setChainIndex(c.getChainIndex());
    CTile e(c);
    e.multiplyPlainRaw(p);
    CTile f(e);
    f.conjugate();
    c.add(d);
    e.add(f);
    c.rescaleRaw();
    c.rescaleRaw();
    e.rescaleRaw();
    e.rescaleRaw();
    return {c, e};
  }
  c.add(d);
  c.rescaleRaw();
  c.rescaleRaw();
  return {c, CTile(he)};
}

// ---------------------------------------------------------------------------
// The transforms

void SealBootstrapUtils::requirePrepared() const
{
  // Transforms called before prepareTransforms throw here.
  if (!prepared)
    throw std::runtime_error("The transforms of bootstrapping are not prepared "
                             "(prepareTransforms)");
}

std::pair<CTile, CTile> SealBootstrapUtils::coef2slot(const CTile& x) const
{
  TimerSection section("coef2slot");
  requirePrepared();
  if (config.coef2slotViaFFT)
    return coef2slotFFT(x);
  return getMulCipherWithDiagonalizedEncodingMatrix(x, *encodingMatrix);
}

CTile SealBootstrapUtils::slot2coef(CTile& a, CTile& b) const
{
  TimerSection section("slot2coef");
  requirePrepared();
  // Inputs above the decoding chain index are set down to it. Ones below it are passed on and fail
  // a chain index check further on.
  if (a.getChainIndex() > decodingChainIndex)
    a.setChainIndex(decodingChainIndex);
  if (config.supportComplexData) {
    if (b.getChainIndex() > decodingChainIndex)
      b.setChainIndex(decodingChainIndex);
    // For complex data the two half products are summed and rescaled once.
    CTile y = getMulCipherWithDiagonalizedDecodingMatrix(a, *decodingMatrixFirstHalf);
    CTile z = getMulCipherWithDiagonalizedDecodingMatrix(b, *decodingMatrixSecondHalf);
    y.add(z);
    y.rescaleRaw();
    return y;
  }
  if (config.slot2coefViaFFT)
    return slot2coefFFT(a);
  CTile y = getMulCipherWithDiagonalizedDecodingMatrix(a, *decodingRealsMatrix);
  y.rescaleRaw();
  return y;
}

std::pair<CTile, CTile> SealBootstrapUtils::coef2slotFFT(const CTile& x) const
{
  if (config.verbose > 0)
    std::cout << "coef2slotFFT" << std::endl;
  // The FFT path accepts only the exact encoding chain index. The result is twice the real part of
  // the layer output, with an empty second tile.
  if (x.getChainIndex() != encodingChainIndex)
    throw std::runtime_error("Unexpected chain-index");
  CTile t(x);
  fftUtils->processCiphertextByLayers(fftUtils->coef2slotLayers, t);
  CTile u(t);
  u.conjugate();
  t.add(u);
  if (!he.getTraits().getIsMockup())
    // Warns only beyond the rounding of the layers' encoding scales.
    t.assertCorrectScale("coef2slot out", 1e-14, 1e-10, true, -1);
  return {t, CTile(he)};
}

CTile SealBootstrapUtils::slot2coefFFT(const CTile& x) const
{
  if (config.verbose > 0)
    std::cout << "slot2coefFFT" << std::endl;
  if (x.getChainIndex() != decodingChainIndex)
    throw std::runtime_error("Unexpected chain-index");
  CTile r(x);
  // Both slot2coef layer sets are applied to r by processCiphertextByTwoLayerSets.
  fftUtils->processCiphertextByTwoLayerSets(fftUtils->slot2coefLayers,
                                            fftUtils->slot2coefMirrorLayers, r);
  if (config.verbose > 0)
    r.debugPrint("FFT1+FFT2", config.verbose, std::cout);
  // Unlike in coef2slotFFT, this scale check also runs for mockup contexts.
  r.assertCorrectScale("bootstrap out", 0, 1e-10, true, -1);
  return r;
}

} // namespace tilecrypt
