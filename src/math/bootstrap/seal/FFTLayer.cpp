/*
 * Implements one linear layer of the bootstrapping FFT, kept as a map from rotation to diagonal
 * and applied to CKKS ciphertexts by baby and giant steps. Diagonals are filled through
 * getCoefsForRot or mergeWith; encodeLayer then plans the steps, encodes each diagonal pre-rotated
 * for its giant step and builds the baby-rotation graph, clearing every derived structure.
 * createRotationDependencyMap must follow every encodeLayer or load, because the apply paths
 * refuse a layer whose rotation graph is incomplete; prepareHoistedProducts is optional.
 * processCiphertextByLayer then takes the SEAL hoisted path when products exist, and otherwise
 * rotates the babies, builds giant sums and combines them pairwise.
 */
#include "math/bootstrap/seal/FFTLayer.h"

#include <algorithm>
#include <omp.h>
#include <cstdlib>
#include <numeric>
#include <set>
#include <stdexcept>

#include "hebase/Encoder.h"
#include "hebase/HeContext.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/seal/SealCkksPlaintext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/TimerSection.h"
#include "math/MathUtils.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"
#include "math/impl/TileLoop.h"

namespace tilecrypt {

namespace {

// count independent jobs: side by side when there are at least as many as
// threads, otherwise one after the other, each free to use every thread
// inside (no nested parallel regions).
template <typename F>
void runSplit(int count, F&& job)
{
  // Serial when jobs are fewer than threads, so a job's own TileLoop calls may still use every
  // thread.
  if (count >= omp_get_max_threads())
    TileLoop::run(count, true, job);
  else
    for (int i = 0; i < count; ++i)
      job(i);
}

} // namespace

namespace {

// A graph reaching every rotation of rots (in [0, n), 0 among them) from an
// earlier one by one step of a signed power of two, level by level, the
// smaller step winning within a level. Throws when some rotation is not
// reached through the others.
void buildRotationGraph(const std::vector<int>& rots,
                        int numSlots,
                        std::map<int, int>& rotationFrom,
                        std::map<int, int>& rotationBy,
                        std::map<int, int>& rotationLevel)
{
  // Clearing first means the output maps hold only this call's graph.
  rotationFrom.clear();
  rotationBy.clear();
  rotationLevel.clear();
  for (int r : rots) {
    // Only negative values are refused; a value of numSlots or more is kept as a node, and no step
    // can reach it, since t is taken modulo numSlots.
    if (r < 0)
      throw std::runtime_error("expecting positive rotations and got " + std::to_string(r));
    // emplace keeps the first entry, so a repeated rotation is a single node; -1 marks it
    // unreached.
    rotationFrom.emplace(r, -1);
    rotationBy.emplace(r, -1);
    rotationLevel.emplace(r, -1);
  }
  // Node 0 is the root, whether or not rots contains it, and is counted in total.
  rotationFrom[0] = 0;
  rotationBy[0] = 0;
  rotationLevel[0] = 0;
  const int total = static_cast<int>(rotationFrom.size());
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
      // The s == 1 term makes step 1 run even when numSlots is 1. Worked: n = 8, rots {1, 3}:
      // level 0 reaches 1 from 0 by +1; level 1 reaches 3 from 1 by +2.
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
          } else if (std::abs(rotationBy.at(t)) > s && rotationLevel.at(t) == level + 1) {
            it->second = r;
            rotationBy[t] = sign * s;
          }
        }
      }
    }
    // A whole level that adds no node means no later level can, so the loop throws rather than
    // spin.
    if (reached == before && reached < total) {
      std::cout << total - reached << " unreachable rotations in layer out of " << total
                << std::endl;
      throw std::runtime_error("unreachable rotations");
    }
    ++level;
    if (reached >= total)
      break;
  }
}

// A graph reaching the babies (in [0, n), 0 among them) from 0 by steps of
// signed powers of two with few parents: each round takes the reached baby
// with the most unreached ones a step away (the lowest on ties) as the
// parent of all of them, so that the rotations share few decompositions.
void buildBabyGraph(const std::vector<int>& babies,
                    int numSlots,
                    std::map<int, int>& from,
                    std::map<int, int>& by,
                    std::map<int, int>& level)
{
  // The three maps are replaced, not merged, as each is cleared and rebuilt from node 0.
  from.clear();
  by.clear();
  level.clear();
  const std::set<int> wanted(babies.begin(), babies.end());
  from[0] = by[0] = level[0] = 0;
  // Stops once every wanted baby is reached; 0 is counted separately when it is not itself wanted.
  while (level.size() < wanted.size() + (wanted.count(0) ? 0 : 1)) {
    int best = -1;
    std::vector<std::pair<int, int>> bestKids;
    for (const auto& kv : level) {
      std::vector<std::pair<int, int>> kids;
      for (int s = 1; s < numSlots; s *= 2)
        for (int sign : {1, -1}) {
          // When +s and -s land on the same slot (s = n/2), the none_of check keeps a single
          // child, so a parent never rotates twice to one target.
          const int t = MathUtils::mod(kv.first + sign * s, numSlots);
          if (wanted.count(t) != 0 && level.count(t) == 0 &&
              std::none_of(kids.begin(), kids.end(), [t](const auto& k) { return k.first == t; }))
            kids.emplace_back(t, sign * s);
        }
      // Strictly greater, so on ties the lowest reached rotation, first in map order, stays the
      // parent. Worked: n = 16, babies {0..3}: round 1 gives 0 the children 1 and 2; round 2 ties
      // 1 and 2 on child 3 and picks 1 (step +2).
      if (kids.size() > bestKids.size()) {
        best = kv.first;
        bestKids = std::move(kids);
      }
    }
    // No reached node has an unreached wanted baby a power of two away.
    if (best < 0)
      throw std::runtime_error("unreachable rotations");
    const int l = level.at(best) + 1;
    for (const auto& k : bestKids) {
      from[k.first] = best;
      by[k.first] = k.second;
      level[k.first] = l;
    }
  }
}

// out[r] = x rotated by r for every rotation r of a complete graph, level
// by level; the children of one parent share one decomposition (hoisting)
// when the backend offers it.
void rotateAlongGraph(const CTile& x,
                      const std::map<int, int>& rotationFrom,
                      const std::map<int, int>& rotationBy,
                      const std::map<int, int>& rotationLevel,
                      std::vector<std::shared_ptr<CTile>>& out)
{
  // Groups nodes by level; a level's rotations start from outputs of the level before, so levels
  // run strictly in order.
  std::vector<std::vector<int>> byLevel;
  for (const auto& kv : rotationLevel) {
    const size_t l = static_cast<size_t>(kv.second);
    if (byLevel.size() <= l)
      byLevel.resize(l + 1);
    byLevel[l].push_back(kv.first);
  }
  // out must already hold an entry for every index this writes; getBabyRotationsOf sizes it to n,
  // getAllRotationsOf leaves that to its caller.
  if (rotationFrom.count(0) != 0)
    out[0] = std::make_shared<CTile>(x);
  for (size_t l = 1; l < byLevel.size(); ++l) {
    std::map<int, std::vector<int>> byParent;
    for (int k : byLevel[l])
      byParent[rotationFrom.at(k)].push_back(k);
    std::vector<std::pair<int, std::vector<int>>> groups(byParent.begin(), byParent.end());
    auto rotateGroup = [&](int g) {
      const int p = groups[static_cast<size_t>(g)].first;
      const std::vector<int>& kids = groups[static_cast<size_t>(g)].second;
      // Parent 0 is read from x itself, so graphs without node 0 in rotationLevel still work.
      const CTile& src = p != 0 ? *out[static_cast<size_t>(p)] : x;
      std::vector<int> steps;
      for (int k : kids)
        steps.push_back(rotationBy.at(k));
      const SealCkksCiphertext* sc = dynamic_cast<const SealCkksCiphertext*>(&src.getImpl());
      // Hoisting only pays when a parent has two or more children; a single child is rotated
      // plainly.
      if (sc != nullptr && kids.size() > 1) {
        std::vector<std::shared_ptr<SealCkksCiphertext>> hoisted = sc->rotateHoisted(steps);
        for (size_t i = 0; i < kids.size(); ++i) {
          // Copying src keeps the tile's other state; only the backend ciphertext is replaced by
          // the hoisted result.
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
    // Groups of one level write distinct out entries and only read the previous level, so they run
    // concurrently.
    runSplit(static_cast<int>(groups.size()), rotateGroup);
  }
}

} // namespace

// Only a pointer to the utilities is stored; they must outlive the layer and every copy of it.
FFTLayer::FFTLayer(const SealBootstrapUtils& u)
  : utils(&u), numSlots(u.getNumSlots()), verbose(u.getConfig().verbose)
{}

FFTLayer::Diagonal& FFTLayer::getCoefsForRot(int rot)
{
  // Normalises into [0, n), e.g. n = 8, rot = -1 gives 7, so equivalent rotations share one
  // diagonal.
  const int r = MathUtils::mod(rot, numSlots);
  auto it = coefs.find(r);
  if (it == coefs.end())
    it = coefs.emplace(r, Diagonal(static_cast<size_t>(numSlots))).first;
  return it->second;
}

// Composes the layers: z[i] = sum D2[i] y[i + r2] and y[k] = sum D1[k] x[k + r1] give diagonal r1
// + r2 entry D2[i] D1[i + r2]. Worked: n = 4, r1 = 1, r2 = 3 adds into rotation 0, entry 0 using
// D2[0] D1[3]. out must be neither this nor next, since its diagonals are cleared before either is
// read.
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
  const StepPlan p = planSteps(rots, numSlots);
  // Preallocated so each parallel job writes only its own slot.
  std::vector<PTile> encoded(rots.size(), PTile(he));
  TileLoop::run(static_cast<int>(rots.size()), true, [&](int i) {
    // The diagonal rotated by -u (j b + m), as its giant sum needs it.
    const int r = rots[static_cast<size_t>(i)];
    const std::pair<int, int>& ji = p.place.at(r);
    // Worked: n = 8, u = 1, b = 2, m = 0, r = 5 is placed at (2, 1), so g = 4 and v[k] = d[k - 4];
    // the later rotations by u j b and u m add those 4 back.
    const int g = MathUtils::mod(p.unit * (ji.first * p.baby + p.offset), numSlots);
    const Diagonal& d = coefs.at(r);
    Diagonal v(d.size());
    for (int k = 0; k < numSlots; ++k)
      v[static_cast<size_t>(k)] = d[static_cast<size_t>(MathUtils::mod(k - g, numSlots))];
    enc.encode(encoded[static_cast<size_t>(i)], v, chainIndex);
  });
  // Old products and graphs belong to the previous encoding, so a new call to
  // createRotationDependencyMap (and prepareHoistedProducts, if wanted) is needed afterwards.
  encodedLayer.clear();
  extendedLayer.clear();
  rotationFrom.clear();
  rotationBy.clear();
  rotationLevel.clear();
  for (size_t i = 0; i < rots.size(); ++i)
    encodedLayer.emplace(rots[i], std::move(encoded[i]));
  // Recomputes the same plan from encodedLayer's keys, which equal the coefs keys just used, and
  // builds the baby graph from it.
  setPlan();
}

void FFTLayer::createRotationDependencyMap()
{
  TimerSection section("createRotationDependencyMap");
  if (verbose > 0)
    std::cout << "creating dependency DAG" << std::endl;
  // Builds at most once per encoding: encodeLayer and loadEncodedLayerFromFile clear the graph so
  // it is rebuilt.
  if (!rotationFrom.empty())
    return;
  try {
    std::vector<int> rots;
    for (const auto& kv : encodedLayer)
      rots.push_back(kv.first);
    buildRotationGraph(rots, numSlots, rotationFrom, rotationBy, rotationLevel);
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

// The gate for every apply path: the graph covers exactly the encoded rotations and each has a
// parent, not the -1 marker.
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
  // Rotates along the dependency graph, so every encoded rotation gets its own ciphertext rather
  // than only the babies.
  rotateAlongGraph(x, rotationFrom, rotationBy, rotationLevel, out);
  if (verbose > 0)
    std::cout << "done creating rotations" << std::endl;
}

void FFTLayer::processCiphertextByLayer(CTile& x) const
{
  TimerSection section("processCiphertextByLayer");
  if (encodedLayer.empty())
    throw std::runtime_error("empty layer");
  if (!hasCompleteGraph())
    throw std::runtime_error("The rotation graph of the layer is missing or "
                             "incomplete; build it first");
  // One input and one result row holding only this layer give the same value as the
  // rotation-by-rotation path.
  if (canApplyHoisted(x)) {
    x = applyHoisted({&x}, {{this}}).at(0);
    return;
  }
  std::vector<std::shared_ptr<CTile>> babies;
  getBabyRotationsOf(x, babies);
  x = applyToBabyRotations(babies);
}

void FFTLayer::prepareHoistedProducts()
{
  TimerSection section("prepareHoistedProducts");
  // Cleared first so an early return or a caught failure leaves hasHoistedProducts false and the
  // plain path in use.
  extendedLayer.clear();
  const SealCkksContext* sc = dynamic_cast<const SealCkksContext*>(&utils->getHeContext());
  if (sc == nullptr || encodedLayer.empty() ||
      sc->getPublicFunctions().rotate != DEFAULT_ROTATIONS)
    return;
  std::vector<const seal::Plaintext*> plains;
  for (const auto& kv : encodedLayer) {
    const SealCkksPlaintext* p = dynamic_cast<const SealCkksPlaintext*>(&kv.second.getImpl());
    // One plaintext of another backend cancels all preparation; nothing partial is kept.
    if (p == nullptr)
      return;
    plains.push_back(&p->getPlaintext());
  }
  // Filled by index in parallel, then moved into the map in the same ascending order as plains.
  std::vector<std::shared_ptr<seal::ExtendedPlaintext>> ext(plains.size());
  try {
    TileLoop::run(static_cast<int>(plains.size()), true, [&](int i) {
      auto e = std::make_shared<seal::ExtendedPlaintext>();
      sc->getEvaluator().transform_to_extended(*plains[static_cast<size_t>(i)], *e);
      ext[static_cast<size_t>(i)] = std::move(e);
    });
  } catch (const std::invalid_argument&) {
    // Diagonals too large for their level's top primes: applied rotation by
    // rotation instead.
    return;
  }
  size_t i = 0;
  for (const auto& kv : encodedLayer)
    extendedLayer.emplace(kv.first, std::move(ext[i++]));
}

bool FFTLayer::canApplyHoisted(const CTile& x) const
{
  return hasHoistedProducts() &&
         dynamic_cast<const SealCkksCiphertext*>(&x.getImpl()) != nullptr;
}

// Builds the backend's baby trees and giant sums for all inputs and results and makes one backend
// call.
std::vector<CTile> FFTLayer::applyHoisted(const std::vector<const CTile*>& inputs,
                                          const std::vector<std::vector<const FFTLayer*>>& layers)
{
  TimerSection section("applyHoisted");
  if (inputs.empty() || layers.empty())
    throw std::invalid_argument("applyHoisted needs inputs and layers");
  // The layer whose baby plan serves each input.
  std::vector<const FFTLayer*> planOf(inputs.size(), nullptr);
  // Validates every row first; the first non-null layer of each input decides its baby plan, and
  // later ones must match its unit and baby count.
  for (const auto& row : layers) {
    if (row.size() != inputs.size())
      throw std::invalid_argument("applyHoisted needs one layer (or null) per input");
    for (size_t i = 0; i < row.size(); ++i) {
      if (row[i] == nullptr)
        continue;
      if (!row[i]->hasHoistedProducts() || !row[i]->hasCompleteGraph())
        throw std::runtime_error("A layer without hoisted products or rotation graph");
      if (planOf[i] == nullptr)
        planOf[i] = row[i];
      else if (row[i]->plan.unit != planOf[i]->plan.unit ||
               row[i]->plan.baby != planOf[i]->plan.baby)
        throw std::invalid_argument("Layers of one input must share their baby steps");
    }
  }
  for (const FFTLayer* l : planOf)
    if (l == nullptr)
      throw std::invalid_argument("An input without layers");
  const HeContext& he = planOf[0]->utils->getHeContext();
  // A reference cast, so a context of another backend throws std::bad_cast.
  const SealCkksContext& sc = dynamic_cast<const SealCkksContext&>(he);
  const int n = planOf[0]->numSlots;
  // Babies in graph order: node 0 is the input, every other node follows
  // its source.
  std::vector<seal::Evaluator::BabyRotations> babies(inputs.size());
  std::vector<std::map<int, size_t>> nodeOf(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const FFTLayer& l = *planOf[i];
    const auto* c = dynamic_cast<const SealCkksCiphertext*>(&inputs[i]->getImpl());
    if (c == nullptr)
      throw std::invalid_argument("Hoisted products need SEAL_CKKS ciphertexts");
    babies[i].encrypted = &c->getCiphertext();
    std::vector<std::pair<int, int>> byLevel;
    for (const auto& kv : l.babyLevel)
      byLevel.emplace_back(kv.second, kv.first);
    std::sort(byLevel.begin(), byLevel.end());
    // Sorted by (level, rotation), so each source has a node before its children. Worked: 0 to 1
    // (+1), 0 to 2 (+2), 1 to 3 (+2) gives nodes 1, 2, 3 with parents 0, 0, 1.
    for (const auto& lr : byLevel) {
      const int r = lr.second;
      if (r == 0) {
        nodeOf[i][0] = 0;
        continue;
      }
      babies[i].parents.push_back(nodeOf[i].at(l.babyFrom.at(r)));
      babies[i].steps.push_back(l.babyBy.at(r));
      nodeOf[i][r] = babies[i].parents.size();
    }
  }
  // Group j of the plan is rotated by u (j b + m): the groups from -m / b
  // on go to the tree of giant step u b, the others to its negative one, so
  // that no rotation by u m follows.
  std::vector<seal::Evaluator::GiantSums> sums(layers.size());
  for (size_t o = 0; o < layers.size(); ++o) {
    const FFTLayer* head = nullptr;
    for (const FFTLayer* l : layers[o]) {
      if (l == nullptr)
        continue;
      if (head == nullptr)
        head = l;
      else if (!head->hasSamePlan(*l))
        throw std::invalid_argument("Layers of one result must share their giant steps");
    }
    if (head == nullptr)
      throw std::invalid_argument("A result without layers");
    const StepPlan& p = head->plan;
    // Widened before the product so a large u b does not overflow before the modulo.
    sums[o].giant_step =
      static_cast<int>((static_cast<long long>(p.unit) * p.baby) % n);
    // m is a multiple of b and never positive, since lo starts at 0, so shift is exact and at most
    // 0. Worked: b = 4, m = -8, giant 5 gives shift -2, 2 negative groups and 3 groups.
    const int shift = p.offset / p.baby;
    if (shift < 0)
      sums[o].negative_groups.resize(static_cast<size_t>(-shift));
    if (p.giant + shift > 0)
      sums[o].groups.resize(static_cast<size_t>(p.giant + shift));
    for (size_t i = 0; i < layers[o].size(); ++i) {
      const FFTLayer* l = layers[o][i];
      if (l == nullptr)
        continue;
      for (const auto& kv : l->encodedLayer) {
        const std::pair<int, int>& ji = p.place.at(kv.first);
        // The baby index i of this rotation names baby u i mod n, its node in the input's tree.
        const int b = MathUtils::mod(p.unit * ji.second, n);
        auto node = nodeOf[i].find(b);
        if (node == nodeOf[i].end())
          throw std::runtime_error("A baby rotation of the layer is missing");
        const auto* pt = dynamic_cast<const SealCkksPlaintext*>(&kv.second.getImpl());
        // Continuing the example, j' = 0 goes to negative_groups[1] and j' = 2 to groups[0], which
        // needs no rotation.
        const int j = ji.first + shift;
        std::vector<seal::Evaluator::ProductTerm>& group =
          j >= 0 ? sums[o].groups.at(static_cast<size_t>(j))
                 : sums[o].negative_groups.at(static_cast<size_t>(-j - 1));
        group.push_back({i, node->second, &pt->getPlaintext(), l->extendedLayer.at(kv.first).get()});
      }
    }
  }
  std::vector<seal::Ciphertext> out;
  sc.getEvaluator().multiply_plain_rotate_sum(babies, sums, sc.getGalKeys(), out);
  std::vector<CTile> res;
  for (size_t o = 0; o < out.size(); ++o) {
    // Each backend result is moved into a fresh tile of the first layer's context.
    CTile t(he);
    dynamic_cast<SealCkksCiphertext&>(t.getImpl()).takeFrom(std::move(out[o]));
    res.push_back(std::move(t));
  }
  return res;
}

void FFTLayer::getBabyRotationsOf(const CTile& x,
                                  std::vector<std::shared_ptr<CTile>>& out) const
{
  TimerSection section("getBabyRotationsOf");
  if (!hasCompleteGraph())
    throw std::runtime_error("The rotation graph of the layer is missing or "
                             "incomplete; build it first");
  // Only the plan's b baby slots get ciphertexts; the rest stay null, which getGiantSums checks.
  out.assign(static_cast<size_t>(numSlots), nullptr);
  rotateAlongGraph(x, babyFrom, babyBy, babyLevel, out);
}

CTile FFTLayer::applyToBabyRotations(
  const std::vector<std::shared_ptr<CTile>>& babies) const
{
  TimerSection section("applyToBabyRotations");
  return combineGiantSums(getGiantSums(babies));
}

std::vector<CTile> FFTLayer::getGiantSums(
  const std::vector<std::shared_ptr<CTile>>& babies) const
{
  TimerSection section("getGiantSums");
  const HeContext& he = utils->getHeContext();
  if (encodedLayer.empty())
    throw std::runtime_error("empty layer");
  using Term = std::pair<const CTile*, const PTile*>;
  std::vector<std::vector<Term>> terms(static_cast<size_t>(plan.giant));
  for (const auto& kv : encodedLayer) {
    const std::pair<int, int>& ji = plan.place.at(kv.first);
    // Finds the baby for baby index i at slot u i mod n of the babies vector.
    const size_t b = static_cast<size_t>(MathUtils::mod(plan.unit * ji.second, numSlots));
    if (b >= babies.size() || !babies[b])
      throw std::runtime_error("A baby rotation of the layer is missing");
    terms[static_cast<size_t>(ji.first)].emplace_back(babies[b].get(), &kv.second);
  }
  // Giant steps with no rotation stay empty tiles; combineGiantSums skips them.
  std::vector<CTile> sums(terms.size(), CTile(he));
  // Each job writes only its own sum, so the groups run in parallel without locks.
  TileLoop::run(static_cast<int>(terms.size()), true, [&](int j) {
    CTile& sum = sums[static_cast<size_t>(j)];
    for (const Term& t : terms[static_cast<size_t>(j)]) {
      // Copies the shared baby, as several diagonals multiply the same one.
      CTile p(*t.first);
      p.multiplyPlainRaw(*t.second);
      if (sum.isEmpty())
        sum = std::move(p);
      else
        sum.add(p);
    }
  });
  return sums;
}

CTile FFTLayer::combineGiantSums(std::vector<CTile> sums) const
{
  TimerSection section("combineGiantSums");
  const HeContext& he = utils->getHeContext();
  if (sums.size() != static_cast<size_t>(plan.giant))
    throw std::invalid_argument("Expecting " + std::to_string(plan.giant) + " giant sums");
  // sum_j rot_{s j}(S_j) = sum_k rot_{2 s k}(S_{2k} + rot_s(S_{2k+1})), s = u b.
  long long step = static_cast<long long>(plan.unit) * plan.baby;
  // Each round halves the count. Worked: 5 sums with s = u b: round 1 gives S0 + rot_s S1, S2 +
  // rot_s S3 and S4; round 2 uses 2s, round 3 uses 4s, leaving S4 rotated by 4s overall.
  while (sums.size() > 1) {
    const size_t half = (sums.size() + 1) / 2;
    std::vector<CTile> next(half, CTile(he));
    // step doubles each round, so it is kept wide and reduced modulo the slot count only here.
    const int r = static_cast<int>(step % numSlots);
    runSplit(static_cast<int>(half), [&](int k) {
      const size_t a = 2 * static_cast<size_t>(k);
      CTile acc = std::move(sums[a]);
      // An absent or empty odd partner adds nothing and costs no rotation.
      if (a + 1 < sums.size() && !sums[a + 1].isEmpty()) {
        CTile odd = std::move(sums[a + 1]);
        odd.rotate(r);
        if (acc.isEmpty())
          acc = std::move(odd);
        else
          acc.add(odd);
      }
      next[static_cast<size_t>(k)] = std::move(acc);
    });
    sums = std::move(next);
    step *= 2;
  }
  // Every giant sum was empty, so no rotation fell into the layer.
  if (sums[0].isEmpty())
    throw std::runtime_error("empty layer");
  CTile y = std::move(sums[0]);
  // The last rotation u m, skipped when it is 0 modulo the slot count.
  const int last = MathUtils::mod(plan.unit * plan.offset, numSlots);
  if (last != 0)
    y.rotate(last);
  return y;
}

FFTLayer::StepPlan FFTLayer::planSteps(const std::vector<int>& rotations, int n)
{
  StepPlan p;
  if (rotations.empty() || n < 1)
    return p;
  // Maps [0, n) into (-n/2, n/2] for even n, so rotation n - 1 counts as -1 and needs only a small
  // giant range.
  auto centred = [n](int r) { return r > n / 2 ? r - n : r; };
  // Starting from n keeps u a divisor of n; rotations that are all 0 give u = n.
  int u = n;
  for (int r : rotations)
    u = std::gcd(u, std::abs(centred(r)));
  u = std::max(u, 1);
  int lo = 0, hi = 0;
  // Exact divisions, since u divides each centred rotation.
  for (int r : rotations) {
    lo = std::min(lo, centred(r) / u);
    hi = std::max(hi, centred(r) / u);
  }
  const int span = hi - lo + 1;
  int b = 1;
  // b is the smallest power of two with b squared at least span. Worked: n = 16, rotations {0, 1,
  // 2, 14, 15, 4} centre to -2 .. 4, span 7, so b = 4.
  while (static_cast<long long>(b) * b < span)
    b *= 2;
  // m: the largest multiple of b not above lo.
  const int m = lo >= 0 ? (lo / b) * b : -((-lo + b - 1) / b) * b;
  p.unit = u;
  p.baby = b;
  p.offset = m;
  // Worked further: lo = -2 gives m = -4 and giant (4 + 4) / 4 + 1 = 3.
  p.giant = (hi - m) / b + 1;
  for (int r : rotations) {
    // v is never negative, since centred(r) / u is at least lo, which is at least m. Worked: r =
    // 15 gives v = 3, place (0, 3); r = 4 gives v = 8, place (2, 0).
    const int v = centred(r) / u - m;
    p.place[r] = {v / b, v % b};
  }
  return p;
}

void FFTLayer::setPlan()
{
  std::vector<int> rots;
  for (const auto& kv : encodedLayer)
    rots.push_back(kv.first);
  plan = planSteps(rots, numSlots);
  std::vector<int> babies;
  // The b babies are u i mod n for i < b, the rotations getGiantSums looks up.
  for (int i = 0; i < plan.baby; ++i)
    babies.push_back(MathUtils::mod(plan.unit * i, numSlots));
  // Steps u 2^t reach every multiple of u below u b.
  buildBabyGraph(babies, numSlots, babyFrom, babyBy, babyLevel);
}

// Reads the raw diagonals, not the encoded ones, so after a load it reflects whatever coefs still
// holds.
double FFTLayer::getMaxAbsCoef() const
{
  double res = 0;
  for (const auto& kv : coefs)
    for (const std::complex<double>& z : kv.second)
      res = std::max(res, std::abs(z));
  return res;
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
      // Shows the diagonals as stored, that is already rotated for their giant steps.
      std::vector<std::complex<double>> v = enc.decodeComplex(kv.second);
      for (size_t i = 0; i < v.size(); ++i)
        out << (i ? ", " : "") << v[i];
    }
    out << std::endl;
  }
}

void FFTLayer::storeEncodedLayerToFile(std::ostream& out) const
{
  // Map order makes the rotations ascending, the order the loader accepts.
  BinIoUtils::writeInt32(out, static_cast<int32_t>(encodedLayer.size()));
  for (const auto& kv : encodedLayer) {
    BinIoUtils::writeInt32(out, kv.first);
    kv.second.getImpl().save(out);
  }
}

void FFTLayer::loadEncodedLayerFromFile(std::istream& in)
{
  const int32_t count = BinIoUtils::readInt32(in);
  // Checked before any body is read, so a corrupt count fails fast.
  if (count < 0 || count > numSlots)
    throw std::runtime_error("Input stream is corrupt: an FFT layer of " +
                             std::to_string(count) + " rotations in " +
                             std::to_string(numSlots) + " slots");
  // Reading into a separate map keeps the layer as it was if a read throws.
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
  // Only the encoded diagonals change; coefs is neither read nor touched, and the graph must be
  // built again before the layer is applied.
  encodedLayer = std::move(loaded);
  extendedLayer.clear();
  setPlan();
  rotationFrom.clear();
  rotationBy.clear();
  rotationLevel.clear();
}

} // namespace tilecrypt
