#ifndef SRC_MATH_AES_AESCONVERTER_H
#define SRC_MATH_AES_AESCONVERTER_H

namespace tilecrypt {

/// Runs AES under FHE on bit-sliced blocks to bring AES-encrypted data into
/// FHE.
class AesConverter
{
public:
  AesConverter() = delete;

  /// The chain index at which the round keys are added to the state, for a
  /// context whose bootstraps start at minChainIndexForBootstrapping and give
  /// back bootstrapGap levels. The round keys are encrypted or rebuilt right
  /// there, so that no level is spent on them before use.
  static int getChainIndexAtAddRoundKey(int bootstrapGap,
                                        int minChainIndexForBootstrapping);
};

} // namespace tilecrypt

#endif
