#ifndef SRC_HEBASE_ABSTRACTENCODER_H
#define SRC_HEBASE_ABSTRACTENCODER_H

#include <complex>
#include <string>
#include <utility>
#include <vector>

#include "hebase/utils/DeviceType.h"

namespace tilecrypt {

class HeContext;
class AbstractCiphertext;
class AbstractPlaintext;
class AbstractMessage;

/// The backend encoder of a context: encodes native values into plaintexts
/// and decodes them, encrypts and decrypts. Many operations have defaults
/// built on the pure ones. Its default device (and, where supported, default
/// scale and noise settings) is shared by every user of the context, who sets
/// what it needs before each use.
class AbstractEncoder
{
public:
  /// Compares actual against expected slot by slot (relative to the actual
  /// value when percent is set) and returns the largest absolute difference;
  /// on the first failing slot prints a report and throws.
  virtual double assertEqualsHelper(
    const std::string& title,
    const std::vector<std::complex<double>>& actual,
    const std::vector<std::complex<double>>& expected,
    double eps,
    bool percent) const;

  AbstractEncoder();
  virtual ~AbstractEncoder();

  virtual void setDefaultDevice(DeviceType type, int deviceId);
  virtual std::pair<DeviceType, int> getDefaultDevice() const;

  virtual void setDefaultScale(double scale);
  virtual double getDefaultScale(int chainIndex) const;
  virtual void restoreDefaultScale();

  virtual void setDecryptAddedNoiseEnabled(bool enabled);
  virtual bool getDecryptAddedNoiseEnabled() const;
  virtual void setDecryptAddedNoisePrecision(int precision);
  virtual int getDecryptAddedNoisePrecision() const;

  /// Scalars are put in every slot of p.
  virtual void encode(AbstractPlaintext& p, int v, int chainIndex) const;
  virtual void encode(AbstractPlaintext& p, double v, int chainIndex) const;
  virtual void encode(AbstractPlaintext& p,
                      const std::complex<double>& v,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& p,
                      const std::vector<int>& vals,
                      int chainIndex) const;
  virtual void encode(AbstractPlaintext& p,
                      const std::vector<long>& vals,
                      int chainIndex) const;

  /// The values in slot order, zeros beyond the vector's length. A chain
  /// index of -1 means the top chain index.
  virtual void encode(AbstractPlaintext& p,
                      const std::vector<double>& vals,
                      int chainIndex) const = 0;
  virtual void encode(AbstractPlaintext& p,
                      const std::vector<std::complex<double>>& vals,
                      int chainIndex) const = 0;

  /// m must be a VectorMessage (std::bad_cast otherwise).
  virtual void encode(AbstractPlaintext& p,
                      const AbstractMessage& m,
                      int chainIndex) const;

  virtual std::vector<int> decodeInt(const AbstractPlaintext& p) const;
  virtual std::vector<long> decodeLong(const AbstractPlaintext& p) const;
  virtual std::vector<double> decodeDouble(
    const AbstractPlaintext& p) const = 0;
  virtual std::vector<std::complex<double>> decodeComplex(
    const AbstractPlaintext& p) const = 0;

  virtual void encrypt(AbstractCiphertext& c,
                       const AbstractPlaintext& p) const = 0;
  virtual void decrypt(AbstractPlaintext& p,
                       const AbstractCiphertext& c) const = 0;

  virtual void encodeEncrypt(AbstractCiphertext& c,
                             int v,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             double v,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             const std::complex<double>& v,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             const std::vector<int>& vals,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             const std::vector<long>& vals,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             const std::vector<double>& vals,
                             int chainIndex) const;
  virtual void encodeEncrypt(AbstractCiphertext& c,
                             const std::vector<std::complex<double>>& vals,
                             int chainIndex) const;

  virtual std::vector<int> decryptDecodeInt(const AbstractCiphertext& c) const;
  virtual std::vector<long> decryptDecodeLong(
    const AbstractCiphertext& c) const;
  virtual std::vector<double> decryptDecodeDouble(
    const AbstractCiphertext& c) const;
  virtual std::vector<std::complex<double>> decryptDecodeComplex(
    const AbstractCiphertext& c) const;

  virtual double assertEquals(const AbstractCiphertext& c,
                              const std::string& title,
                              const std::vector<int>& expected,
                              double eps,
                              bool percent) const;
  virtual double assertEquals(const AbstractCiphertext& c,
                              const std::string& title,
                              const std::vector<long>& expected,
                              double eps,
                              bool percent) const;
  virtual double assertEquals(const AbstractCiphertext& c,
                              const std::string& title,
                              const std::vector<double>& expected,
                              double eps,
                              bool percent) const;
  virtual double assertEquals(
    const AbstractCiphertext& c,
    const std::string& title,
    const std::vector<std::complex<double>>& expected,
    double eps,
    bool percent) const;

  virtual const HeContext& getHeContext() const = 0;

protected:
  DeviceType defaultDeviceType;
  int defaultDeviceId;
};

} // namespace tilecrypt

#endif
