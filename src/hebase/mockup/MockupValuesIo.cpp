/*
 * Writes and reads the scale, slot count and slot values in the one binary layout shared by mockup
 * plaintexts and ciphertexts.
 */
#include "hebase/mockup/MockupValuesIo.h"

#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

void MockupValuesIo::write(std::ostream& out,
                           double scale,
                           const std::vector<std::complex<long double>>& vals)
{
  BinIoUtils::writeDouble(out, scale);
  BinIoUtils::writeSizeT(out, vals.size());
  for (const auto& v : vals) {
    // The real part comes before the imaginary part, the order that read expects.
    BinIoUtils::writeLongDouble(out, v.real());
    BinIoUtils::writeLongDouble(out, v.imag());
  }
}

void MockupValuesIo::read(std::istream& in,
                          double& scale,
                          std::vector<std::complex<long double>>& vals)
{
  scale = BinIoUtils::readDouble(in);
  // The count is checked against MAX_NUM_SLOTS before resize, so a corrupt count cannot allocate
  // an oversized vector.
  size_t n = BinIoUtils::readSizeTChecked(in, MAX_NUM_SLOTS);
  vals.resize(n);
  for (size_t i = 0; i < n; ++i) {
    long double re = BinIoUtils::readLongDouble(in);
    long double im = BinIoUtils::readLongDouble(in);
    vals[i] = std::complex<long double>(re, im);
  }
}

} // namespace tilecrypt
