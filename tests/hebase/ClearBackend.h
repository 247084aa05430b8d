#ifndef TESTS_HEBASE_CLEARBACKEND_H
#define TESTS_HEBASE_CLEARBACKEND_H

// A tiny backend for testing the abstract layer: ciphertexts hold their slot
// values in the clear together with a chain index, a scale and a "mask" that
// follows the linear algebra of a real ciphertext's random component (a
// fresh encryption gets a random non-zero mask; a mask of zero means the
// ciphertext is transparent). The context records every backend call it
// cares about in a log so that tests can check what reached the backend.

#include <complex>
#include <memory>
#include <string>
#include <vector>

#include "hebase/AbstractCiphertext.h"
#include "hebase/AbstractEncoder.h"
#include "hebase/AbstractPlaintext.h"
#include "hebase/HeContext.h"
#include "math/bootstrap/impl/AbstractBootstrapEvaluator.h"

namespace tilecrypt {
namespace test {

using Complex = std::complex<double>;
using Values = std::vector<Complex>;

class ClearContext;

class ClearPlaintext : public AbstractPlaintext
{
public:
  Values vals;
  int chainIndex = -1;
  double scale = 1.0;

  explicit ClearPlaintext(const ClearContext& he);
  std::shared_ptr<AbstractPlaintext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;
  void setChainIndex(int ci) override;
  int getChainIndex() const override { return chainIndex; }
  void setScale(double s) override { scale = s; }
  double getScale() const override { return scale; }
  int slotCount() const override;

  const ClearContext& ctx() const;
};

class ClearCiphertext : public AbstractCiphertext
{
public:
  Values vals;
  int chainIndex = -1;
  double scale = 1.0;
  /// Zero means transparent.
  long long mask = 0;
  bool empty = true;
  std::pair<DeviceType, int> device{DEVICE_CPU, 0};

  explicit ClearCiphertext(const ClearContext& he);
  std::shared_ptr<AbstractCiphertext> doClone() const override;
  std::streamoff save(std::ostream& out) const override;
  std::streamoff load(std::istream& in) override;

  void add(const AbstractCiphertext& other) override;
  void addRaw(const AbstractCiphertext& other) override;
  void sub(const AbstractCiphertext& other) override;
  void subRaw(const AbstractCiphertext& other) override;
  void multiply(const AbstractCiphertext& other) override;
  void multiplyRaw(const AbstractCiphertext& other) override;
  void addPlain(const AbstractPlaintext& p) override;
  void addPlainRaw(const AbstractPlaintext& p) override;
  void subPlain(const AbstractPlaintext& p) override;
  void subPlainRaw(const AbstractPlaintext& p) override;
  void multiplyPlain(const AbstractPlaintext& p) override;
  void multiplyPlainRaw(const AbstractPlaintext& p) override;
  void square() override;
  void squareRaw() override;
  void multiplyScalar(int v) override;
  void relinearize() override {}
  void rescale() override;
  void rescaleRaw() override;
  void setScale(double s) override { scale = s; }
  double getScale() const override { return scale; }
  void conjugate() override;
  void conjugateRaw() override { conjugate(); }
  void negate() override;
  void rotate(int n) override;
  void toDevice(DeviceType type, int id) override;
  std::pair<DeviceType, int> getCurrentDevice() const override
  {
    return device;
  }
  void setChainIndex(int ci) override;
  int getChainIndex() const override { return chainIndex; }
  int slotCount() const override;
  bool isEmpty() const override { return empty; }
  bool isTransparent() const override { return !empty && mask == 0; }

  using AbstractCiphertext::setChainIndex;

  const ClearContext& ctx() const;

private:
  void addImpl(const AbstractCiphertext& other, double sign);
  void multiplyPlainImpl(const AbstractPlaintext& p);
  void checkLevel(int other) const;
};

class ClearEncoder : public AbstractEncoder
{
public:
  explicit ClearEncoder(const ClearContext& he);
  void setDefaultScale(double scale) override;
  double getDefaultScale(int chainIndex) const override;
  void restoreDefaultScale() override;
  void encode(AbstractPlaintext& p,
              const std::vector<double>& vals,
              int chainIndex) const override;
  void encode(AbstractPlaintext& p,
              const std::vector<Complex>& vals,
              int chainIndex) const override;
  std::vector<double> decodeDouble(const AbstractPlaintext& p) const override;
  std::vector<Complex> decodeComplex(const AbstractPlaintext& p) const override;
  void encrypt(AbstractCiphertext& c, const AbstractPlaintext& p) const override;
  void decrypt(AbstractPlaintext& p, const AbstractCiphertext& c) const override;
  const HeContext& getHeContext() const override;

  using AbstractEncoder::encode;

private:
  const ClearContext& he;
  double scale = 0;
};

class ClearBootstrapEvaluator : public AbstractBootstrapEvaluator
{
public:
  ClearBootstrapEvaluator(const ClearContext& he, const BootstrapConfig& cfg);
  void bootstrap(CTile& c) const override;
};

class ClearContext : public HeContext
{
public:
  /// Requirements with fewer slots are infeasible.
  int minFeasibleSlots = 4;
  /// Number of GPUs the context reports.
  int numGpus = 0;
  bool secretKey = false;
  /// Makes saveImpl fail after the common part was written.
  bool failSaveBody = false;
  /// Set by loadSecretKey; what follows the base part of the key record.
  int loadedKeyMarker = 0;
  /// Backend calls recorded by the ciphertexts, plaintexts and evaluator.
  mutable std::vector<std::string> log;
  /// The encoder is one shared object.
  std::shared_ptr<ClearEncoder> encoder;

  ClearContext();

  /// Test hooks.
  HeTraits& mutableTraits() { return traits; }
  void clearLog() const { log.clear(); }
  int countLog(const std::string& entry) const;

  void init(const HeConfigRequirement& req) override;
  void saveImpl(std::ostream& out, const PublicFunctions& pf) const override;
  void loadImpl(std::istream& in) override;
  bool isConfigRequirementFeasible(
    const HeConfigRequirement& req) const override;
  int getBestFeasibleMulDepth(const HeConfigRequirement& req) const override;
  std::shared_ptr<AbstractCiphertext> createAbstractCipher() const override;
  std::shared_ptr<AbstractPlaintext> createAbstractPlain() const override;
  std::shared_ptr<AbstractEncoder> getEncoder() const override;
  std::shared_ptr<AbstractBootstrapEvaluator> createAbstractBootstrapEvaluator(
    const BootstrapConfig& config) const override;
  bool hasSecretKey() const override { return secretKey; }
  int slotCount() const override;
  int getTopChainIndex() const override;
  int getSecurityLevel() const override { return 0; }
  void saveSecretKey(std::ostream& out, bool seedOnly) override;
  void loadSecretKey(std::istream& in, bool seedOnly) override;
  int getNumDevicesOfType(DeviceType type) const override;
  std::string getLibraryName() const override { return "ClearLib"; }
  std::string getSchemeName() const override { return "Clear"; }
  std::vector<double> getMaxAllowedValues() const override;
  std::shared_ptr<HeContext> clone() const override;
  double getAccurateScale(int chainIndex) const override { return 1024; }
  int getMinChainIndexForBootstrapping() const override;
  int getChainIndexAfterBootstrapping() const override;
  BootstrapConfig getBootstrapChainIndexes(
    const HeConfigRequirement& req) const override;
  int getMaxSupportedNumSlots() const override { return 64; }
  bool publicFunctionsSupported(const PublicFunctions& pf) const override;
};

/// A second backend whose only difference is its scheme name.
class OtherClearContext : public ClearContext
{
public:
  std::string getSchemeName() const override { return "Other"; }
  std::shared_ptr<HeContext> clone() const override;
};

/// An initialised clear context: 8 slots, top chain index 5.
std::shared_ptr<ClearContext> makeContext(
  const PublicFunctions& pf = PublicFunctions());

/// The requirement makeContext uses.
HeConfigRequirement clearRequirement(int numSlots = 8, int depth = 5);

} // namespace test
} // namespace tilecrypt

#endif
