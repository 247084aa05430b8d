#ifndef SRC_MATH_TTTILEMAPPINGREPOSITORY_H
#define SRC_MATH_TTTILEMAPPINGREPOSITORY_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hebase/utils/Printable.h"
#include "math/TTTileMapping.h"

namespace tilecrypt {

/// The process-wide cache of tile mappings, one per distinct shape text
/// (the shape's text at VERBOSITY_REGULAR is the only identity). A mapping is
/// built on the first request for its shape, under the repository's mutex,
/// and stays cached until clear() or process exit; callers share ownership,
/// so a mapping in use survives clear().
class TTTileMappingRepository : public Printable
{
public:
  /// The single instance, created on first use.
  static TTTileMappingRepository& get();

  TTTileMappingRepository(const TTTileMappingRepository&) = delete;
  TTTileMappingRepository& operator=(const TTTileMappingRepository&) = delete;
  ~TTTileMappingRepository() override;

  /// The cached mapping of the shape; every hit counts one more tile tensor
  /// served.
  std::shared_ptr<const TTTileMapping> getTileMapping(const TTShape& shape);

  /// Sum of the usage counts of all cached mappings.
  int getNumTileTensors() const;

  /// Drops every cached mapping.
  void clear();

  /// Usage report: tensors served, unique shapes, memory used against what
  /// one table per tile tensor would cost. Nothing at VERBOSITY_NONE.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;

private:
  TTTileMappingRepository();

  mutable std::mutex mutex;
  std::map<std::string, std::shared_ptr<TTTileMapping>> mappings;
};

} // namespace tilecrypt

#endif
