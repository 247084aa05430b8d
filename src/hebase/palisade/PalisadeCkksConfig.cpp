/*
 * Binary persistence and comparison of the PALISADE CKKS configuration. save writes the fields in
 * a fixed order that ends with the rotation list, and load reads the same order into a temporary.
 * operator== compares every field, so a configuration read back equals the one saved.
 */
#include "hebase/palisade/PalisadeCkksConfig.h"

#include "hebase/HeUtils.h"
#include "hebase/palisade/PalisadeUtils.h"
#include "hebase/utils/BinIoUtils.h"

namespace tilecrypt {

void PalisadeCkksConfig::save(std::ostream& out) const
{
  // The order here differs from the declaration order. load must read in exactly this order, and a
  // new field has to be added to save, load, operator== and the size stated in the header.
  PalisadeUtils::writeUsint(out, multiplicativeDepth);
  PalisadeUtils::writeUsint(out, scalingFactorBits);
  PalisadeUtils::writeUsint(out, batchSize);
  BinIoUtils::writeBool(out, multiParty);
  BinIoUtils::writeInt32(out, reserved0);
  BinIoUtils::writeInt32(out, reserved1);
  BinIoUtils::writeInt32(out, reserved2);
  BinIoUtils::writeInt32(out, securityLevel);
  PalisadeUtils::writeUsint(out, ringDimension);
  BinIoUtils::writeInt32(out, rescalingTechnique);
  BinIoUtils::writeInt32(out, keySwitchTechnique);
  BinIoUtils::writeUint32(out, numLargeDigits);
  BinIoUtils::writeInt32(out, maxDepth);
  PalisadeUtils::writeUsint(out, firstModulusBits);
  PalisadeUtils::writeUsint(out, relinWindow);
  BinIoUtils::writeInt32(out, mode);
  BinIoUtils::writeInt32Vector(out, rotations);
}

void PalisadeCkksConfig::load(std::istream& in)
{
  // Read into a copy and assign only when everything was read.
  PalisadeCkksConfig c;
  c.multiplicativeDepth = PalisadeUtils::readUsint(in);
  c.scalingFactorBits = PalisadeUtils::readUsint(in);
  c.batchSize = PalisadeUtils::readUsint(in);
  c.multiParty = BinIoUtils::readBool(in);
  c.reserved0 = BinIoUtils::readInt32(in);
  c.reserved1 = BinIoUtils::readInt32(in);
  c.reserved2 = BinIoUtils::readInt32(in);
  c.securityLevel = BinIoUtils::readInt32(in);
  c.ringDimension = PalisadeUtils::readUsint(in);
  c.rescalingTechnique = BinIoUtils::readInt32(in);
  c.keySwitchTechnique = BinIoUtils::readInt32(in);
  c.numLargeDigits = BinIoUtils::readUint32(in);
  c.maxDepth = BinIoUtils::readInt32(in);
  c.firstModulusBits = PalisadeUtils::readUsint(in);
  c.relinWindow = PalisadeUtils::readUsint(in);
  c.mode = BinIoUtils::readInt32(in);
  // The reader is given MAX_ROTATIONS as the largest count it accepts.
  c.rotations = BinIoUtils::readInt32Vector(in, MAX_ROTATIONS);
  *this = std::move(c);
}

void PalisadeCkksConfig::supportPowerOf2Rotations(int numSlots)
{
  // Replaces any rotations already present rather than adding to them, converting each int to
  // int32_t.
  std::vector<int> r = HeUtils::getPowerOf2Rotations(numSlots);
  rotations.assign(r.begin(), r.end());
}

bool PalisadeCkksConfig::operator==(const PalisadeCkksConfig& o) const
{
  // Every field takes part, including the reserved ones and the order of the rotation offsets.
  return multiplicativeDepth == o.multiplicativeDepth &&
         multiParty == o.multiParty && reserved0 == o.reserved0 &&
         reserved1 == o.reserved1 && reserved2 == o.reserved2 &&
         scalingFactorBits == o.scalingFactorBits && batchSize == o.batchSize &&
         securityLevel == o.securityLevel && ringDimension == o.ringDimension &&
         rescalingTechnique == o.rescalingTechnique &&
         keySwitchTechnique == o.keySwitchTechnique &&
         numLargeDigits == o.numLargeDigits && maxDepth == o.maxDepth &&
         firstModulusBits == o.firstModulusBits &&
         relinWindow == o.relinWindow && mode == o.mode &&
         rotations == o.rotations;
}

} // namespace tilecrypt
