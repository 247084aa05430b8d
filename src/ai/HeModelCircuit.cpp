/*
 * Builds circuit mode for a model that is already encoded. A twin model of the same kind is
 * encoded on a circuit context that imitates the real one, and the twin's predict on one random
 * input is recorded. Alternatively, a cached recording is loaded, but only after an origin record
 * proves it matches this model. The circuit is then optimized, its unlabeled inputs are moved into
 * the encrypted parameter cache, and it is scheduled across GPU and CPU workers before the runner
 * is prepared. initCircuit needs heContext, profile, ctxtCache and schedule to be set beforehand.
 */
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <stdexcept>
#include <string>

#include "ai/HeModel.h"
#include "ai/ModelIoEncoder.h"
#include "ai/PlainModel.h"
#include "circuit/BuildMtileOnCpuScheduler.h"
#include "circuit/Circuit.h"
#include "circuit/CircuitContext.h"
#include "circuit/CircuitOptimizer.h"
#include "circuit/CtxtCacheMem.h"
#include "circuit/EmbarrassinglyParallelScheduler.h"
#include "circuit/HeftScheduler.h"
#include "circuit/Schedule.h"
#include "engine/Blake2.h"
#include "hebase/FileUtils.h"
#include "hebase/HeContext.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/InternalFlags.h"
#include "math/CTileTensor.h"
#include "math/EncryptedData.h"

namespace tilecrypt {

namespace {

/// First string of a cached circuit file.
const std::string CACHED_CIRCUIT_MAGIC = "tilecrypt cached circuit";
/// Longest string read from the origin record of a cached circuit file.
constexpr int64_t MAX_ORIGIN_STRING = 1 << 20;

/// What a cached circuit was recorded for: the model kind, the profile, the
/// context and the parameters the model's encoding produced.
struct CircuitOrigin
{
  std::string modelClass;
  std::string profileText;
  std::string contextSignature;
  std::string parametersDigest;

  // The magic string goes first so that load can reject other files before reading any field; the
  // field order here must match load.
  void save(std::ostream& out) const
  {
    BinIoUtils::writeString(out, CACHED_CIRCUIT_MAGIC);
    BinIoUtils::writeString(out, modelClass);
    BinIoUtils::writeString(out, profileText);
    BinIoUtils::writeString(out, contextSignature);
    BinIoUtils::writeString(out, parametersDigest);
  }

  void load(std::istream& in)
  {
    // Every string is read with its length capped at MAX_ORIGIN_STRING, so a damaged length cannot
    // force a huge allocation.
    if (BinIoUtils::readString(in, MAX_ORIGIN_STRING) != CACHED_CIRCUIT_MAGIC)
      throw std::runtime_error("not a cached circuit file");
    modelClass = BinIoUtils::readString(in, MAX_ORIGIN_STRING);
    profileText = BinIoUtils::readString(in, MAX_ORIGIN_STRING);
    contextSignature = BinIoUtils::readString(in, MAX_ORIGIN_STRING);
    parametersDigest = BinIoUtils::readString(in, MAX_ORIGIN_STRING);
  }

  /// The first field that differs from other; empty when none does.
  std::string firstDifference(const CircuitOrigin& other) const
  {
    // Fields are compared in declaration order, so a class mismatch is reported ahead of a profile
    // mismatch. Only the class difference shows both values; the others give just the field name.
    if (modelClass != other.modelClass)
      return "model class (" + modelClass + ", expected " + other.modelClass +
             ")";
    if (profileText != other.profileText)
      return "HE profile";
    if (contextSignature != other.contextSignature)
      return "HE context";
    if (parametersDigest != other.parametersDigest)
      return "model parameters";
    return "";
  }
};

/// BLAKE2b-256 of the unlabeled inputs a recording holds, independent of the
/// order in which their node ids were drawn.
std::string digestOfParameters(const circuit::Circuit& c)
{
  // Each unlabeled input is hashed on its own, over its chain index and raw complex values. The
  // per-input digests are then sorted and hashed together. So if two inputs get digests dA > dB,
  // the result is the same whichever node id each input was given.
  constexpr size_t LEN = 32;
  std::vector<std::array<uint8_t, LEN>> digests;
  for (const auto& [id, vals] : c.getUnlabeledInputs()) {
    engine::Blake2b h(LEN);
    const int32_t ci = vals.getChainIndex();
    h.update(&ci, sizeof(ci));
    const std::vector<std::complex<double>> v = vals.getComplexValues();
    h.update(v.data(), v.size() * sizeof(std::complex<double>));
    std::array<uint8_t, LEN> d;
    h.final(d.data(), LEN);
    digests.push_back(d);
  }
  std::sort(digests.begin(), digests.end());
  engine::Blake2b all(LEN);
  for (const auto& d : digests)
    all.update(d.data(), d.size());
  // The result is the raw 32-byte digest, not text. It is compared byte for byte by
  // firstDifference.
  std::string res(LEN, '\0');
  all.final(&res[0], LEN);
  return res;
}

} // namespace

void HeModel::initCircuit(const PlainModel& plain, const DTensors& extraInputs)
{
  // This throws before anything is recorded, so a fit-mode model never reaches the circuit
  // context.
  if (fitMode)
    throw std::runtime_error(
      "Fit is not yet supported for a model with circuit optimization");
  // The circuit context takes on the real context's parameters, so the recorded operations fit the
  // context the circuit will later run on.
  CircuitContext cc;
  cc.imitate(*heContext);
  const bool verbose = isVerbose();
  if (verbose) {
    std::cout << "Starting to record circuit." << std::endl
              << "Circuit context imitates:" << std::endl;
    heContext->printSignature(std::cout);
  }
  // Only the twin's copy of the profile has circuit optimization turned off. The model's own
  // profile keeps the setting, and its text is what the origin records.
  HeProfile recProfile = profile;
  recProfile.setNoCircuitOptimization();
  std::shared_ptr<HeModel> rec = plain.getEmptyHeModel(cc);
  if (getIsEncryptedMode())
    rec->encodeEncrypt(plain, recProfile, extraInputs);
  else
    rec->encode(plain, recProfile, extraInputs);
  // The origin is built after the twin is encoded, so its digest covers the parameters that
  // encoding left in cc.circuit as unlabeled inputs.
  const CircuitOrigin origin{getClassNameImpl(), profile.toString(),
                             heContext->getSignature(),
                             digestOfParameters(cc.circuit)};

  EncryptedData randomInputs(cc);
  // The encoder is built from the twin and bound to the circuit context for now; it is moved to
  // the real context once the schedule is built.
  ioEncoder = std::make_shared<ModelIoEncoder>(*rec);
  ioEncoder->encodeEncryptRandomInputs(randomInputs, 1);
  // The model takes its input and output descriptions from the twin.
  inputsHeTensorMetadata = rec->getInputsHeTensorMetadata();
  outputsHeTensorMetadata = rec->getOutputsHeTensorMetadata();
  if (randomInputs.getNumBatches() != 1)
    throw std::runtime_error(
      "INTERNAL error: circuit optimization is currently only supported for a "
      "model with a single batch of inputs for predict, "
      "\"ModelIoEncoder::encodeEncryptRandomInputs\" violates this");
  if (randomInputs.getBatch(0).getNumItems() != 1)
    throw std::runtime_error("Circuit optimization is currently only supported "
                             "for a model with a single input for predict");

  const InternalFlags& flags = tilecryptInternalFlags();
  const std::string& path = flags.cachedCircuitFile;
  circuit::Circuit c;
  // A cached circuit is loaded only when all four origin fields match this model's; otherwise the
  // error names the first field that differs, and c.load never runs.
  if (flags.loadCircuitFromFile) {
    std::cout << "Loading circuit from file '" << path << "' . . ."
              << std::endl;
    std::ifstream in = Saveable::openBinaryIfstream(path);
    CircuitOrigin saved;
    saved.load(in);
    const std::string diff = saved.firstDifference(origin);
    if (!diff.empty())
      throw std::runtime_error("HeModel::initCircuit - the cached circuit in '" +
                               path +
                               "' was recorded for another model: its " +
                               diff + " differs");
    c.load(in);
  } else {
    // The labels "input" and "output" are the handles runCircuit later uses to feed the circuit
    // and read its result. flush runs before the circuit is moved out of cc.
    const std::shared_ptr<const CTileTensor> input =
      randomInputs.getFirstItem();
    cc.labelCtxt(*input, "input");
    const CTensors out = rec->predict(CTensors{input});
    cc.labelCtxt(*out.at(0), "output");
    cc.flush();
    c = std::move(cc.circuit);
    if (flags.saveCircuitToFile) {
      std::cout << "Saving circuit to file '" << path << "' . . ."
                << std::endl;
      // The recording holds the model's parameters in the clear: the file
      // is readable by its owner only.
      c.setAllowSavingRawValues(true);
      FileUtils::writeFileAtomically(path, S_IRUSR | S_IWUSR,
                                     [&](std::ostream& o) {
                                       origin.save(o);
                                       return c.save(o);
                                     });
      // Raw values are allowed only around this one save and are switched off again before
      // optimization and scheduling.
      c.setAllowSavingRawValues(false);
    }
  }
  if (verbose)
    c.printStats(std::cout);

  // The passes run in this fixed order on the same circuit, each rewriting it in place.
  const Verbosity passVerbosity = verbose ? VERBOSITY_LOW : VERBOSITY_NONE;
  circuit::CircuitOptimizerMoveSetCI(*heContext, passVerbosity).optimize(c);
  circuit::CircuitOptimizerMergeNodes(passVerbosity).optimize(c);
  circuit::CircuitOptimizerRotationDependency(passVerbosity).optimize(c);
  circuit::CircuitOptimizerReplaceMulWithSqr(passVerbosity).optimize(c);
  circuit::CircuitOptimizerAddScalar0(passVerbosity).optimize(c);
  if (verbose) {
    std::cout << "Post optimization statistics" << std::endl;
    c.printStats(std::cout);
  }

  // The unlabeled inputs, which hold the model's parameters, move into ctxtCache and are encrypted
  // there. The runner later reads them back from the cache.
  c.saveUnlabeledInputs(ctxtCache.get(), true);
  c.reuseParams(true);
  ctxtCache->encrypt();

  // GPU workers are listed before CPU workers. A negative thread count means one CPU worker per
  // processor from get_nprocs, and zero gives no CPU workers. For example, 2 GPU workers and -1
  // threads on an 8-processor machine give 10 workers.
  std::vector<circuit::WorkerMetadata> workers;
  for (int i = 0; i < profile.getCircuitGpuWorkers(); ++i)
    workers.emplace_back(DEVICE_GPU, i, profile.getCircuitGpuMemoryLimit());
  int numCpu = profile.getCircuitNumThreads();
  if (numCpu < 0)
    numCpu = get_nprocs();
  for (int i = 0; i < numCpu; ++i)
    workers.emplace_back(DEVICE_CPU, i, profile.getCircuitMemoryLimit());

  const std::string s = profile.getCircuitSchedulingStrategy();
  std::unique_ptr<circuit::AbstractScheduler> scheduler;
  // A mockup context, or an empty strategy name, always picks the single-thread recorded
  // scheduler; any name not listed throws.
  if (heContext->getTraits().getIsMockup() || s.empty())
    scheduler = std::make_unique<circuit::SingleThreadRecordedScheduler>();
  else if (s == "dev_pres")
    scheduler =
      std::make_unique<circuit::DevicePreservingRecordedScheduler>(false);
  else if (s == "gpu_mem")
    scheduler =
      std::make_unique<circuit::DevicePreservingRecordedScheduler>(true);
  else if (s == "heft")
    scheduler =
      std::make_unique<circuit::HeftScheduler>(*heContext, VERBOSITY_REGULAR);
  else if (s == "emb")
    scheduler = std::make_unique<circuit::EmbarrassinglyParallelScheduler>();
  else if (s == "mtiles_on_cpu")
    scheduler =
      std::make_unique<circuit::BuildMtileOnCpuScheduler>(heContext->slotCount());
  else
    throw std::runtime_error("HeModel::initCircuit - unrecognized circuit "
                             "scheduling strategy. Given strategy: " +
                             s);
  // The scheduler fills the model's schedule member. The runner is built last because it reads
  // both the schedule and the encrypted cache.
  scheduler->compute(*schedule, c, workers);
  ioEncoder->setHeContext(*heContext);
  initCircuitRunner();
}

} // namespace tilecrypt
