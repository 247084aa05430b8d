#ifndef TILECRYPT_PLATFORM_HEAAN_CONTEXT_H
#define TILECRYPT_PLATFORM_HEAAN_CONTEXT_H

// HEaaN-style CKKS over the engine: parameter presets, custom parameters and
// the context shared by every object.
//
// Levels are the engine's levels: a fresh ciphertext sits at the top level
// (the chain length minus one) and every complete multiplication uses one.
// Each level l has its own exact scale D_l (engine LevelScales): the top
// scale is 2^Q for Q the quantize prime size, and a product of two level-l
// operands, rescaled, carries exactly D_{l-1}.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/Bootstrapper.h"
#include "engine/CkksContext.h"
#include "engine/CkksEncoder.h"
#include "engine/Evaluator.h"
#include "engine/LevelScales.h"

namespace tilecrypt::heaan {

enum class ParameterPreset : int32_t {
  FVa = 0,
  FVb = 1,
  FGa = 2,
  FGb = 3,
  FTa = 4,
  FTb = 5,
  ST19 = 6,
  ST14 = 7,
  ST11 = 8,
  ST8 = 9,
  ST7 = 10,
  SS7 = 11,
  SD3 = 12,
  CUSTOM = 13,
  FVc = 14,
  FX = 15,
};

enum class DeviceType { CPU, GPU };

struct Device {
  DeviceType type = DeviceType::CPU;
  int index = 0;
  Device() = default;
  explicit Device(DeviceType t, int i = 0) : type(t), index(i) {}
  bool operator==(const Device& o) const { return type == o.type && index == o.index; }
  bool operator!=(const Device& o) const { return !(*this == o); }
};

// Throws std::runtime_error for any device but the CPU: no GPU is present.
void requireCpu(const Device& device);

using DeviceIds = std::set<int>;

class ContextContent {
 public:
  ParameterPreset preset() const { return preset_; }
  int logN() const { return logN_; }
  int chainLength() const { return chainLength_; }
  int basePrimeBits() const { return basePrimeBits_; }
  int quantizePrimeBits() const { return quantizePrimeBits_; }
  int tempPrimeBits() const { return tempPrimeBits_; }
  int gadgetRank() const { return gadgetRank_; }
  int maxLevel() const { return chainLength_ - 1; }
  // Bootstrappable presets: the level of a bootstrapped ciphertext and the
  // plan of the engine's bootstrapping (SlotToCoeff first, so inputs need
  // three levels, four in the extended range); -1 and null otherwise.
  int bootstrapOutputLevel() const { return plan_ ? static_cast<int>(plan_->outputLevel()) : -1; }
  const engine::BootstrapPlan* bootstrapPlan() const { return plan_.get(); }
  size_t slotCount() const { return engine_->slotCount(); }

  const engine::ContextPtr& engine() const { return engine_; }
  const engine::LevelScales& scales() const { return *scales_; }
  const engine::Evaluator& evaluator() const { return *eval_; }
  const engine::CkksEncoder& encoder() const { return *encoder_; }
  // Throws std::invalid_argument unless 0 <= level <= maxLevel().
  void checkLevel(int level) const;

 private:
  friend std::shared_ptr<const ContextContent> buildContext(ParameterPreset, int, int, int, int, int, int,
                                                            const engine::CkksParams&, int);
  ParameterPreset preset_ = ParameterPreset::CUSTOM;
  int logN_ = 0, chainLength_ = 0, basePrimeBits_ = 0, quantizePrimeBits_ = 0, tempPrimeBits_ = 0,
      gadgetRank_ = 0;
  engine::ContextPtr engine_;
  std::shared_ptr<const engine::LevelScales> scales_;
  std::shared_ptr<const engine::Evaluator> eval_;
  std::shared_ptr<const engine::CkksEncoder> encoder_;
  std::shared_ptr<const engine::BootstrapPlan> plan_;
};

using Context = std::shared_ptr<const ContextContent>;

// Every preset but CUSTOM. The bootstrappable ones (FVa .. FTb, FVc, FX)
// hold the bootstrapping levels above their depth; FX is a small insecure
// one (N = 64) for tests.
Context makeContext(ParameterPreset preset, const DeviceIds& deviceIds = {});
// Custom parameters: a base prime of basePrimeBits, chainLength - 1 primes of
// about quantizePrimeBits (the scales), chainLength / gadgetRank temporary
// primes of tempPrimeBits and gadgetRank key-switching digits. encryptionType
// must be 1. Not checked for security: getSecurityLevel rates the result.
Context makeContext(int logN, int chainLength, int basePrimeBits, int quantizePrimeBits, int tempPrimeBits,
                    int gadgetRank, int encryptionType = 1, const DeviceIds& deviceIds = {});

void saveContextToFile(const Context& context, const std::string& path);
Context makeContextFromFile(const std::string& path, const DeviceIds& deviceIds = {});

int getLogFullSlots(const Context& context);
// D_l for every level l, indexed by level.
std::vector<double> getDefaultScaleFactorList(const Context& context);
std::vector<uint64_t> getPrimeList(const Context& context);
// The highest standard level (256, 192, 128) the parameters meet, 0 for none.
int getSecurityLevel(const Context& context);

namespace CudaTools {
inline int cudaGetDeviceCount() { return 0; }
inline void cudaDeviceSynchronize() {}
}  // namespace CudaTools

}  // namespace tilecrypt::heaan

#endif
