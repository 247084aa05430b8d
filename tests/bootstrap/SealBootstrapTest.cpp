/*
 * Checks SEAL CKKS bootstrapping end to end. Each test builds a bootstrappable context with
 * bootReq and makeContext, encrypts random values at chain index 0, bootstraps, and checks both
 * the chain index the result lands on and the largest error after decryption. The first test also
 * checks the stored transform-layer files. An intact file is loaded rather than rewritten, and a
 * damaged or foreign file is computed again and replaced. Contexts made from the same requirement
 * share these files through the directory that BootstrapFileStore derives from the context
 * signature.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>

#include "hebase/CTile.h"
#include "hebase/Encoder.h"
#include "hebase/mockup/DebugContext.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/seal/SealCkksContext.h"
#include "hebase/utils/Directories.h"
#include "math/bootstrap/BootstrapEvaluator.h"
#include "math/bootstrap/seal/BootstrapFileStore.h"
#include "math/bootstrap/seal/SealBootstrapEvaluator.h"
#include "math/bootstrap/seal/SealBootstrapUtils.h"

namespace tilecrypt {
namespace {

// With 14 Chebyshev coefficients the approximation of the sine limits the
// precision: about 7 bits with q_0 = 2^10 times the scale.
constexpr double kTolerance = 2e-2;

// Bootstrappable SEAL CKKS, security 0: primes of 50 bits after a first one
// of 60, so that q_0 is 2^10 times the scale.
HeConfigRequirement bootReq(int slots, int depth, const BootstrapConfig& config)
{
  HeConfigRequirement r = HeConfigRequirement::insecure(slots, depth, 50, 10);
  r.bootstrappable = true;
  r.bootstrapConfig = config;
  return r;
}

std::shared_ptr<SealCkksContext> makeContext(const HeConfigRequirement& req)
{
  auto he = std::make_shared<SealCkksContext>();
  he->init(req);
  return he;
}

std::vector<double> randomReals(int n, unsigned seed)
{
  // A fixed seed makes each run draw the same values, so an error that exceeds the tolerance can
  // be reproduced.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1, 1);
  std::vector<double> v(static_cast<size_t>(n));
  for (double& x : v)
    x = d(gen);
  return v;
}

// Bootstraps an encryption of random reals at chain index 0 and returns the
// largest error; the result must stand at the target chain index.
double bootstrapError(const HeContext& he, int target, unsigned seed)
{
  Encoder enc(he);
  std::vector<double> v = randomReals(he.slotCount(), seed);
  CTile c(he);
  // Chain index 0 leaves no room for further multiplications, so the bootstrap alone has to raise
  // the ciphertext to the target.
  enc.encodeEncrypt(c, v, 0);
  c.bootstrap();
  // EXPECT rather than ASSERT lets the helper still measure and return the error when the index is
  // wrong.
  EXPECT_EQ(c.getChainIndex(), target);
  std::vector<double> got = enc.decryptDecodeDouble(c);
  // The result is the maximum absolute difference over all slots, so a single bad slot is enough
  // to fail the tolerance.
  double err = 0;
  for (size_t i = 0; i < v.size(); ++i)
    err = std::max(err, std::fabs(got[i] - v[i]));
  return err;
}

std::string layerFile(const HeContext& he, const SealBootstrapUtils& u, const std::string& prefix)
{
  // Only ENC_FFT_CI takes the encoding chain index and factor. Every other prefix, the mirror
  // included, takes the decoding ones, and the name is then resolved to a path inside the
  // signature's directory.
  const bool enc = prefix == "ENC_FFT_CI";
  return BootstrapFileStore(he.getSignature())
    .pathOf(SealBootstrapUtils::transformFileName(
      prefix, enc ? u.getEncodingChainIndex() : u.getDecodingChainIndex(),
      enc ? u.getEncFactor() : u.getDecFactor()));
}

const SealBootstrapUtils& utilsOf(const HeContext& he)
{
  auto impl = he.getBootstrapEvaluator().getImpl();
  // A reference dynamic_cast throws std::bad_cast when the evaluator is not the SEAL one, so the
  // test fails instead of reading the wrong type.
  return dynamic_cast<const SealBootstrapEvaluator&>(*impl).getUtils();
}

TEST(SealBootstrapTest, realVectorsComeBackAndFilesAreVerified)
{
  const BootstrapConfig config;
  const HeConfigRequirement req = bootReq(1024, 18, config);
  auto he = makeContext(req);
  // At depth 18 the default bootstrap costs 16 chain indexes, so 18 - 16 = 2.
  EXPECT_EQ(he->getChainIndexAfterBootstrapping(), 2);
  const double err = bootstrapError(*he, 2, 1);
  std::cout << "bootstrap error " << err << std::endl;
  EXPECT_LT(err, kTolerance);

  const SealBootstrapUtils& u = utilsOf(*he);
  const std::string enc = layerFile(*he, u, "ENC_FFT_CI");
  const std::string dec = layerFile(*he, u, "DEC_FFT_CI");
  const std::string mirror = layerFile(*he, u, "DEC_FFT_CI_MIRROR");
  struct stat st;
  // Masking with 0777 drops the file-type bits, which leaves only the permission bits to compare:
  // 0600 (owner read and write) for the layer file and 0700 for its directory.
  ASSERT_EQ(::stat(enc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(BootstrapFileStore(he->getSignature()).getDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // This reads the whole file as binary into one string, so byte-exact comparisons are possible
    // later.
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto put = [](const std::string& path, const std::string& data) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next context reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  };
  // A fresh context loads the stored layers: they are not written again.
  const std::string stored[3] = {bytes(enc), bytes(dec), bytes(mirror)};
  struct stat before;
  ASSERT_EQ(::stat(dec.c_str(), &before), 0);
  {
    auto fresh = makeContext(req);
    EXPECT_LT(bootstrapError(*fresh, 2, 2), kTolerance);
    struct stat after;
    ASSERT_EQ(::stat(dec.c_str(), &after), 0);
    // An unchanged inode shows the decoding file was not replaced by a new file while the fresh
    // context was set up.
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  // Corrupted, truncated and foreign files are computed again and replaced.
  std::string corrupted = stored[0];
  // Flipping one bit keeps the size unchanged, so only a check of the contents can notice the
  // damage.
  corrupted[corrupted.size() / 2] ^= 1;
  put(enc, corrupted);
  // The mirror file is cut to a third of its length.
  put(mirror, stored[2].substr(0, stored[2].size() / 3));
  // The decoding file receives the mirror's well-formed bytes, which makes it a valid file of
  // another transform.
  put(dec, stored[2]);
  {
    auto fresh = makeContext(req);
    // The fresh context has to reject all three files and still bootstrap within the tolerance.
    EXPECT_LT(bootstrapError(*fresh, 2, 3), kTolerance);
  }
  // Recomputation gives byte-identical files, so each one must have been both rejected and
  // rewritten.
  EXPECT_TRUE(bytes(enc) == stored[0]);
  EXPECT_TRUE(bytes(dec) == stored[1]);
  EXPECT_TRUE(bytes(mirror) == stored[2]);
}

TEST(SealBootstrapTest, testReductionsAndTargets)
{
  struct Case {
    const char* name;
    BootstrapConfig config;
  };
  // Each case changes one or two options from the default BootstrapConfig.
  std::vector<Case> cases(6);
  cases[0].name = "mock sin";
  cases[0].config.useMockSin = true;
  cases[1].name = "mock mod";
  cases[1].config.useMockMod = true;
  cases[2].name = "target 1, duplicated reals";
  cases[2].config.targetChainIndex = 1;
  cases[2].config.duplicateRealInput = true;
  cases[3].name = "30 Chebyshev coefficients";
  cases[3].config.nT = 30;
  cases[4].name = "both transforms by matrix";
  cases[4].config.coef2slotViaFFT = false;
  cases[4].config.slot2coefViaFFT = false;
  cases[5].name = "slot2coef by matrix (bit-reversed columns)";
  cases[5].config.slot2coefViaFFT = false;
  for (Case& c : cases) {
    c.config.storeEncMatrices = false;
    // nT 30 costs 18 chain indexes, the others 16.
    const int depth = c.config.nT == 30 ? 20 : 18;
    auto he = makeContext(bootReq(512, depth, c.config));
    // A targetChainIndex of -1 means no explicit target, and the expected index is then depth
    // minus the cost that getExpectedBSCost predicts. Case 2 sets 1 explicitly.
    const int target = c.config.targetChainIndex != -1
                         ? c.config.targetChainIndex
                         : depth - SealBootstrapUtils::getExpectedBSCost(c.config, 512);
    const double err = bootstrapError(*he, target, 4);
    std::cout << c.name << ": error " << err << std::endl;
    // With 30 coefficients the tolerance is tightened to 1e-4, because the 14-coefficient limit
    // noted at kTolerance no longer applies.
    EXPECT_LT(err, c.config.nT == 30 ? 1e-4 : kTolerance) << c.name;
  }
}

TEST(SealBootstrapTest, complexData)
{
  BootstrapConfig config;
  config.supportComplexData = true;
  config.storeEncMatrices = false;
  auto he = makeContext(bootReq(256, 18, config));
  // The expected index is read from the context instead of being fixed.
  const int target = he->getChainIndexAfterBootstrapping();
  std::vector<std::complex<double>> v(256);
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> d(-1, 1);
  for (auto& z : v)
    z = {d(gen), d(gen)};
  Encoder enc(*he);
  CTile c(*he);
  enc.encodeEncrypt(c, v, 0);
  c.bootstrap();
  EXPECT_EQ(c.getChainIndex(), target);
  std::vector<std::complex<double>> got = enc.decryptDecodeComplex(c);
  double err = 0;
  for (size_t i = 0; i < v.size(); ++i)
    err = std::max(err, std::abs(got[i] - v[i]));
  std::cout << "complex bootstrap error " << err << std::endl;
  EXPECT_LT(err, kTolerance);
}

// The evaluator on a debug context: SEAL beside its mockup twin, compared
// after every operation (the twin follows the raised ciphertext).
TEST(SealBootstrapTest, debugContext)
{
  BootstrapConfig config;
  config.storeEncMatrices = false;
  config.loadEncMatrices = false;
  const HeConfigRequirement req = bootReq(256, 18, config);
  auto seal = makeContext(req);
  MockupContext twin;
  twin.init(req);
  DebugContext debug(*seal, twin, 0.5, false);
  // The evaluator is built directly on the debug context rather than taken from
  // getBootstrapEvaluator, so each operation it issues is checked against the twin.
  SealBootstrapEvaluator ev(debug, config);
  Encoder enc(debug);
  std::vector<double> v = randomReals(256, 6);
  CTile c(debug);
  enc.encodeEncrypt(c, v, 0);
  ev.bootstrap(c);
  // Depth 18 with the default config lands at chain index 2, as in the first test.
  EXPECT_EQ(c.getChainIndex(), 2);
  std::vector<double> got = enc.decryptDecodeDouble(c);
  double err = 0;
  for (size_t i = 0; i < v.size(); ++i)
    err = std::max(err, std::fabs(got[i] - v[i]));
  EXPECT_LT(err, kTolerance);
}

} // namespace
} // namespace tilecrypt
