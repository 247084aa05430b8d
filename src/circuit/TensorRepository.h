#ifndef SRC_CIRCUIT_TENSORREPOSITORY_H
#define SRC_CIRCUIT_TENSORREPOSITORY_H

#include <atomic>
#include <complex>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "hebase/utils/Saveable.h"
#include "math/ComplexTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTShape.h"

namespace tilecrypt {
class TTTileMapping;
namespace circuit {



/// Whole cleartext tensors, each with the tile-tensor shape to pack it in,
/// under integer tensor ids. A recording stores each tensor a tile tensor is
/// encoded from once; a run cuts single tiles out of them.
///
/// add and remove may be called from many threads at once; extraction and
/// save take no lock and run once the entries no longer change.
class TensorRepository : public SaveableBasic
{
public:
  /// Largest number of entries accepted when loading.
  static constexpr size_t MAX_LOADED_ENTRIES = 100000;

  TensorRepository();
  ~TensorRepository() override;
  TensorRepository(const TensorRepository&) = delete;
  TensorRepository& operator=(const TensorRepository&) = delete;

  /// Stores the tensor under the id unless the id is present already (then
  /// nothing changes).
  void add(int tensorId, const DoubleTensor& tensor, const TTShape& shape);
  void add(int tensorId, const ComplexTensor& tensor, const TTShape& shape);

  /// Erases the entry of the id, if any.
  void remove(int tensorId);

  /// Whether the id is present, and whether its tensor is held in complex
  /// form (the id must be present).
  bool has(int tensorId) const;
  bool isComplex(int tensorId) const;
  int getNumEntries() const { return static_cast<int>(entries.size()); }

  /// The slot values of one tile of the tensor packed in its shape. The
  /// double form requires a tensor held as real, the complex form one held
  /// as complex.
  void extractTileValues(std::vector<double>& out,
                         int tensorId,
                         int tileIndex) const;
  void extractTileValues(std::vector<std::complex<double>>& out,
                         int tensorId,
                         int tileIndex) const;

  /// Draws the next tensor id.
  int drawTensorId() { return nextTensorId.fetch_add(1); }
  int getNextTensorId() const { return nextTensorId.load(); }

  std::streamoff save(std::ostream& out) const override;
  /// Refuses a stream whose next tensor id is not above every stored id,
  /// or whose entries hold no tensor or two (tile extraction checks every
  /// element index against its tensor).
  /// On failure the repository keeps its previous content.
  std::streamoff load(std::istream& in) override;

private:
  struct Entry
  {
    DoubleTensor doubleTensor;
    ComplexTensor complexTensor;
    TTShape shape;
    std::shared_ptr<const TTTileMapping> tileMapping;
  };

  /// Stores the entry under the id unless the id is present; takes the
  /// shape's mapping.
  void insert(int tensorId, Entry&& e);
  const Entry& getEntry(int tensorId) const;
  static std::shared_ptr<const TTTileMapping> mappingFor(const TTShape& shape);

  std::map<int, Entry> entries;
  std::atomic<int> nextTensorId{1};
  std::mutex repositoryMutex;
};

} // namespace circuit
} // namespace tilecrypt

#endif
