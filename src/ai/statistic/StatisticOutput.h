#ifndef SRC_AI_STATISTIC_STATISTICOUTPUT_H
#define SRC_AI_STATISTIC_STATISTICOUTPUT_H

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

class HeContext;

/// The encrypted result of a statistic: saveable (also by class name) and
/// decrypted into JSON by the holder of the secret key.
class StatisticOutput : public Saveable
{
public:
  explicit StatisticOutput(const HeContext& he) : he(he) {}
  ~StatisticOutput() override;

  int getContextId() const override;
  /// "heatmap", "histogram", "simpleStats" or "multiple_statistics".
  virtual std::string getStatisticType() const = 0;
  /// Decrypts the result (the context must hold the secret key).
  virtual nlohmann::json decryptDecode() const = 0;

protected:
  const HeContext& he;
};

/// Several statistic outputs; decrypts into one JSON object with a member
/// per statistic type. Saved under the class name "StatisticOutputs".
class StatisticOutputs : public StatisticOutput
{
public:
  explicit StatisticOutputs(const HeContext& he) : StatisticOutput(he) {}

  void addOutput(std::shared_ptr<StatisticOutput> output);
  const std::vector<std::shared_ptr<StatisticOutput>>& getOutputs() const
  {
    return outputs;
  }

  std::string getStatisticType() const override
  {
    return "multiple_statistics";
  }
  /// Null when empty; otherwise an object whose member named by each
  /// output's type holds its decryption (a later output of the same type
  /// replaces an earlier one).
  nlohmann::json decryptDecode() const override;

  void saveImpl(std::ostream& out) const override;
  /// On failure the collection is left as it was.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "StatisticOutputs"; }

private:
  std::vector<std::shared_ptr<StatisticOutput>> outputs;
};

/// Loads any saved statistic output by its class name.
std::shared_ptr<StatisticOutput> loadStatisticOutput(const HeContext& he,
                                                     std::istream& in);
std::shared_ptr<StatisticOutput> loadStatisticOutputFromFile(
  const HeContext& he,
  const std::string& fileName);

} // namespace tilecrypt

#endif
