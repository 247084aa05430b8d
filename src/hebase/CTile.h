#ifndef SRC_HEBASE_CTILE_H
#define SRC_HEBASE_CTILE_H

#include <complex>
#include <iostream>
#include <memory>
#include <string>

#include "hebase/AbstractCiphertext.h"
#include "hebase/Tile.h"

namespace tilecrypt {

class HeContext;
class PTile;

/// The user-facing ciphertext: a value class around one backend ciphertext.
/// Before forwarding an operation it bootstraps automatically before
/// multiplications, aligns the chain indexes of the operands, normalises
/// rotation offsets, takes shortcuts for scalars that are integers or real,
/// and masks transparent results.
class CTile : public Tile
{
public:
  /// An empty ciphertext of the context.
  explicit CTile(const HeContext& he);
  CTile(const CTile& src);
  CTile(CTile&& src) noexcept;
  CTile& operator=(const CTile& src);
  CTile& operator=(CTile&& src) noexcept;
  ~CTile() override;

  // Tile.
  CTile* clone() const override;
  std::shared_ptr<Tile> cloneSharedPtr() const override;
  int64_t getEstimatedMemoryUsageBytes() const override;
  void reduceChainIndex() override;
  void setChainIndex(int chainIndex) override;
  int getChainIndex() const override;
  void setScale(double scale) override;
  double getScale() const override;
  void toDevice(DeviceType type, int deviceId) override;
  std::pair<DeviceType, int> getCurrentDevice() const override;
  int slotCount() const override;
  void addTo(CTile& target) const override;
  void addToRaw(CTile& target) const override;
  void subFrom(CTile& target) const override;
  void subFromRaw(CTile& target) const override;
  void multiplyToRaw(CTile& target) const override;
  void multiplyTo(CTile& target) const override;

  /// Rotates left by n (slot i receives slot i + n); n is taken modulo the
  /// slot count and a rotation by 0 does nothing.
  void rotate(int n) override;

  // Saveable.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  int getContextId() const override;
  void saveImpl(std::ostream& out) const override;
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override;

  const HeContext& getHeContext() const;

  CTile getConjugate() const;
  CTile getMultiply(const CTile& other) const;

  int getSize() const;
  bool isEmpty() const;

  void relinearize();
  void rescale();
  void rescaleRaw();
  void conjugate();
  void conjugateRaw();
  void negate();
  void multiplyByChangingScale(double factor);
  void multiplyImaginaryUnit();
  void nullifyImaginaryPart();

  /// innerSum(1, slotCount(), false).
  void innerSum();
  void innerSum(int rot1, int rot2, bool reverse);
  /// multiplySlots(1, slotCount(), false).
  void multiplySlots();
  void multiplySlots(int rot1, int rot2, bool reverse);
  void sumExpBySquaringLeftToRight(int n);
  void sumExpBySquaringRightToLeft(int n);

  void add(const CTile& other);
  void addRaw(const CTile& other);
  void sub(const CTile& other);
  void subRaw(const CTile& other);
  void multiply(const CTile& other);
  void multiplyRaw(const CTile& other);

  void addPlain(const PTile& other);
  void addPlainRaw(const PTile& other);
  void subPlain(const PTile& other);
  void subPlainRaw(const PTile& other);
  void multiplyPlain(const PTile& other);
  void multiplyPlainRaw(const PTile& other);

  void addTile(const Tile& other);
  void addTileRaw(const Tile& other);
  void subTile(const Tile& other);
  void subTileRaw(const Tile& other);
  void multiplyTile(const Tile& other);
  void multiplyTileRaw(const Tile& other);

  void square();
  void squareRaw();
  void addScalar(int v);
  void addScalar(double v);
  void addScalar(const std::complex<double>& v);
  void multiplyScalar(int v);
  void multiplyScalar(double v);
  void multiplyScalar(const std::complex<double>& v);
  void multiplyScalarRaw(double v);
  void multiplyScalarRaw(const std::complex<double>& v);

  /// Bootstraps through the context's bootstrap evaluator.
  void bootstrap();

  /// With automatic bootstrapping on, bootstraps this tile when it sits at
  /// the context's minimal chain index for bootstrapping.
  void handleAutomaticBs();

  /// handleAutomaticBs() on this tile; returns a bootstrapped copy of other
  /// when other needs one, else an empty pointer.
  std::shared_ptr<CTile> handleAutomaticBs(const CTile& other);

  /// Lowers the higher of the two chain indexes: this tile in place, or a
  /// returned copy of other.
  std::shared_ptr<CTile> makeChainIndexesEqual(const CTile& other);

  /// Returns p re-encoded at this tile's chain index when p is lower, or a
  /// lowered copy of p when it is higher; the ciphertext is never lowered.
  std::shared_ptr<PTile> makeChainIndexesEqual(const PTile& p);

  /// Sets the last n slots to 0.
  void clearLastNSlots(int n);

  /// Checks the scale against targetScale (the context's accurate scale at
  /// this chain index when negative) and optionally sets it.
  void assertCorrectScale(const std::string& message,
                          double warnEpsilon,
                          double errorEpsilon,
                          bool fix,
                          double targetScale);

  /// The backend ciphertext.
  const AbstractCiphertext& getImpl() const { return *impl; }
  AbstractCiphertext& getImpl() { return *impl; }
  std::shared_ptr<AbstractCiphertext> getImplSharedPtr() const { return impl; }

private:
  std::shared_ptr<AbstractCiphertext> impl;
};

/// Loads a saved CTile by its class name.
std::shared_ptr<CTile> loadCTile(const HeContext& he, std::istream& in);
std::shared_ptr<CTile> loadCTileFromFile(const HeContext& he,
                                         const std::string& fileName);

} // namespace tilecrypt

#endif
