/*
 * Decrypts a site's indicator vector under the private-set-intersection context. It then
 * re-encrypts the vector, reordered by the given bin mapping, under the federated-learning context
 * as an m-by-1 column whose rows are interleaved across the slots.
 */
#include "ai/psi_federated_learning/AggregatorPsiManager.h"

#include <stdexcept>

#include "hebase/HeContext.h"
#include "math/DoubleTensor.h"
#include "math/TTEncoder.h"

namespace tilecrypt {

AggregatorPsiManager::AggregatorPsiManager(const HeContext& psiHe,
                                           const HeContext& flHe)
  : psiHe(psiHe), flHe(flHe)
{}

void AggregatorPsiManager::rearrangeIndicatorVector(
  CTileTensor& out,
  const CTileTensor& indicatorVector,
  const std::vector<uint64_t>& mapping) const
{
  if (mapping.empty())
    throw std::invalid_argument(
      "AggregatorPsiManager::rearrangeIndicatorVector: the mapping is empty");
  // The 2^29 cap keeps the count within int for m and the tensor sizes.
  if (mapping.size() > size_t(1) << 29)
    throw std::invalid_argument(
      "AggregatorPsiManager::rearrangeIndicatorVector: the mapping is too "
      "long");
  const DoubleTensor d = TTEncoder(psiHe, NONE).decryptDecodeDouble(indicatorVector);
  const uint64_t size = uint64_t(d.size());
  for (uint64_t entry : mapping)
    if (entry > size)
      throw std::invalid_argument(
        "AggregatorPsiManager::rearrangeIndicatorVector: the mapping names "
        "bin " +
        std::to_string(entry) + " of a vector of " + std::to_string(size) +
        " bins");
  const int m = int(mapping.size());
  TTDim rows(m, flHe.slotCount(), 1, false, false, false);
  rows.setInterleaved(true, 1);
  TTShape shape;
  shape.addDim(rows);
  shape.addDim(TTDim(1, 1, 1, false, false, false));
  DoubleTensor r({m, 1});
  for (int k = 0; k < m; ++k)
    r.at(k) = mapping[k] < size ? d.at(int(mapping[k])) : 0.0;
  TTEncoder(flHe, NONE).encodeEncrypt(out, shape, r, -1);
}

} // namespace tilecrypt
