#ifndef SRC_HEBASE_IMPL_DECRYPTPROTOCOL_H
#define SRC_HEBASE_IMPL_DECRYPTPROTOCOL_H

#include <memory>
#include <vector>

#include "hebase/impl/Protocol.h"
#include "math/DoubleTensor.h"

namespace tilecrypt {

class HeContext;
class CTile;
class CTileTensor;
class EncryptedData;
class AbstractDecryptProtocol;

/// The multi-party decryption protocol of the context's backend: the value
/// set by the ciphertext holder is decrypted jointly by the key owners and
/// its cleartext delivered to the plaintext aggregator. The caller moves the
/// messages between the parties over authenticated channels.
class DecryptProtocol : public Protocol
{
public:
  explicit DecryptProtocol(const HeContext& he);
  ~DecryptProtocol() override;

  void resetProtocol() override;

  void setPlaintextAggregatorId(int id);
  int getPlaintextAggregatorId() const;
  void setInput(const CTile& c);
  void setInput(const CTileTensor& tensor);
  void setInput(const EncryptedData& data);
  std::vector<std::shared_ptr<const DoubleTensor>>
  getOutputVectorDoubleTensorCPtr() const;
  DoubleTensor getOutputDoubleTensor() const;
  std::vector<double> getOutputVectorDouble() const;

private:
  /// The backend protocol as a decryption protocol (std::bad_cast for
  /// another kind).
  AbstractDecryptProtocol& getDecryptProtocol() const;
};

} // namespace tilecrypt

#endif
