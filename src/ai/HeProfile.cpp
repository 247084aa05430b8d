/*
 * Implements the HE profile's JSON text and file conversion, binary save and load, per-sample
 * optimization value, and debug dump. Both readers fill a separate HeProfile and check lazy mode,
 * device and security level. Only then is every field copied into this object through
 * assignValues, so a failed read leaves it as it was. The field order in saveImpl and loadImpl
 * must match one for one. A new field must be added to toString, fromString, saveImpl, loadImpl
 * and assignValues. A registration at static-initialization time lets the Saveable loader rebuild
 * a profile from a stream by class name.
 */
#include "ai/HeProfile.h"

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "hebase/FileUtils.h"
#include "hebase/MultiPartyConfig.h"
#include "hebase/mockup/MockupContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

// The registered name matches getClassNameImpl. The loader starts from a default profile and reads
// only the body, because the header has already been consumed.
const bool heProfileLoaderRegistered =
  Saveable::internalRegisterSaveableNoContext(
    "HeProfile", [](const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<HeProfile>();
      res->loadAfterLoadingHeader(in, header);
      return std::shared_ptr<Saveable>(res);
    });

// Accepts any value from NONE to LAZY_LOADING inclusive and throws for anything outside that
// range.
LazyMode toLazyMode(int value)
{
  if (value < NONE || value > LAZY_LOADING)
    throw std::runtime_error("Invalid lazy mode: " + std::to_string(value));
  return static_cast<LazyMode>(value);
}

DeviceType toDevice(int value)
{
  // Only the CPU and GPU values pass; any other integer read from JSON or a stream throws.
  if (value != DEVICE_CPU && value != DEVICE_GPU)
    throw std::runtime_error("Invalid device type: " + std::to_string(value));
  return static_cast<DeviceType>(value);
}

const char* lazyModeText(LazyMode mode)
{
  switch (mode) {
  case LAZY_ENCODING:
    return "lazy encoding";
  case LAZY_LOADING:
    return "lazy loading";
  // Any value not listed, NONE included, prints as "none".
  default:
    return "none";
  }
}

} // namespace

HeProfile::HeProfile() = default;

HeProfile::~HeProfile() = default;

// Level 0 is the value checkLoadedSecurityLevel warns about when a profile is read back.
void HeProfile::setNotSecure() { heConfReq.securityLevel = 0; }

void HeProfile::setNotSecureMockup()
{
  setNotSecure();
  // The context name becomes the mockup context's header code, so the profile names the mockup
  // kind while security stays at 0.
  contextName = MockupContext().getContextFileHeaderCode();
}

void HeProfile::setMultiPartyConfig(const MultiPartyConfig& config)
{
  heConfReq.setMultiPartyConfig(config);
}

// The server-side CPU target is the fit or predict time, plus AES decrypt and pack time when
// useAesInputs is set, plus generic adjustment time when useGenericPackingInputs is set. The other
// targets are refused in fit mode or with AES inputs. The sum is divided per sample by
// optimalBatchSize unless that is -1.
double HeProfile::getOptimizationTargetValue(OPTIMIZATION_TARGET target) const
{
  const ModelMeasures& m = modelMeasures;
  int64_t value = 0;
  if (target == SERVER_SIDE_CPU_PER_SAMPLE) {
    value = fitMode ? m.fitCpuTime : m.predictCpuTime;
    if (useAesInputs)
      value += m.decryptAesInputCpuTime + m.packAesInputCpuTime;
    if (useGenericPackingInputs)
      value += m.adjustGenericInputCpuTime;
  } else {
    if (fitMode)
      throw std::runtime_error("In fit mode, SERVER_SIDE_CPU_PER_SAMPLE is the "
                               "only supported optimization target");
    if (useAesInputs)
      throw std::runtime_error("When using AES inputs, "
                               "SERVER_SIDE_CPU_PER_SAMPLE is the only "
                               "supported optimization target");
    if (target == CLIENT_SIDE_CPU_PER_SAMPLE)
      value = m.encryptInputCpuTime + m.decryptOutputCpuTime;
    else if (target == END_TO_END_LATENCY_PER_SAMPLE)
      value = m.latency;
    else
      throw std::runtime_error("Unknown optimization target: " +
                               std::to_string(static_cast<int>(target)));
  }
  const double res = static_cast<double>(value);
  // The conversion to double happens before the division, so there is no integer truncation.
  // Example: predict 8000 plus AES decrypt 1000 plus pack 600, with a batch of 16, gives 9600 / 16
  // = 600.
  return optimalBatchSize == -1 ? res : res / optimalBatchSize;
}

HeProfile HeProfile::createForTest(const HeConfigRequirement& req,
                                   const TTShape& layout,
                                   const std::string& modeName,
                                   int batchDim,
                                   bool isModelEncrypted,
                                   bool circuitOptimization,
                                   LazyMode lazyMode,
                                   bool,
                                   const std::string& contextName)
{
  HeProfile res;
  res.heConfReq = req;
  res.tileLayout = layout;
  res.modeName = modeName;
  // A batchDim of -1 leaves optimalBatchSize at -1. Otherwise it is that dimension's tile size.
  // Example: tile sizes 16 and 8 with batchDim 0 give 16.
  if (batchDim != -1) {
    layout.validateDimExists(batchDim);
    res.optimalBatchSize = layout.getDim(batchDim).getTileSize();
  }
  res.isModelEncrypted = isModelEncrypted;
  res.circuitOptimization = circuitOptimization;
  res.lazyMode = lazyMode;
  res.contextName = contextName;
  // When bootstrappable, the base chain index is the bootstrap target, taken from a default
  // BootstrapConfig if none is set. Otherwise it is the multiplication depth.
  res.baseChainIndex =
    req.bootstrappable
      ? req.bootstrapConfig.value_or(BootstrapConfig()).targetChainIndex
      : req.multiplicationDepth;
  return res;
}

void HeProfile::checkLoadedSecurityLevel(int level)
{
  // Example: 0 passes with a warning, 128 and 256 pass silently, and -1 and 127 throw.
  if (level < 0 || (level > 0 && level < 128))
    throw std::runtime_error("HE profile names security level " +
                             std::to_string(level) +
                             ", which is neither 0 (not secure) nor at least "
                             "128");
  if (level == 0)
    std::cerr << "Warning: security will be off in this run." << std::endl;
}

// A field left out here would be read by fromString or loadImpl and then silently dropped.
void HeProfile::assignValues(const HeProfile& src)
{
  heConfReq = src.heConfReq;
  modelMeasures = src.modelMeasures;
  contextName = src.contextName;
  fitMode = src.fitMode;
  tileLayout = src.tileLayout;
  modeName = src.modeName;
  optimalBatchSize = src.optimalBatchSize;
  isModelEncrypted = src.isModelEncrypted;
  circuitOptimization = src.circuitOptimization;
  circuitSchedulingStrategy = src.circuitSchedulingStrategy;
  circuitNumThreads = src.circuitNumThreads;
  circuitMemoryLimit = src.circuitMemoryLimit;
  circuitGpuWorkers = src.circuitGpuWorkers;
  circuitGpuMemoryLimit = src.circuitGpuMemoryLimit;
  lazyMode = src.lazyMode;
  lazyLoadDir = src.lazyLoadDir;
  baseChainIndex = src.baseChainIndex;
  useAesInputs = src.useAesInputs;
  useGenericPackingInputs = src.useGenericPackingInputs;
  optimizedDevice = src.optimizedDevice;
  hybridDeviceUtilization = src.hybridDeviceUtilization;
}

std::string HeProfile::toString() const
{
  JsonWrapper jw;
  jw.init();
  heConfReq.toJson(jw, "he_conf_req.");
  modelMeasures.toJson(jw, "measures.");
  jw.setString("context_name", contextName);
  jw.setBool("fit_mode", fitMode);
  // The layout is stored as a count plus one key per dimension, t1 to tN, numbered from 1 and
  // holding only tile sizes. Example: tile sizes 16 and 8 give num_dims 2, t1 16 and t2 8.
  jw.setDimImt("tile_layout.num_dims", tileLayout.getNumDims());
  for (int k = 1; k <= tileLayout.getNumDims(); ++k)
    jw.setDimImt("tile_layout.t" + std::to_string(k),
                 tileLayout.getDim(k - 1).getTileSize());
  jw.setString("mode_name", modeName);
  jw.setInt("optimal_batch_size", optimalBatchSize);
  jw.setBool("model_encrypted", isModelEncrypted);
  jw.setBool("circuit_optimization", circuitOptimization);
  jw.setString("circuit_scheduling_strategy", circuitSchedulingStrategy);
  jw.setInt("circuit_num_threads", circuitNumThreads);
  jw.setInt64("circuit_memory_limit", circuitMemoryLimit);
  jw.setInt("circuit_gpu_workers", circuitGpuWorkers);
  jw.setInt64("circuit_gpu_memory_limit", circuitGpuMemoryLimit);
  jw.setInt("lazy_mode", lazyMode);
  jw.setString("lazy_load_dir", lazyLoadDir);
  jw.setInt("base_chain_index", baseChainIndex);
  jw.setBool("use_aes_inputs", useAesInputs);
  jw.setBool("use_generic_packing_inputs", useGenericPackingInputs);
  jw.setInt("optimized_device", optimizedDevice);
  jw.setBool("hybrid_device_utilization", hybridDeviceUtilization);
  return jw.toString();
}

void HeProfile::fromString(const std::string& text)
{
  const std::string failed = "Loading HE profile from string failed";
  // The copy is only scratch space; every field is overwritten, and this object changes only in
  // assignValues after all reads succeed.
  HeProfile res(*this);
  try {
    JsonWrapper jw;
    jw.load(text);
    res.heConfReq.fromJson(jw, "he_conf_req.");
    res.modelMeasures.fromJson(jw, "measures.");
    res.contextName = jw.getString("context_name");
    res.fitMode = jw.getBool("fit_mode");
    const int numDims = jw.getDimInt("tile_layout.num_dims");
    // The count is bounded before the loop, so a corrupt value cannot drive an unbounded number of
    // dimension reads.
    if (numDims < 0 || numDims > TTShape::MAX_LOADED_DIMS)
      throw std::runtime_error("Invalid number of tile layout dimensions: " +
                               std::to_string(numDims));
    res.tileLayout = TTShape();
    // Only the tile size comes from the JSON, and the other TTDim arguments are fixed. The layout
    // therefore round-trips tile sizes only.
    for (int k = 1; k <= numDims; ++k)
      res.tileLayout.addDim(TTDim(
        -1, jw.getDimInt("tile_layout.t" + std::to_string(k)), 1, false,
        false, false));
    res.modeName = jw.getString("mode_name");
    res.optimalBatchSize = jw.getInt("optimal_batch_size");
    res.isModelEncrypted = jw.getBool("model_encrypted");
    res.circuitOptimization = jw.getBool("circuit_optimization");
    res.circuitSchedulingStrategy = jw.getString("circuit_scheduling_strategy");
    res.circuitNumThreads = jw.getInt("circuit_num_threads");
    res.circuitMemoryLimit = jw.getInt64("circuit_memory_limit");
    res.circuitGpuWorkers = jw.getInt("circuit_gpu_workers");
    res.circuitGpuMemoryLimit = jw.getInt64("circuit_gpu_memory_limit");
    res.lazyMode = toLazyMode(jw.getInt("lazy_mode"));
    res.lazyLoadDir = jw.getString("lazy_load_dir");
    res.baseChainIndex = jw.getInt("base_chain_index");
    res.useAesInputs = jw.getBool("use_aes_inputs");
    res.useGenericPackingInputs = jw.getBool("use_generic_packing_inputs");
    res.optimizedDevice = toDevice(jw.getInt("optimized_device"));
    res.hybridDeviceUtilization = jw.getBool("hybrid_device_utilization");
    checkLoadedSecurityLevel(res.heConfReq.securityLevel);
  } catch (const std::exception& e) {
    // The new exception carries e.what() in its message and also nests the original exception for
    // callers that unwrap it.
    std::throw_with_nested(std::runtime_error(failed + ": " + e.what()));
  } catch (...) {
    throw std::runtime_error(failed + ": unknown exception");
  }
  assignValues(res);
}

void HeProfile::toJsonFile(const std::string& fileName) const
{
  // The mask makes the stream throw on fail or bad state, so a write failure surfaces as an
  // exception rather than leaving a short file unnoticed.
  std::ofstream out = FileUtils::openOfstream(
    fileName, std::ios::binary, std::ios::failbit | std::ios::badbit);
  out << toString();
  out.close();
}

void HeProfile::fromJsonFile(const std::string& fileName)
{
  std::ifstream in = FileUtils::openIfstream(
    fileName, std::ios::binary, std::ios::failbit | std::ios::badbit);
  // Stream-buffer iterators copy every byte, whitespace included, so fromString gets the file
  // exactly as stored.
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  fromString(text);
}

void HeProfile::saveImpl(std::ostream& out) const
{
  heConfReq.save(out);
  modelMeasures.save(out);
  BinIoUtils::writeString(out, contextName);
  BinIoUtils::writeBool(out, fitMode);
  tileLayout.save(out);
  BinIoUtils::writeString(out, modeName);
  BinIoUtils::writeDimInt(out, optimalBatchSize);
  BinIoUtils::writeBool(out, isModelEncrypted);
  BinIoUtils::writeBool(out, circuitOptimization);
  BinIoUtils::writeString(out, circuitSchedulingStrategy);
  BinIoUtils::writeInt32(out, circuitNumThreads);
  BinIoUtils::writeInt64(out, circuitMemoryLimit);
  BinIoUtils::writeInt32(out, circuitGpuWorkers);
  BinIoUtils::writeInt64(out, circuitGpuMemoryLimit);
  BinIoUtils::writeInt32(out, lazyMode);
  BinIoUtils::writeString(out, lazyLoadDir);
  BinIoUtils::writeInt32(out, baseChainIndex);
  BinIoUtils::writeBool(out, useAesInputs);
  BinIoUtils::writeBool(out, useGenericPackingInputs);
  BinIoUtils::writeInt32(out, optimizedDevice);
  BinIoUtils::writeBool(out, hybridDeviceUtilization);
}

void HeProfile::loadImpl(std::istream& in)
{
  // Reads into a fresh default profile in exactly the order saveImpl writes. A change to one side
  // must be mirrored on the other.
  HeProfile res;
  res.heConfReq.load(in);
  res.modelMeasures.load(in);
  res.contextName = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  res.fitMode = BinIoUtils::readBool(in);
  res.tileLayout.load(in);
  res.modeName = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  res.optimalBatchSize = BinIoUtils::readDimInt(in);
  res.isModelEncrypted = BinIoUtils::readBool(in);
  res.circuitOptimization = BinIoUtils::readBool(in);
  res.circuitSchedulingStrategy = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  res.circuitNumThreads = BinIoUtils::readInt32(in);
  res.circuitMemoryLimit = BinIoUtils::readInt64(in);
  res.circuitGpuWorkers = BinIoUtils::readInt32(in);
  res.circuitGpuMemoryLimit = BinIoUtils::readInt64(in);
  // Lazy mode and device stay raw integers until the stream check, so a truncated stream reports
  // truncation rather than an invalid enum.
  const int lazy = BinIoUtils::readInt32(in);
  res.lazyLoadDir = BinIoUtils::readString(in, MAX_STRING_LENGTH);
  res.baseChainIndex = BinIoUtils::readInt32(in);
  res.useAesInputs = BinIoUtils::readBool(in);
  res.useGenericPackingInputs = BinIoUtils::readBool(in);
  const int device = BinIoUtils::readInt32(in);
  res.hybridDeviceUtilization = BinIoUtils::readBool(in);
  // A single check after all reads catches a short stream, because any failed read leaves the
  // stream in a failed state.
  if (!in)
    throw std::runtime_error("Input stream is corrupt: HE profile is "
                             "truncated");
  res.lazyMode = toLazyMode(lazy);
  res.optimizedDevice = toDevice(device);
  checkLoadedSecurityLevel(res.heConfReq.securityLevel);
  assignValues(res);
}

void HeProfile::debugPrint(const std::string& title,
                           Verbosity verbosity,
                           std::ostream& out) const
{
  // VERBOSITY_NONE prints nothing at all, not even the title.
  if (verbosity == VERBOSITY_NONE)
    return;
  auto b = [](bool v) { return PrintUtils::boolToString(v); };
  // Negative limits and thread counts print as "Default", while 0 prints as 0. The GPU worker
  // count is printed raw.
  auto orDefault = [](int64_t v) {
    return v < 0 ? std::string("Default") : std::to_string(v);
  };
  PrintUtils::printTitle(out, "HE profile", title);
  heConfReq.debugPrint("", verbosity, out);
  out << "HE context name: " << contextName << std::endl;
  out << "Mode: " << (fitMode ? "fit" : "predict") << std::endl;
  out << "Tile layout: " << tileLayout.tileLayoutToString() << std::endl;
  out << "Mode name: " << modeName << std::endl;
  out << "Is model encrypted: " << b(isModelEncrypted) << std::endl;
  out << "Using circuit optimization: " << b(circuitOptimization) << std::endl;
  // Circuit details are printed only when circuit optimization is on.
  if (circuitOptimization) {
    out << "Circuit scheduling strategy: "
        << (circuitSchedulingStrategy.empty() ? "Default"
                                              : circuitSchedulingStrategy)
        << std::endl;
    out << "Circuit number of CPU workers: " << orDefault(circuitNumThreads)
        << std::endl;
    out << "Circuit RAM memory limit: " << orDefault(circuitMemoryLimit)
        << std::endl;
    out << "Circuit number of GPU workers: " << circuitGpuWorkers << std::endl;
    out << "Circuit GPU memory limit: " << orDefault(circuitGpuMemoryLimit)
        << std::endl;
  }
  out << "Lazy mode: " << lazyModeText(lazyMode) << std::endl;
  if (!lazyLoadDir.empty())
    out << "Lazy load dir: " << lazyLoadDir << std::endl;
  out << "Base chain index: " << baseChainIndex << std::endl;
  out << "Use AES inputs: " << b(useAesInputs) << std::endl;
  out << "Use generically-packed inputs: " << b(useGenericPackingInputs)
      << std::endl;
  out << "Optimal batch size: "
      << (optimalBatchSize == -1 ? std::string("N/A")
                                 : std::to_string(optimalBatchSize))
      << std::endl;
  // Any device other than DEVICE_GPU prints as CPU.
  out << "Device optimized for: "
      << (optimizedDevice == DEVICE_GPU ? "GPU" : "CPU") << std::endl;
  out << "Hybrid device utilization: " << b(hybridDeviceUtilization)
      << std::endl;
  modelMeasures.debugPrint("", verbosity, out);
}

} // namespace tilecrypt
