#ifndef SRC_AI_PSI_FEDERATED_LEARNING_RTSPSIMANAGER_H
#define SRC_AI_PSI_FEDERATED_LEARNING_RTSPSIMANAGER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "hebase/utils/Printable.h"
#include "math/CTileTensor.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

class BitwiseEvaluator;
class HeContext;

/// A participating site of the private set intersection for federated
/// learning. Sites hold samples keyed by 64-bit UIDs; through an aggregator
/// that never sees an identifier in the clear, the first site learns which of
/// its samples every other site holds, and ends with those samples compacted
/// to the top of its table, encrypted under the federated-learning context.
///
/// Two contexts of the aggregator take part: psiHe (hash tables and
/// indicator vectors; the aggregator holds its secret key) and flHe (the
/// final indicator vector and the compacted data). The sites share a secret
/// of two 64-bit words that the aggregator must not have: from it every site
/// derives the same bin permutations and one-time pads. A secret belongs to
/// one protocol run: the pads depend only on the secret, the site id and the
/// pad kind, so two runs with one secret would let the aggregator XOR their
/// masked vectors. Draw a fresh secret per run (generateClientsSecret) and
/// share it among the sites over a channel the aggregator cannot read.
///
/// Hash tables hold 2n bins for n UIDs; a row is the UID's bits (least
/// significant first) followed by one occupancy bit, 1 where a UID sits, so
/// that UID 0 differs from an empty bin. The first site places its UIDs by
/// cuckoo insertion over two candidate bins each; a UID that still finds no
/// bin maps to 2n, which the aggregator turns into an encrypted 0: it is
/// left out of the intersection, with a warning.
///
/// The contexts must outlive the manager.
class RtsPsiManager
{
public:
  RtsPsiManager(const HeContext& psiHe,
                const HeContext& flHe,
                uint8_t rtsId,
                const std::vector<uint64_t>& uids,
                const DoubleTensor& data,
                const std::vector<uint64_t>& clientsSecret,
                uint8_t uidBits = 64);
  ~RtsPsiManager();

  /// Two words from the operating system's secure random source: a shared
  /// secret for one protocol run.
  static std::vector<uint64_t> generateClientsSecret();

  /// The masked hash table of this site's UIDs, under psiHe.
  void insertToHash(CTileTensor& out);

  /// Per UID, in UID order, the bin it was placed in (2n for a UID that
  /// found none).
  const std::vector<uint64_t>& getUidsMapping() const { return uidsMapping; }
  const std::vector<uint64_t>& getUninsertedUids() const
  {
    return uninsertedUids;
  }

  void setVerbosity(Verbosity v) { verbosity = v; }
  Verbosity getVerbosity() const { return Verbosity(verbosity); }

  /// The bin hash: an index in [0, size - 1] drawn from an MT19937 seeded
  /// by a seed sequence of the UID and the hash index.
  uint64_t hash(uint64_t uid, uint64_t index, uint64_t size) const;
  /// The bin permutation of site rtsId for count bins: a single cycle.
  void generateRandomPerm(std::vector<uint64_t>& perm,
                          uint64_t count,
                          uint8_t rtsId) const;
  /// The pad of site rtsId and kind (1: hash table, 2: indicator vector):
  /// 0/1 values in dest's storage order.
  void generateOtp(DoubleTensor& dest, uint8_t rtsId, uint8_t kind) const;
  /// XORs the pad of site rtsId and kind into an encrypted 0/1 tensor.
  void xorWithOtp(CTileTensor& t, uint8_t rtsId, uint8_t kind) const;
  /// XORs a 0/1 pad of t's original sizes into an encrypted 0/1 tensor.
  void xorWithPad(CTileTensor& t, const DoubleTensor& pad) const;
  /// Writes the bits of uid and the occupancy bit into row idx of a table
  /// of uidBits + 1 columns.
  void uidToBin(DoubleTensor& dest, uint64_t idx, uint64_t uid) const;
  /// Throws unless shape is that of an indicator vector (of this site's UID
  /// count when checkNumUids is set).
  void validateIndicatorVectorShape(const TTShape& shape,
                                    bool checkNumUids) const;

  /// At a site B: the masked indicator vector over the first site's masked
  /// hash table: 1 at the bins whose UID B holds too, XORed with B's pad.
  void generateIndicatorVector(uint8_t sourceRtsId,
                               CTileTensor& out,
                               const CTileTensor& maskedHashTable) const;
  /// At the first site: unmasks the rearranged vectors of the sites rtsIds
  /// and multiplies them into the final indicator vector (one entry per
  /// row).
  void multiplyIndicatorVectors(
    CTileTensor& out,
    const std::vector<uint8_t>& rtsIds,
    const std::vector<CTileTensor>& maskedIndicatorVectors) const;
  /// This site's data with the rows the final indicator marks moved to the
  /// top, in row order, and zero rows after them. Costs one layer of
  /// multiplicative depth per row of the data.
  void compaction(CTileTensor& out,
                  const CTileTensor& finalIndicatorVector) const;

  /// Number of table columns: the UID bits and the occupancy bit.
  int getNumTableColumns() const { return uidBits + 1; }

private:
  const HeContext& psiHe;
  const HeContext& flHe;
  int rtsId;
  TTEncoder encoder;
  std::shared_ptr<BitwiseEvaluator> bitwiseEvaluator;
  std::vector<uint64_t> uids;
  DoubleTensor data;
  uint64_t clientsSecretWords = 2;
  std::vector<uint64_t> clientsSecret;
  uint8_t uidBits;
  int numHashFunctions = 2;
  int verbosity = VERBOSITY_NONE;
  std::vector<uint64_t> uidsMapping;
  std::vector<uint64_t> uninsertedUids;

  void placeUids();
  TTShape tableShape(int numBins) const;
};

} // namespace tilecrypt

#endif
