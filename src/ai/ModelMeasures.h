#ifndef SRC_AI_MODELMEASURES_H
#define SRC_AI_MODELMEASURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class JsonWrapper;

/// Estimated costs of running an encrypted model under one HE profile. Times
/// are in microseconds and memory in bytes; -1 means not estimated.
class ModelMeasures : public Saveable
{
public:
  /// Most rotation offsets read from a stream.
  static constexpr int MAX_ROTATIONS = 100000;

  int64_t predictCpuTime = -1;
  int64_t fitCpuTime = -1;
  int64_t initModelCpuTime = -1;
  int64_t decryptModelCpuTime = -1;
  int64_t encryptInputCpuTime = -1;
  int64_t decryptAesInputCpuTime = -1;
  int64_t packAesInputCpuTime = -1;
  int64_t adjustGenericInputCpuTime = -1;
  int64_t decryptOutputCpuTime = -1;
  int64_t modelMemory = -1;
  int64_t inputMemory = -1;
  int64_t outputMemory = -1;
  int64_t contextMemory = -1;
  int64_t clientLatency = -1;
  int64_t serverLatency = -1;
  int64_t clientUploadTime = -1;
  int64_t serverUploadTime = -1;
  int64_t latency = -1;
  /// Samples per second.
  double throughput = -1.0;
  int chainIndexConsumedByModel = -1;
  int chainIndexConsumedTotal = -1;
  int bootstraps = -1;
  /// Distinct rotation offsets used, ascending.
  std::vector<int> usedRotations;

  ModelMeasures();
  ModelMeasures(const ModelMeasures& src) = default;
  ModelMeasures& operator=(const ModelMeasures& src) = default;
  ~ModelMeasures() override;

  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  int getContextId() const override { return -1; }
  void saveImpl(std::ostream& out) const override;
  /// Unchanged on failure.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "ModelMeasures"; }

  /// Every measure but usedRotations, under prefix + its key.
  void toJson(JsonWrapper& jw, const std::string& prefix) const;
  /// Reads what toJson writes; usedRotations is kept. Unchanged on failure.
  void fromJson(const JsonWrapper& jw, const std::string& prefix);

  /// "name: value/1e6" and a newline; nothing for -1.
  static void printMeasure(std::ostream& out,
                           const std::string& name,
                           int64_t value);

  bool operator==(const ModelMeasures& other) const;
  bool operator!=(const ModelMeasures& other) const
  {
    return !(*this == other);
  }

private:
  struct Int64Field
  {
    int64_t ModelMeasures::*member;
    const char* key;
  };
  static const std::vector<Int64Field>& int64Fields();
};

} // namespace tilecrypt

#endif
