#ifndef SRC_HEBASE_MOCKUP_MOCKUPVALUESIO_H
#define SRC_HEBASE_MOCKUP_MOCKUPVALUESIO_H

#include <complex>
#include <iostream>
#include <vector>

namespace tilecrypt {

/// The part of the saved mockup ciphertexts and plaintexts after their chain
/// index: the scale, the slot count and the slot values (real, then
/// imaginary part of each, stored as doubles).
class MockupValuesIo
{
public:
  /// The largest slot count accepted when reading.
  static constexpr size_t MAX_NUM_SLOTS = 100000;

  static void write(std::ostream& out,
                    double scale,
                    const std::vector<std::complex<long double>>& vals);

  /// Reads into scale and vals; on failure vals may hold partial data.
  static void read(std::istream& in,
                   double& scale,
                   std::vector<std::complex<long double>>& vals);
};

} // namespace tilecrypt

#endif
