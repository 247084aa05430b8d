#ifndef SRC_CIRCUIT_TYPES_H
#define SRC_CIRCUIT_TYPES_H

#include <complex>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "hebase/utils/Saveable.h"

namespace tilecrypt {
namespace circuit {

/// The cleartext slot values of one plaintext or one unlabeled ciphertext
/// input of a circuit, with the chain index to encode them at.
///
/// Three storage forms: complex values as recorded (TYPE_COMPLEX), real
/// values when every imaginary part is exactly 0 (TYPE_REAL), and a packed
/// real form (TYPE_PACKED_8DUP64) that keeps 512 of 32768 values when they are
/// 64 blocks of 512 values, each block one sequence of 8 values repeated 64
/// times. Objects move only forward through the forms (compress,
/// pack8dup64). Created and compressed by one thread, then read by many.
class LeveledRawValues : public Saveable
{
public:
  static constexpr int TYPE_COMPLEX = 0;
  static constexpr int TYPE_REAL = 1;
  static constexpr int TYPE_PACKED_8DUP64 = 2;

  static constexpr int SEQ_SIZE = 8;
  static constexpr int NUM_SEQUENCES = 64;
  /// Largest vector count accepted when loading.
  static constexpr int MAX_LOADED_VALUES = 100000;

  /// An empty object in the complex form, chain index 0 (for loading).
  LeveledRawValues();
  LeveledRawValues(const std::vector<std::complex<double>>& values,
                   int chainIndex);
  ~LeveledRawValues() override;

  /// Moves to the real form when every imaginary part is exactly 0, then to
  /// the packed form when the internal flag
  /// "leveledRawValuesSimpleDupCompression" asks for it.
  void compress();

  /// Moves a real object of 32768 values to the packed form when they repeat
  /// as described above; otherwise changes nothing.
  void pack8dup64();

  /// The 32768 values of a packed object.
  std::vector<double> unpack8dup64() const;

  /// The values in complex form, whatever the storage form.
  std::vector<std::complex<double>> getComplexValues() const;

  /// Signature of the stored form and the chain index; equal contents in one
  /// form give equal signatures within one process.
  uint64_t getSignature() const;
  static uint64_t getSignature(const std::vector<double>& vals);
  static uint64_t getSignature(const std::vector<std::complex<double>>& vals);
  /// Folds one value into a running hash.
  static void updateHash(uint64_t& h, double x);

  /// Exact equality of the chain index and of this object's kind of vector.
  bool equals(const LeveledRawValues& other) const;

  /// " CI=<ci> (<values as complex numbers>)".
  void print(std::ostream& os) const;

  int getType() const { return type; }
  const std::vector<std::complex<double>>& getComplexVals() const
  {
    return complexVals;
  }
  const std::vector<double>& getDoubleVals() const { return doubleVals; }
  int getChainIndex() const { return ci; }
  void setChainIndex(int chainIndex) { ci = chainIndex; }

  // Saveable.
  void debugPrint(const std::string& title,
                  Verbosity verbosity,
                  std::ostream& out) const override;
  int getContextId() const override { return -1; }
  void saveImpl(std::ostream& out) const override;
  /// On failure the object keeps its previous content.
  void loadImpl(std::istream& in) override;
  std::string getClassNameImpl() const override { return "LeveledRawValues"; }

private:
  int type = TYPE_COMPLEX;
  std::vector<std::complex<double>> complexVals;
  std::vector<double> doubleVals;
  int ci = 0;
};

} // namespace circuit
} // namespace tilecrypt

#endif
