#ifndef SRC_HEBASE_ENCODER_H
#define SRC_HEBASE_ENCODER_H

#include <complex>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hebase/utils/DeviceType.h"

namespace tilecrypt {

class HeContext;
class AbstractEncoder;
class CTile;
class PTile;
class Tile;
class MTile;

/// Moves values between native vectors and tiles through the context's
/// backend encoder, checking and resolving chain indexes. Cheap to create.
class Encoder
{
public:
  /// Takes the context's backend encoder and sets its default device to the
  /// context's default device.
  explicit Encoder(const HeContext& he);
  ~Encoder();

  /// -1 when the context has no explicit chain indexes; else chainIndex, with
  /// -1 meaning the top chain index. Throws std::invalid_argument outside
  /// [-1, top].
  int validateChainIndex(int chainIndex) const;

  void setDefaultDevice(DeviceType type, int deviceId);
  std::pair<DeviceType, int> getDefaultDevice() const;
  void setDefaultScale(double scale);
  double getDefaultScale(int chainIndex = -1) const;
  void restoreDefaultScale();
  void setDecryptAddedNoiseEnabled(bool enabled);
  bool getDecryptAddedNoiseEnabled() const;
  void setDecryptAddedNoisePrecision(int precision);
  int getDecryptAddedNoisePrecision() const;

  void encode(PTile& p, int v, int chainIndex = -1) const;
  void encode(PTile& p, double v, int chainIndex = -1) const;
  void encode(PTile& p, const std::complex<double>& v, int chainIndex = -1) const;
  void encode(PTile& p, const std::vector<int>& vals, int chainIndex = -1) const;
  void encode(PTile& p, const std::vector<long>& vals, int chainIndex = -1) const;
  void encode(PTile& p,
              const std::vector<double>& vals,
              int chainIndex = -1) const;
  void encode(PTile& p,
              const std::vector<std::complex<double>>& vals,
              int chainIndex = -1) const;

  /// Encodes the message that m holds.
  void encode(PTile& p, const MTile& m, int chainIndex = -1) const;

  std::vector<int> decodeInt(const PTile& p) const;
  std::vector<long> decodeLong(const PTile& p) const;
  std::vector<double> decodeDouble(const PTile& p) const;
  std::vector<std::complex<double>> decodeComplex(const PTile& p) const;

  void encrypt(CTile& c, const PTile& p) const;
  void decrypt(PTile& p, const CTile& c) const;

  void encodeEncrypt(CTile& c, int v, int chainIndex = -1) const;
  void encodeEncrypt(CTile& c, double v, int chainIndex = -1) const;
  void encodeEncrypt(CTile& c,
                     const std::complex<double>& v,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTile& c,
                     const std::vector<int>& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTile& c,
                     const std::vector<long>& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTile& c,
                     const std::vector<double>& vals,
                     int chainIndex = -1) const;
  void encodeEncrypt(CTile& c,
                     const std::vector<std::complex<double>>& vals,
                     int chainIndex = -1) const;

  std::vector<int> decryptDecodeInt(const CTile& c) const;
  std::vector<long> decryptDecodeLong(const CTile& c) const;
  std::vector<double> decryptDecodeDouble(const CTile& c) const;
  std::vector<std::complex<double>> decryptDecodeComplex(const CTile& c) const;

  /// Returns the largest absolute difference; throws on a mismatch.
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<int>& expected,
                      double eps = 1e-6,
                      bool percent = false) const;
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<long>& expected,
                      double eps = 1e-6,
                      bool percent = false) const;
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<double>& expected,
                      double eps = 1e-6,
                      bool percent = false) const;
  double assertEquals(const CTile& c,
                      const std::string& title,
                      const std::vector<std::complex<double>>& expected,
                      double eps = 1e-6,
                      bool percent = false) const;

  /// Prints the largest, mean and standard deviation of the differences
  /// between the decrypted slots and expected (which needs at least one value
  /// per slot).
  void printErrorStats(CTile& c,
                       std::vector<double> expected,
                       std::ostream& out = std::cout,
                       bool asCsv = false) const;

  /// dst becomes a copy of a CTile source, or the encryption of a PTile one.
  void encryptTile(CTile& dst, const Tile& src) const;

  /// The decoded values of a CTile or a PTile.
  std::vector<double> decryptDecodeTileDouble(const Tile& t) const;

  const HeContext& getHeContext() const { return he; }

private:
  const HeContext& he;
  std::shared_ptr<AbstractEncoder> impl;
};

} // namespace tilecrypt

#endif
