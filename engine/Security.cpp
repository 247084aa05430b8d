/*
 * Checks and estimates lattice security from a fixed table of the largest total modulus in bits
 * per ring dimension at levels 128, 192 and 256. maxModulusBits is the lookup the other functions
 * build on: level 0 maps to kNoModulusBound and a dimension absent from the table maps to 0.
 * checkSecurity turns the bound into exceptions, largestSecurityLevel searches from the strictest
 * level down, and estimateSecurityBits interpolates the table into a continuous figure.
 */
#include "engine/Security.h"

#include <array>
#include <cmath>
#include <vector>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tilecrypt::engine {

namespace {

struct Row {
  size_t ringDimension;
  int bits128, bits192, bits256;
};

// Within each row the bound falls as the level rises, which estimateSecurityBits relies on when it
// places a modulus between two levels.
constexpr Row kTable[] = {
    {1024, 27, 19, 14},      {2048, 54, 37, 29},      {4096, 109, 75, 58},
    {8192, 218, 152, 118},   {16384, 438, 305, 237},  {32768, 881, 611, 476},
    {65536, 1772, 1228, 956}, {131072, 3522, 2410, 1866},
};

const Row* findRow(size_t n) {
  for (const Row& r : kTable)
    if (r.ringDimension == n) return &r;
  return nullptr;
}

std::string levelError(int level) {
  return "unsupported security level " + std::to_string(level) + " (expected 0, 128, 192 or 256)";
}

}  // namespace

bool isValidSecurityLevel(int securityLevel) {
  return securityLevel == 0 || securityLevel == 128 || securityLevel == 192 ||
         securityLevel == 256;
}

int maxModulusBits(size_t ringDimension, int securityLevel) {
  if (!isValidSecurityLevel(securityLevel)) throw std::invalid_argument(levelError(securityLevel));
  if (securityLevel == 0) return kNoModulusBound;
  const Row* row = findRow(ringDimension);
  // A dimension with no row yields 0, so no positive modulus size meets the bound.
  if (!row) return 0;
  switch (securityLevel) {
    case 128:
      return row->bits128;
    case 192:
      return row->bits192;
    // Only 256 reaches here, since invalid levels threw and level 0 returned above.
    default:
      return row->bits256;
  }
}

void checkSecurity(size_t ringDimension, double totalModulusBits, int securityLevel) {
  // The level and the modulus size are validated before the level-0 return, so even explicitly
  // insecure parameters must be well-formed.
  if (!isValidSecurityLevel(securityLevel)) throw std::invalid_argument(levelError(securityLevel));
  if (!std::isfinite(totalModulusBits) || totalModulusBits < 0)
    throw std::invalid_argument("invalid total modulus size: " + std::to_string(totalModulusBits) +
                                " bits");
  if (securityLevel == 0) return;
  if (!findRow(ringDimension))
    throw std::invalid_argument("ring dimension " + std::to_string(ringDimension) +
                                " has no entry in the security table; it is accepted only at "
                                "security level 0 (insecure)");
  const int bound = maxModulusBits(ringDimension, securityLevel);
  if (totalModulusBits > bound) {
    char bits[32];
    std::snprintf(bits, sizeof bits, "%.2f", totalModulusBits);
    throw std::invalid_argument("insecure parameters: a " + std::string(bits) +
                                "-bit modulus with ring dimension " + std::to_string(ringDimension) +
                                " exceeds the " + std::to_string(bound) + "-bit bound for " +
                                std::to_string(securityLevel) +
                                "-bit security (use security level 0 to allow insecure parameters)");
  }
}

int largestSecurityLevel(size_t ringDimension, double totalModulusBits) {
  if (!std::isfinite(totalModulusBits) || totalModulusBits < 0) return 0;
  // Tried from strictest down, so the first bound met is the highest level; for a dimension
  // missing from the table every bound is 0 and all levels are skipped.
  for (int level : {256, 192, 128}) {
    const int bound = maxModulusBits(ringDimension, level);
    if (bound > 0 && totalModulusBits <= bound) return level;
  }
  return 0;
}

double estimateSecurityBits(double ringDimension, double log2Modulus) {
  if (!(ringDimension > 0) || !(log2Modulus > 0)) return 0;
  // Table rows present for powers of two.
  const int levels[3] = {128, 192, 256};
  std::vector<double> dims;
  std::vector<std::array<double, 3>> bounds;
  // maxModulusBits returns 0 for dimensions without a row, so only table rows are collected, in
  // increasing order.
  for (size_t n = 1024; n <= (size_t{1} << 20); n *= 2) {
    if (maxModulusBits(n, 128) <= 0) continue;
    dims.push_back(static_cast<double>(n));
    bounds.push_back({static_cast<double>(maxModulusBits(n, 128)), static_cast<double>(maxModulusBits(n, 192)),
                      static_cast<double>(maxModulusBits(n, 256))});
  }
  if (dims.empty() || ringDimension < dims.front()) return 0;
  std::array<double, 3> b{};
  if (ringDimension >= dims.back()) {
    // Beyond the last row the bounds grow in proportion to the dimension: 262144 gives a 128-bit
    // bound of 3522 * 2 = 7044.
    for (int k = 0; k < 3; ++k) b[k] = bounds.back()[k] * ringDimension / dims.back();
  } else {
    size_t i = 0;
    while (dims[i + 1] < ringDimension) ++i;
    // Linear interpolation between neighbouring rows: 3072 lies halfway between 2048 and 4096, so
    // f = 0.5 and the 128-bit bound is 54 + 0.5 * 55 = 81.5.
    const double f = (ringDimension - dims[i]) / (dims[i + 1] - dims[i]);
    for (int k = 0; k < 3; ++k) b[k] = bounds[i][k] + f * (bounds[i + 1][k] - bounds[i][k]);
  }
  if (log2Modulus > b[0]) return 0;
  // Below the 256-bit bound the estimate rises in inverse proportion to the modulus: dimension
  // 8192 with 59 bits gives 256 * 118 / 59 = 512.
  if (log2Modulus <= b[2]) return 256.0 * b[2] / log2Modulus;
  const int k = log2Modulus > b[1] ? 0 : 1;
  // Dimension 8192 with 185 bits lies above b[1] = 152, so k = 0 and f = (218 - 185) / (218 - 152)
  // = 0.5, giving 128 + 0.5 * 64 = 160.
  const double f = (b[k] - log2Modulus) / (b[k] - b[k + 1]);
  return levels[k] + f * (levels[k + 1] - levels[k]);
}

}  // namespace tilecrypt::engine
