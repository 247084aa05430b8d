#ifndef SRC_HEBASE_LATTIGO_LATTIGOUTILS_H
#define SRC_HEBASE_LATTIGO_LATTIGOUTILS_H

#include <vector>

#include "gobridge/GoBridge.h"

namespace tilecrypt {

/// Hierarchical rotation keys. A context works in a small parameter set; a
/// large set of the same ring degree has the small Q chain followed by the
/// small P modulus as its Q chain and a larger P modulus. A few base rotation
/// keys live in the large set, and small-set rotation keys are derived from
/// existing ones by rotating them, as large-set ciphertexts, with the base
/// keys.
class LattigoUtils
{
public:
  using Params = gobridge::GoHandle<gobridge::GoType::Parameters>;
  using SecretKey = gobridge::GoHandle<gobridge::GoType::SecretKey>;
  using SwitchingKey = gobridge::GoHandle<gobridge::GoType::SwitchingKey>;
  using RotationKeys = gobridge::GoHandle<gobridge::GoType::RotationKeys>;
  using Ciphertext = gobridge::GoHandle<gobridge::GoType::Ciphertext>;

  LattigoUtils() = delete;

  /// Rotations the context derives when it makes bootstrapping keys from
  /// hierarchical keys.
  static inline const std::vector<int> ROT_STEPS_BTS = {
    768, 3, 8192, 2048, 31744, 4, 32760, 28672, 96, 3072, 7, 224, 32256, 32672, 8, 32640, 32744, 12288,
    384, 1536, 128, 16, 160, 30720, 24, 32, 24576, 6144, 32704, 32752, 32000, 512, 64, 5, 192};
  /// The step sets of hierarchical bootstrapping keys (small and large set).
  static inline const std::vector<int> SMALL_BTS_ROT_STEPS = {1, 16384, 2, 6, 24, 128, 256, 1024, 4096,
                                                             20480, 31232, 32512, 32736, 32764};
  static inline const std::vector<int> LARGE_BTS_ROT_STEPS = {1, 4, 8, 32, 128, 256, 1024, 2048, 4096, 8192};

  /// The fixed pairs (small set, large set).
  static void genParamsN13(Params& small, Params& large);
  static void genParamsN14(Params& small, Params& large);
  static void genParamsN15(Params& small, Params& large);
  static void genParamsN16(Params& small, Params& large);
  static void genHierarchicalKeysBtsParams(Params& small, Params& large);
  /// The pair for 4096, 8192, 16384 or 32768 slots; std::invalid_argument
  /// otherwise.
  static void genHierarchicalKeysParams(int numSlots, Params& small, Params& large);

  /// A large-set secret key with the small key's coefficients (the small key
  /// is left as it was).
  static SecretKey expandSecretKey(const SecretKey& sk, const Params& small, const Params& large);

  /// The components of a small-set switching key as large-set ciphertexts at
  /// the top level (the key's P level on top).
  static std::vector<Ciphertext> smallRotKeyToLargeCtx(const SwitchingKey& swk, const Params& small,
                                                       const Params& large);
  /// Rotates key ciphertexts of rotation `rotation` with the large-set key of
  /// another rotation o, giving those of rotation + o.
  static void rotateRotKeyInCtx(std::vector<Ciphertext>& ctx, int rotation, const Params& large,
                                const SwitchingKey& swk);
  /// The inverse of smallRotKeyToLargeCtx, into swk.
  static void largeCtxToSmallRotKey(const SwitchingKey& swk, const Params& small, const std::vector<Ciphertext>& ctx);

  /// Adds to `keys` a key for every needed rotation it lacks, each derived
  /// from a present (or earlier derived) key with the fewest key switches
  /// in total. Throws std::runtime_error when a rotation cannot be reached;
  /// keys derived before stay.
  static void genHierarchicalRotKeys(const RotationKeys& keys, const Params& small, const Params& large,
                                     const RotationKeys& baseKeys, const std::vector<int>& rotations);
};

} // namespace tilecrypt

#endif
