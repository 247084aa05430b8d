/*
 * Builds the shared CKKS context either from a row of the preset table or from custom parameters
 * that pass range checks, and saves and reloads it. Both makeContext forms and makeContextFromFile
 * end in buildContext, which creates the engine context and then the level scales, evaluator,
 * encoder and, for bootstrappable chains, the bootstrap plan on top of it. customParams turns a
 * chain description into engine parameters with chainLength / gadgetRank temporary primes. A saved
 * file is one tagged object holding a format version, the preset, six chain integers and the
 * engine parameters, and loading checks these against each other and against the preset table.
 */
#include "platform/heaan/Context.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "engine/Serialization.h"
#include "platform/heaan/Format.h"

namespace tilecrypt::heaan {

namespace {

// One preset's chain; the gadget rank is derived as chainLength / tempPrimeCount, and
// customParams' chainLength / gadgetRank then gives back tempPrimeCount for every row below (FGa:
// 23 / 7 = 3, then 23 / 3 = 7).
struct PresetChain {
  ParameterPreset preset;
  int logN, chainLength, basePrimeBits, quantizePrimeBits, tempPrimeBits, tempPrimeCount;
  // Level of a bootstrapped ciphertext; -1 without bootstrapping.
  int bootstrapOutputLevel = -1;
  // Passed on to the engine parameters; the FX row sets 0 to allow its small ring.
  int securityLevel = 128;
};

// Chains of the presets. Each keeps the base prime at fractional + integer
// precision (at most 60 bits), the scale primes at the fractional
// precision, and fills the room left under the 128-bit bound with temporary
// primes (as few key-switching digits as that room allows). A
// bootstrappable preset's chain reaches its depth and its output level plus
// the 13 levels bootstrapping (CoeffToSlot and EvalMod) uses above it,
// whichever is higher.
const PresetChain kPresetChains[] = {
    {ParameterPreset::ST19, 15, 20, 49, 40, 61, 1}, {ParameterPreset::ST14, 15, 15, 47, 42, 61, 3},
    {ParameterPreset::ST11, 15, 12, 60, 51, 61, 4}, {ParameterPreset::ST8, 15, 9, 60, 51, 61, 3},
    {ParameterPreset::ST7, 15, 8, 60, 51, 61, 4},   {ParameterPreset::SS7, 14, 8, 49, 42, 61, 1},
    {ParameterPreset::SD3, 13, 4, 46, 41, 47, 1},
    {ParameterPreset::FVa, 17, 30, 60, 51, 61, 30, 16},
    {ParameterPreset::FVb, 17, 28, 60, 51, 61, 28, 14},
    {ParameterPreset::FGa, 16, 23, 60, 48, 61, 7, 9},
    {ParameterPreset::FGb, 16, 26, 60, 42, 61, 8, 12},
    {ParameterPreset::FTa, 15, 22, 37, 28, 61, 4, 8},
    {ParameterPreset::FTb, 15, 18, 48, 36, 61, 3, 4},
    {ParameterPreset::FVc, 17, 27, 60, 54, 61, 27, 13},
    {ParameterPreset::FX, 6, 26, 58, 42, 61, 26, 12, 0},
};

// Version written first by saveContextToFile and required by makeContextFromFile; the size cap
// bounds the body loadObject will accept (64 KiB).
constexpr uint16_t kContextFormat = 1;
constexpr size_t kMaxContextBody = 1 << 16;

// Only an empty id set is accepted, since just the CPU exists.
void checkDevices(const DeviceIds& ids) {
  if (!ids.empty()) throw std::runtime_error("HEaaN: no GPU device is available");
}

}  // namespace

// The CPU at index 0 is the only device that passes.
void requireCpu(const Device& device) {
  if (device.type != DeviceType::CPU || device.index != 0)
    throw std::runtime_error("HEaaN: no GPU device is available");
}

// Valid levels run from 0 to chainLength - 1.
void ContextContent::checkLevel(int level) const {
  if (level < 0 || level > maxLevel())
    throw std::invalid_argument("HEaaN: level " + std::to_string(level) + " is outside 0.." +
                                std::to_string(maxLevel()));
}

// Does no checking itself: callers validate first. The engine context must exist before the
// scales, evaluator, encoder and plan, which are all built from it; the top scale is
// 2^quantizePrimeBits.
Context buildContext(ParameterPreset preset, int logN, int chainLength, int basePrimeBits, int quantizePrimeBits,
                     int tempPrimeBits, int gadgetRank, const engine::CkksParams& params, int bootstrapOutputLevel) {
  auto c = std::shared_ptr<ContextContent>(new ContextContent());
  c->preset_ = preset;
  c->logN_ = logN;
  c->chainLength_ = chainLength;
  c->basePrimeBits_ = basePrimeBits;
  c->quantizePrimeBits_ = quantizePrimeBits;
  c->tempPrimeBits_ = tempPrimeBits;
  c->gadgetRank_ = gadgetRank;
  c->engine_ = engine::CkksContext::create(params);
  c->scales_ = std::make_shared<const engine::LevelScales>(c->engine_, std::ldexp(1.0, quantizePrimeBits));
  c->eval_ = std::make_shared<const engine::Evaluator>(c->engine_);
  c->encoder_ = std::make_shared<const engine::CkksEncoder>(c->engine_);
  // A negative output level means no plan, so bootstrapOutputLevel() reports -1 and
  // bootstrapPlan() null.
  if (bootstrapOutputLevel >= 0) {
    engine::BootstrapOptions options;
    options.order = engine::BootstrapOrder::SlotToCoeffFirst;
    options.outputLevel = static_cast<size_t>(bootstrapOutputLevel);
    c->plan_ = std::make_shared<const engine::BootstrapPlan>(*c->engine_, options);
  }
  return c;
}

namespace {

// Throws std::invalid_argument on the first bound broken; gadgetRank <= chainLength keeps the
// temporary prime count chainLength / gadgetRank at least 1.
void checkCustom(int logN, int chainLength, int basePrimeBits, int quantizePrimeBits, int tempPrimeBits,
                 int gadgetRank) {
  auto bad = [](const std::string& what) { throw std::invalid_argument("HEaaN::makeContext: " + what); };
  if (logN < 3 || logN > 17) bad("log of the ring degree must be in 3..17");
  if (chainLength < 1 || chainLength > 50) bad("chain length must be in 1..50");
  if (basePrimeBits < 20 || basePrimeBits > 61) bad("base prime size must be in 20..61 bits");
  if (quantizePrimeBits < 20 || quantizePrimeBits > basePrimeBits) bad("quantize prime size must be in 20..base bits");
  if (tempPrimeBits < 20 || tempPrimeBits > 61) bad("temporary prime size must be in 20..61 bits");
  if (gadgetRank < 1 || gadgetRank > chainLength) bad("gadget rank must be in 1..chain length");
}

engine::CkksParams customParams(int logN, int chainLength, int basePrimeBits, int quantizePrimeBits,
                                int tempPrimeBits, int gadgetRank, int securityLevel) {
  // Integer division: chain 23 with gadget rank 3 gives 7 temporary primes, beside the base prime
  // and chainLength - 1 scale primes.
  const int k = chainLength / gadgetRank;
  return engine::createScaledChainParams(size_t{1} << logN, basePrimeBits, quantizePrimeBits,
                                         static_cast<size_t>(chainLength - 1), std::vector<int>(k, tempPrimeBits),
                                         static_cast<size_t>(gadgetRank), securityLevel);
}

// Linear search; CUSTOM has no row, so it yields null.
const PresetChain* findPreset(ParameterPreset preset) {
  for (const PresetChain& p : kPresetChains)
    if (p.preset == preset) return &p;
  return nullptr;
}

}  // namespace

Context makeContext(ParameterPreset preset, const DeviceIds& deviceIds) {
  checkDevices(deviceIds);
  const PresetChain* p = findPreset(preset);
  // Reached for CUSTOM, whose sizes only the other overload takes.
  if (!p) throw std::invalid_argument("HEaaN::makeContext: custom parameters need the parameter form");
  const int gadgetRank = p->chainLength / p->tempPrimeCount;
  return buildContext(preset, p->logN, p->chainLength, p->basePrimeBits, p->quantizePrimeBits, p->tempPrimeBits,
                      gadgetRank,
                      customParams(p->logN, p->chainLength, p->basePrimeBits, p->quantizePrimeBits, p->tempPrimeBits,
                                   gadgetRank, p->securityLevel),
                      p->bootstrapOutputLevel);
}

Context makeContext(int logN, int chainLength, int basePrimeBits, int quantizePrimeBits, int tempPrimeBits,
                    int gadgetRank, int encryptionType, const DeviceIds& deviceIds) {
  checkDevices(deviceIds);
  // Only type 1 is supported, rejected before the parameter ranges are checked.
  if (encryptionType != 1) throw std::invalid_argument("HEaaN::makeContext: encryption type must be 1");
  checkCustom(logN, chainLength, basePrimeBits, quantizePrimeBits, tempPrimeBits, gadgetRank);
  // Security level 0 and bootstrap level -1: custom chains are never rated during construction nor
  // given a plan.
  return buildContext(ParameterPreset::CUSTOM, logN, chainLength, basePrimeBits, quantizePrimeBits, tempPrimeBits,
                      gadgetRank,
                      customParams(logN, chainLength, basePrimeBits, quantizePrimeBits, tempPrimeBits, gadgetRank, 0),
                      -1);
}

// Body layout: u16 version, i32 preset, the six chain integers in the order makeContextFromFile
// reads them, then the engine parameters; an existing file is truncated, and the stream is checked
// again after flushing.
void saveContextToFile(const Context& context, const std::string& path) {
  if (!context) throw std::invalid_argument("HEaaN::saveContextToFile: null context");
  engine::ByteWriter w;
  w.u16(kContextFormat);
  w.i32(static_cast<int32_t>(context->preset()));
  for (int v : {context->logN(), context->chainLength(), context->basePrimeBits(), context->quantizePrimeBits(),
                context->tempPrimeBits(), context->gadgetRank()})
    w.i32(v);
  context->engine()->params().save(w);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("HEaaN::saveContextToFile: cannot open " + path);
  engine::saveObject(out, format::kContextTag, w.data());
  out.flush();
  if (!out) throw std::runtime_error("HEaaN::saveContextToFile: cannot write " + path);
}

Context makeContextFromFile(const std::string& path, const DeviceIds& deviceIds) {
  checkDevices(deviceIds);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("HEaaN::makeContextFromFile: cannot open " + path);
  // The tag and the size cap are enforced while reading, before any field is parsed.
  const std::vector<uint8_t> body = engine::loadObject(in, format::kContextTag, kMaxContextBody);
  engine::ByteReader r(body);
  if (r.u16() != kContextFormat) throw std::runtime_error("HEaaN::makeContextFromFile: unknown format version");
  const int32_t preset = r.i32();
  int v[6];
  for (int& x : v) x = r.i32();
  // Presets of any security level are saved (FX is insecure by design):
  // only the stream caps on the ring and the primes apply.
  engine::StreamLimits limits;
  // Without lowering the floor, loading the FX context would fail.
  limits.minSecurityLevel = 0;
  engine::CkksParams params = engine::CkksParams::load(r, limits);
  // Trailing bytes after the parameters make the file invalid.
  r.expectEnd();
  // The preset is range-checked only after the whole body is parsed; CUSTOM (13) lies inside the
  // range.
  if (preset < 0 || preset > static_cast<int>(ParameterPreset::FX))
    throw std::runtime_error("HEaaN::makeContextFromFile: unknown preset");
  // Range errors are re-thrown as std::runtime_error with this function's prefix, like the other
  // file errors here.
  try {
    checkCustom(v[0], v[1], v[2], v[3], v[4], v[5]);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(std::string("HEaaN::makeContextFromFile: ") + e.what());
  }
  // The ring degree must be 2^logN and the data moduli count must equal the chain length.
  if (params.polyDegree != (size_t{1} << v[0]) || params.dataModuli.size() != static_cast<size_t>(v[1]))
    throw std::runtime_error("HEaaN::makeContextFromFile: parameters do not match the chain description");
  // A preset's chain is the preset's own: the stored parameters must be it.
  const PresetChain* known = findPreset(static_cast<ParameterPreset>(preset));
  // Saved preset contexts must match their table row exactly, with the gadget rank derived as in
  // makeContext.
  if (known && (known->logN != v[0] || known->chainLength != v[1] || known->basePrimeBits != v[2] ||
                known->quantizePrimeBits != v[3] || known->tempPrimeBits != v[4] ||
                known->chainLength / known->tempPrimeCount != v[5]))
    throw std::runtime_error("HEaaN::makeContextFromFile: parameters do not match the preset");
  // Only known presets regain their bootstrap plan; CUSTOM files get none.
  Context c = buildContext(static_cast<ParameterPreset>(preset), v[0], v[1], v[2], v[3], v[4], v[5], params,
                           known ? known->bootstrapOutputLevel : -1);
  // The key basis beyond the levels must hold chainLength / gadgetRank primes, the count
  // customParams would request.
  if (c->engine()->keyBasisSize() - c->engine()->levelCount() != static_cast<size_t>(v[1] / v[5]))
    throw std::runtime_error("HEaaN::makeContextFromFile: parameters do not match the chain description");
  return c;
}

// CKKS packs N / 2 complex slots, hence logN - 1.
int getLogFullSlots(const Context& context) { return context->logN() - 1; }

std::vector<double> getDefaultScaleFactorList(const Context& context) { return context->scales().scales(); }

// One entry per modulus of the key basis, which reaches past the levels to the temporary primes.
std::vector<uint64_t> getPrimeList(const Context& context) {
  const engine::CkksContext& c = *context->engine();
  std::vector<uint64_t> primes(c.keyBasisSize());
  for (size_t i = 0; i < primes.size(); ++i) primes[i] = c.modulus(i).value();
  return primes;
}

// Rated from the stored engine parameters, so custom and FX contexts may report 0.
int getSecurityLevel(const Context& context) { return context->engine()->params().largestSecurityLevel(); }

}  // namespace tilecrypt::heaan
