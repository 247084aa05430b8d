#include "math/bootstrap/seal/FFTLayer.h"

#include <algorithm>
#include <omp.h>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

FFTLayer::FFTLayer(const SealBootstrapUtils& u)
  : utils(&u), numSlots(u.getNumSlots()), verbose(u.getConfig().verbose)
{}

FFTLayer::Diagonal& FFTLayer::getCoefsForRot(int rot)
{
  const int r = MathUtils::mod(rot, numSlots);
  auto it = coefs.find(r);
  if (it == coefs.end())
    it = coefs.emplace(r, Diagonal(static_cast<size_t>(numSlots))).first;
  return it->second;
}

void FFTLayer::mergeWith(const FFTLayer& next, FFTLayer& out) const
{
  out.coefs.clear();
  const size_t n = static_cast<size_t>(numSlots);
  for (const auto& [r1, d1] : coefs) {
    for (const auto& [r2, d2] : next.coefs) {
      Diagonal& v = out.getCoefsForRot(r1 + r2);
      for (size_t i = 0; i < n; ++i)
        v[i] += d2[i] * d1[(i + static_cast<size_t>(r2)) % n];
    }
  }
}

void FFTLayer::encodeLayer(int chainIndex, double scale)
{
  const HeContext& he = utils->getHeContext();
  Encoder enc(he);
  enc.setDefaultScale(scale);
  // Encoded side by side; the map is filled afterwards on this thread.
  std::vector<int> rots;
  for (const auto& kv : coefs)
    rots.push_back(kv.first);
  std::vector<PTile> encoded(rots.size(), PTile(he));
  TileLoop::run(static_cast<int>(rots.size()), true, [&](int i) {
    enc.encode(encoded[static_cast<size_t>(i)], coefs.at(rots[static_cast<size_t>(i)]),
               chainIndex);
  });
  encodedLayer.clear();
  rotationFrom.clear();
  rotationBy.clear();
  rotationLevel.clear();
  for (size_t i = 0; i < rots.size(); ++i)
    encodedLayer.emplace(rots[i], std::move(encoded[i]));
}

void FFTLayer::createRotationDependencyMap()
{
  TimerSection section("createRotationDependencyMap");
  if (verbose > 0)
    std::cout << "creating dependency DAG" << std::endl;
  if (!rotationFrom.empty())
    return;
  try {
    buildGraph();
  } catch (...) {
    // No partial graph survives: a later call builds it again.
    rotationFrom.clear();
    rotationBy.clear();
    rotationLevel.clear();
    throw;
  }
  if (verbose > 0)
    std::cout << "done creating dependency DAG" << std::endl;
}

void FFTLayer::buildGraph()
{
  rotationFrom.clear();
  rotationBy.clear();
  rotationLevel.clear();
  for (const auto& kv : encodedLayer) {
    if (kv.first < 0)
      throw std::runtime_error("expecting positive rotations and got " +
                               std::to_string(kv.first));
    rotationFrom.emplace(kv.first, -1);
    rotationBy.emplace(kv.first, -1);
    rotationLevel.emplace(kv.first, -1);
  }
  rotationFrom[0] = 0;
  rotationBy[0] = 0;
  rotationLevel[0] = 0;
  const int total = static_cast<int>(encodedLayer.size());
  int reached = 1;
  int level = 0;
  if (total < 2)
    return;
  while (true) {
    const int before = reached;
    for (const auto& kv : rotationFrom) {
      const int r = kv.first;
      if (rotationLevel.at(r) != level)
        continue;
      if (reached >= total || numSlots <= 1)
        break;
      for (int s = 1; s == 1 || (s < numSlots && reached < total); s *= 2) {
        for (int sign : {1, -1}) {
          const int t = MathUtils::mod(r + sign * s, numSlots);
          auto it = rotationFrom.find(t);
          if (it == rotationFrom.end())
            continue;
          if (it->second == -1) {
            it->second = r;
            rotationBy[t] = sign * s;
            rotationLevel[t] = level + 1;
            ++reached;
          } else if (std::abs(rotationBy.at(t)) > s &&
                     rotationLevel.at(t) == level + 1) {
            it->second = r;
            rotationBy[t] = sign * s;
          }
        }
      }
    }
    if (reached == before && reached < total) {
      std::cout << total - reached << " unreachable rotations in layer out of "
                << total << std::endl;
      throw std::runtime_error("unreachable rotations");
    }
    ++level;
    if (reached >= total)
      break;
  }
}

bool FFTLayer::hasCompleteGraph() const
{
  if (rotationFrom.size() != encodedLayer.size())
    return false;
  for (const auto& kv : encodedLayer) {
    auto it = rotationFrom.find(kv.first);
    if (it == rotationFrom.end() || it->second < 0)
      return false;
  }
  return true;
}

void FFTLayer::printDependencyDAG() const
{
  for (const auto& kv : rotationFrom)
    std::cout << "[" << kv.first << "]: from " << kv.second << " by "
              << rotationBy.at(kv.first) << std::endl;
}

void FFTLayer::getAllRotationsOf(const CTile& x,
                                 std::vector<std::shared_ptr<CTile>>& out) const
{
  TimerSection section("getAllRotationsOf");
  if (verbose > 0)
    std::cout << "getAllRotationsOf:" << std::endl;
  if (!hasCompleteGraph())
    throw std::runtime_error("The rotation graph of the layer is missing or "
                             "incomplete; build it first");
  // Level by level: every rotation of a level is one step from a rotation of
  // the level before, so a level runs in parallel once the previous is done.
  std::vector<std::vector<int>> byLevel;
  for (const auto& kv : rotationLevel) {
    const size_t l = static_cast<size_t>(kv.second);
    if (byLevel.size() <= l)
      byLevel.resize(l + 1);
    byLevel[l].push_back(kv.first);
  }
  if (rotationFrom.count(0) != 0)
    out[0] = std::make_shared<CTile>(x);
  for (size_t l = 1; l < byLevel.size(); ++l) {
    // The children of one parent share one decomposition (hoisting) when
    // the backend offers it.
    std::map<int, std::vector<int>> byParent;
    for (int k : byLevel[l])
      byParent[rotationFrom.at(k)].push_back(k);
    std::vector<std::pair<int, std::vector<int>>> groups(byParent.begin(), byParent.end());
    auto rotateGroup = [&](int g) {
      const int p = groups[static_cast<size_t>(g)].first;
      const std::vector<int>& kids = groups[static_cast<size_t>(g)].second;
      const CTile& src = p != 0 ? *out[static_cast<size_t>(p)] : x;
      std::vector<int> steps;
      for (int k : kids)
        steps.push_back(rotationBy.at(k));
      const SealCkksCiphertext* sc = dynamic_cast<const SealCkksCiphertext*>(&src.getImpl());
      if (sc != nullptr && kids.size() > 1) {
        std::vector<std::shared_ptr<SealCkksCiphertext>> hoisted = sc->rotateHoisted(steps);
        for (size_t i = 0; i < kids.size(); ++i) {
          auto t = std::make_shared<CTile>(src);
          dynamic_cast<SealCkksCiphertext&>(t->getImpl()).takeFrom(std::move(*hoisted[i]));
          out[static_cast<size_t>(kids[i])] = std::move(t);
        }
        return;
      }
      for (size_t i = 0; i < kids.size(); ++i) {
        auto t = std::make_shared<CTile>(src);
        t->rotate(steps[i]);
        out[static_cast<size_t>(kids[i])] = std::move(t);
      }
    };
    const int n = static_cast<int>(groups.size());
    if (n >= omp_get_max_threads()) {
      TileLoop::run(n, true, rotateGroup);
    } else {
      // Few parents: one after the other, each using every thread inside.
      for (int g = 0; g < n; ++g)
        rotateGroup(g);
    }
  }
  if (verbose > 0)
    std::cout << "done creating rotations" << std::endl;
}

void FFTLayer::processCiphertextByLayer(CTile& x) const
{
  TimerSection section("processCiphertextByLayer");
  if (encodedLayer.empty())
    throw std::runtime_error("empty layer");
  std::vector<std::shared_ptr<CTile>> rots(static_cast<size_t>(numSlots));
  getAllRotationsOf(x, rots);
  std::vector<const std::pair<const int, PTile>*> entries;
  for (const auto& kv : encodedLayer)
    entries.push_back(&kv);
  // Partial sums over contiguous blocks of diagonals, added at the end.
  const int blocks = std::min<int>(static_cast<int>(entries.size()), 32);
  std::vector<CTile> partial(static_cast<size_t>(blocks),
                             CTile(utils->getHeContext()));
  const int per = (static_cast<int>(entries.size()) + blocks - 1) / blocks;
  TileLoop::run(blocks, true, [&](int b) {
    const int end = std::min<int>(static_cast<int>(entries.size()), (b + 1) * per);
    for (int i = b * per; i < end; ++i) {
      const int r = entries[static_cast<size_t>(i)]->first;
      CTile t(r != 0 ? *rots[static_cast<size_t>(r)] : x);
      t.multiplyPlainRaw(entries[static_cast<size_t>(i)]->second);
      if (partial[static_cast<size_t>(b)].isEmpty())
        partial[static_cast<size_t>(b)] = std::move(t);
      else
        partial[static_cast<size_t>(b)].add(t);
    }
  });
  CTile acc(utils->getHeContext());
  for (CTile& p : partial) {
    if (p.isEmpty())
      continue;
    if (acc.isEmpty())
      acc = std::move(p);
    else
      acc.add(p);
  }
  x = std::move(acc);
}

void FFTLayer::debugPrint(const std::string& title,
                          int verbosity,
                          std::ostream& out) const
{
  out << "Layer " << title << " with " << encodedLayer.size() << " rotations"
      << std::endl;
  if (verbosity == 0)
    return;
  Encoder enc(utils->getHeContext());
  for (const auto& kv : encodedLayer) {
    out << "rotation " << kv.first;
    if (verbosity > 1) {
      out << " coefs = ";
      std::vector<std::complex<double>> v = enc.decodeComplex(kv.second);
      for (size_t i = 0; i < v.size(); ++i)
        out << (i ? ", " : "") << v[i];
    }
    out << std::endl;
  }
}

void FFTLayer::storeEncodedLayerToFile(std::ostream& out) const
{
  BinIoUtils::writeInt32(out, static_cast<int32_t>(encodedLayer.size()));
  for (const auto& kv : encodedLayer) {
    BinIoUtils::writeInt32(out, kv.first);
    kv.second.getImpl().save(out);
  }
}

void FFTLayer::loadEncodedLayerFromFile(std::istream& in)
{
  const int32_t count = BinIoUtils::readInt32(in);
  if (count < 0 || count > numSlots)
    throw std::runtime_error("Input stream is corrupt: an FFT layer of " +
                             std::to_string(count) + " rotations in " +
                             std::to_string(numSlots) + " slots");
  std::map<int, PTile> loaded;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t rot = BinIoUtils::readInt32(in);
    if (rot < 0 || rot >= numSlots || loaded.count(rot) != 0)
      throw std::runtime_error("Input stream is corrupt: FFT layer rotation " +
                               std::to_string(rot) +
                               " is out of range or repeated");
    PTile p(utils->getHeContext());
    p.getImpl().load(in);
    loaded.emplace(rot, std::move(p));
  }
  encodedLayer = std::move(loaded);
  rotationFrom.clear();
  rotationBy.clear();
  rotationLevel.clear();
}

} // namespace tilecrypt
