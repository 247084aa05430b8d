#ifndef SRC_AI_MODELMODE_H
#define SRC_AI_MODELMODE_H

#include <optional>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {

/// One way of laying out a model's tensors in tiles: the number of tile
/// dimensions, the tile dimensions carrying the batch of the inputs and of
/// the outputs, and the dimensions kept at tile size 1. An HE profile names
/// its mode by name.
///
/// outputsBatchDim has a value only if inputsBatchDim has one.
class ModelMode : public SaveableBasic
{
public:
  /// Name of the mode of transformer networks.
  static const std::string TRANSFORMER_MODE;
  /// Number of tile dimensions of the transformer mode.
  static constexpr int TRANSFORMER_ORDER = 3;

  /// Longest name read from a stream.
  static constexpr int64_t MAX_NAME_LENGTH = 10240;
  /// Longest list of degenerate dimensions read from a stream.
  static constexpr int MAX_DEGENERATE_DIMS = 100000;

  std::string name;
  int tileDims = 0;
  std::optional<int> inputsBatchDim;
  std::optional<int> outputsBatchDim;
  /// Least number of slots this mode needs; -1: no bound of its own.
  int minNumSlots = -1;
  std::vector<int> degenerateDims;

  ModelMode();
  ModelMode(const ModelMode& src) = default;
  ModelMode& operator=(const ModelMode& src) = default;
  ~ModelMode() override;

  bool hasInputsBatchDim() const;
  bool hasOutputsBatchDim() const;
  std::optional<int> getInputsBatchDim() const { return inputsBatchDim; }
  std::optional<int> getOutputsBatchDim() const { return outputsBatchDim; }
  bool isInputsBatchDim(int dim) const;
  /// Whether dim is listed as degenerate; dim must be below tileDims.
  bool isDimDegenerate(int dim) const;
  bool hasNonDegenerateInputsBatchDim() const;

  bool operator==(const ModelMode& other) const;
  bool operator!=(const ModelMode& other) const { return !(*this == other); }

  std::streamoff save(std::ostream& out) const override;

  /// Reads the saved form, setting every field (an absent batch dimension
  /// clears the member). Unchanged on failure.
  std::streamoff load(std::istream& in) override;
};

} // namespace tilecrypt

#endif
