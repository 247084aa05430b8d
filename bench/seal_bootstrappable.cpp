// A bootstrappable SEAL CKKS context at N = 2^16 and 128-bit security, end
// to end: initialisation with every key bootstrapping needs, the raise of a
// ciphertext from chain index 0 to the top, saving and loading the context
// (through a temporary owner-only file) and the same raise in the loaded
// context. Prints times, key bytes and the key layout.
//
//   bench_seal_bootstrappable [--depth=D] [--dir=DIR]
//
// D is the multiplication depth (default 24; 32 is the deepest the key
// budget allows with 40-bit scales). DIR holds the temporary context file
// (default the system's temporary directory). The program runs on the
// OpenMP threads that OMP_NUM_THREADS allows.

#include <omp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "hebase/AbstractEncoder.h"
#include "hebase/HeConfigRequirement.h"
#include "hebase/seal/SealCkksCiphertext.h"
#include "hebase/seal/SealCkksContext.h"

using namespace tilecrypt;

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double keyBytes(const engine::KeySwitchKey& k)
{
  double words = 0;
  for (size_t d = 0; d < k.digits(); ++d)
    words += static_cast<double>(k.b(d).wordCount() + k.a(d).wordCount());
  return words * 8;
}

double contextKeyBytes(const SealCkksContext& he)
{
  double total = keyBytes(he.getRelinKeys().engine().key());
  const engine::GaloisKeys& gk = he.getGalKeys().engine();
  for (uint32_t g : gk.elements())
    total += keyBytes(gk.key(g));
  total += keyBytes(he.getEncapsulationKeys().engine().toSparse());
  total += keyBytes(he.getEncapsulationKeys().engine().fromSparse());
  return total;
}

} // namespace

int main(int argc, char** argv)
{
  int depth = 24;
  std::string dir = std::filesystem::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--depth=", 8) == 0)
      depth = std::atoi(argv[i] + 8);
    else if (std::strncmp(argv[i], "--dir=", 6) == 0)
      dir = argv[i] + 6;
  }
  HeConfigRequirement req = HeConfigRequirement::insecure(32768, depth, 40, 20);
  req.securityLevel = 128;
  req.bootstrappable = true;

  SealCkksContext he;
  auto plan = he.planBootstrapKeys(req);
  if (!plan || !he.isConfigRequirementFeasible(req)) {
    std::printf("depth %d is not feasible for a bootstrappable context at N = 2^16\n", depth);
    return 1;
  }
  std::printf("threads %d, depth %d: %d special primes, %d digits, planned key bytes %.2f GiB "
              "(one key %.1f MiB)\n",
              omp_get_max_threads(), depth, plan->specialCount, plan->digits,
              plan->totalKeyBytes / 1073741824.0, plan->keyBytes / 1048576.0);

  auto t0 = std::chrono::steady_clock::now();
  he.init(req);
  std::printf("init: %.1f s; %zu keys hold %.2f GiB; top chain index %d, after bootstrapping %d\n",
              secondsSince(t0), he.getGalKeys().size() + 3,
              contextKeyBytes(he) / 1073741824.0, he.getTopChainIndex(),
              he.getChainIndexAfterBootstrapping());

  SealCkksCiphertext low(he);
  he.getEncoder()->encodeEncrypt(low, std::vector<double>(he.slotCount(), 0.5), 0);
  const int runs = 3;
  std::shared_ptr<SealCkksCiphertext> raisedPtr;
  t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < runs; ++r) {
    raisedPtr = std::make_shared<SealCkksCiphertext>(low);
    raisedPtr->remod(he.getTopChainIndex());
  }
  const SealCkksCiphertext& raised = *raisedPtr;
  std::printf("remod 0 -> %d: %.1f ms\n", raised.getChainIndex(), 1000 * secondsSince(t0) / runs);

  const std::string file = dir + "/tilecrypt-bootstrappable-" + std::to_string(::getpid()) + ".ctx";
  t0 = std::chrono::steady_clock::now();
  he.saveToFile(file, he.getPublicFunctions());
  const double fileBytes = static_cast<double>(std::filesystem::file_size(file));
  std::printf("save: %.1f s, %.2f GiB\n", secondsSince(t0), fileBytes / 1073741824.0);
  std::stringstream key;
  he.saveSecretKey(key, true);
  std::stringstream lowBytes;
  low.save(lowBytes);

  t0 = std::chrono::steady_clock::now();
  std::shared_ptr<HeContext> loadedBase;
  try {
    loadedBase = loadHeContextFromFile(file);
  } catch (...) {
    std::filesystem::remove(file);
    throw;
  }
  std::filesystem::remove(file);
  auto loaded = std::dynamic_pointer_cast<SealCkksContext>(loadedBase);
  std::printf("load: %.1f s\n", secondsSince(t0));
  loaded->loadSecretKey(key, true);
  SealCkksCiphertext again(*loaded);
  again.load(lowBytes);
  again.remod(loaded->getTopChainIndex());
  const bool same = again.getCiphertext().data_copy() == raised.getCiphertext().data_copy();
  std::printf("loaded context raises the same: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
