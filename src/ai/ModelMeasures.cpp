/*
 * Saves, loads, compares, prints and converts to JSON the cost estimates held in ModelMeasures.
 * The eighteen int64 measures are driven by one table of member pointers and keys, so the binary
 * layout, the JSON keys, loading and equality all follow that table's order. The double, the three
 * ints and the rotation list are handled by hand after it. Loading, from a stream or from JSON,
 * fills a separate object and assigns to this only once every read has succeeded.
 */
#include "ai/ModelMeasures.h"

#include <ios>
#include <ostream>
#include <stdexcept>

#include "hebase/utils/Assert.h"
#include "hebase/utils/BinIoUtils.h"
#include "hebase/utils/JsonWrapper.h"
#include "hebase/utils/PrintUtils.h"

namespace tilecrypt {

namespace {

// The namespace-scope constant is set during static initialization, so the loader is registered
// under the class name before any load looks it up. The lambda builds a default object and reads
// only the body, since the header has already been read; no HE context is needed.
const bool modelMeasuresLoaderRegistered =
  Saveable::internalRegisterSaveableNoContext(
    "ModelMeasures",
    [](const SaveableHeader& header, std::istream& in) {
      auto res = std::make_shared<ModelMeasures>();
      res->loadAfterLoadingHeader(in, header);
      return std::shared_ptr<Saveable>(res);
    });

} // namespace

// Member pointer and key pairs in saved order. Reordering entries changes the binary format and
// breaks reading existing streams. The function-local static is built once, on first use, and is
// thread-safe under C++11 rules.
const std::vector<ModelMeasures::Int64Field>& ModelMeasures::int64Fields()
{
  static const std::vector<Int64Field> fields = {
    {&ModelMeasures::predictCpuTime, "predict_cpu_time"},
    {&ModelMeasures::fitCpuTime, "fit_cpu_time"},
    {&ModelMeasures::initModelCpuTime, "init_model_cpu_time"},
    {&ModelMeasures::decryptModelCpuTime, "decrypt_model_cpu_time"},
    {&ModelMeasures::encryptInputCpuTime, "encrypt_input_cpu_time"},
    {&ModelMeasures::decryptAesInputCpuTime, "decrypt_aes_input_cpu_time"},
    {&ModelMeasures::packAesInputCpuTime, "pack_aes_input_cpu_time"},
    {&ModelMeasures::adjustGenericInputCpuTime,
     "adjust_generic_input_cpu_time"},
    {&ModelMeasures::decryptOutputCpuTime, "decrypt_output_cpu_time"},
    {&ModelMeasures::modelMemory, "model_memory"},
    {&ModelMeasures::inputMemory, "input_memory"},
    {&ModelMeasures::outputMemory, "output_memory"},
    {&ModelMeasures::contextMemory, "context_memory"},
    {&ModelMeasures::clientLatency, "client_latency"},
    {&ModelMeasures::serverLatency, "server_latency"},
    {&ModelMeasures::clientUploadTime, "client_upload_time"},
    {&ModelMeasures::serverUploadTime, "server_upload_time"},
    {&ModelMeasures::latency, "latency"},
  };
  return fields;
}

ModelMeasures::ModelMeasures() = default;

ModelMeasures::~ModelMeasures() = default;

void ModelMeasures::saveImpl(std::ostream& out) const
{
  // The int64 block comes first, in table order, then throughput, the three chain and bootstrap
  // counts, and last the rotation vector. loadImpl reads in the same order.
  for (const Int64Field& f : int64Fields())
    BinIoUtils::writeInt64(out, this->*f.member);
  BinIoUtils::writeDouble(out, throughput);
  BinIoUtils::writeInt32(out, chainIndexConsumedByModel);
  BinIoUtils::writeInt32(out, chainIndexConsumedTotal);
  BinIoUtils::writeInt32(out, bootstraps);
  BinIoUtils::writeInt32Vector(out, usedRotations);
}

void ModelMeasures::loadImpl(std::istream& in)
{
  // Reading into a local object means an exception partway through leaves this object's measures
  // as they were.
  ModelMeasures res;
  for (const Int64Field& f : int64Fields())
    res.*f.member = BinIoUtils::readInt64(in);
  res.throughput = BinIoUtils::readDouble(in);
  res.chainIndexConsumedByModel = BinIoUtils::readInt32(in);
  res.chainIndexConsumedTotal = BinIoUtils::readInt32(in);
  res.bootstraps = BinIoUtils::readInt32(in);
  // Checked before the vector is read, so a truncation in the fixed-size part is reported before a
  // length is taken from the stream.
  if (!in)
    throw std::runtime_error(
      "Input stream is corrupt: model measures are truncated");
  // The vector read is bounded by MAX_ROTATIONS, 100000 entries.
  res.usedRotations = BinIoUtils::readInt32Vector(in, MAX_ROTATIONS);
  if (!in)
    throw std::runtime_error(
      "Input stream is corrupt: model measures are truncated");
  // Copy-back happens only after both stream checks have passed.
  for (const Int64Field& f : int64Fields())
    this->*f.member = res.*f.member;
  throughput = res.throughput;
  chainIndexConsumedByModel = res.chainIndexConsumedByModel;
  chainIndexConsumedTotal = res.chainIndexConsumedTotal;
  bootstraps = res.bootstraps;
  usedRotations = std::move(res.usedRotations);
}

void ModelMeasures::toJson(JsonWrapper& jw, const std::string& prefix) const
{
  always_assert(jw.isInitialized());
  // Each key is the prefix plus the table key, so with prefix "he_" the latency is stored as
  // "he_latency".
  for (const Int64Field& f : int64Fields())
    jw.setInt64(prefix + f.key, this->*f.member);
  jw.setDouble(prefix + "throughput", throughput);
  jw.setInt(prefix + "chain_index_consumed_by_model",
            chainIndexConsumedByModel);
  jw.setInt(prefix + "chain_index_consumed_total", chainIndexConsumedTotal);
  jw.setInt(prefix + "bootstraps", bootstraps);
}

void ModelMeasures::fromJson(const JsonWrapper& jw, const std::string& prefix)
{
  always_assert(jw.isInitialized());
  // Starting from a copy of this keeps usedRotations, which the JSON form does not carry. It also
  // lets a failing read throw before this is touched.
  ModelMeasures res = *this;
  for (const Int64Field& f : int64Fields())
    res.*f.member = jw.getInt64(prefix + f.key);
  res.throughput = jw.getDouble(prefix + "throughput");
  res.chainIndexConsumedByModel =
    jw.getInt(prefix + "chain_index_consumed_by_model");
  res.chainIndexConsumedTotal =
    jw.getInt(prefix + "chain_index_consumed_total");
  res.bootstraps = jw.getInt(prefix + "bootstraps");
  *this = res;
}

void ModelMeasures::printMeasure(std::ostream& out,
                                 const std::string& name,
                                 int64_t value)
{
  // -1 marks an unestimated measure, so it is skipped rather than printed.
  if (value == -1)
    return;
  // Dividing by 1e6 turns microseconds into seconds and bytes into megabytes. With the fixed
  // two-digit format set by debugPrint, 2500000 prints as 2.50.
  out << name << ": " << static_cast<double>(value) / 1e6 << std::endl;
}

void ModelMeasures::debugPrint(const std::string& title,
                               Verbosity verbosity,
                               std::ostream& out) const
{
  if (verbosity == VERBOSITY_NONE)
    return;
  PrintUtils::printTitle(out, "Model measures", title);
  // The caller's stream format is saved here and restored at the end, so the fixed two-decimal
  // format does not leak into later output.
  const std::ios_base::fmtflags flags = out.flags();
  const std::streamsize precision = out.precision();
  out << std::fixed;
  out.precision(2);
  out << "Required bootstrap operations: " << bootstraps << std::endl;
  printMeasure(out, "Estimated predict CPU time (s)", predictCpuTime);
  printMeasure(out, "Estimated fit CPU time (s)", fitCpuTime);
  printMeasure(out, "Estimated init model CPU time (s)", initModelCpuTime);
  printMeasure(out, "Estimated decrypt model CPU time (s)",
               decryptModelCpuTime);
  printMeasure(out, "Estimated encrypt input CPU time (s)",
               encryptInputCpuTime);
  printMeasure(out, "Estimated decrypt AES input CPU time (s)",
               decryptAesInputCpuTime);
  printMeasure(out, "Estimated pack AES input CPU time (s)",
               packAesInputCpuTime);
  printMeasure(out, "Estimated adjust generically-packed input CPU time (s)",
               adjustGenericInputCpuTime);
  printMeasure(out, "Estimated decrypt output CPU time (s)",
               decryptOutputCpuTime);
  // Throughput is already in samples per second and is printed without scaling.
  if (throughput != -1.0)
    out << "Estimated throughput (samples/s): " << throughput << std::endl;
  printMeasure(out, "Estimated model memory (MB)", modelMemory);
  printMeasure(out, "Estimated input memory (MB)", inputMemory);
  printMeasure(out, "Estimated output memory (MB)", outputMemory);
  printMeasure(out, "Estimated context memory (MB)", contextMemory);
  // The five latency and upload figures are printed only when the end-to-end latency was
  // estimated, even if some of them are set on their own.
  if (latency != -1) {
    printMeasure(out, "Estimated client-side latency (s)", clientLatency);
    printMeasure(out, "Estimated server-side latency (s)", serverLatency);
    printMeasure(out, "Estimated client-side upload time (s)",
                 clientUploadTime);
    printMeasure(out, "Estimated server-side upload time (s)",
                 serverUploadTime);
    printMeasure(out, "Estimated end-to-end inference latency (s)", latency);
  }
  out.flags(flags);
  out.precision(precision);
}

bool ModelMeasures::operator==(const ModelMeasures& other) const
{
  for (const Int64Field& f : int64Fields())
    if (this->*f.member != other.*f.member)
      return false;
  // Unlike the JSON form, equality also compares usedRotations. Throughput is compared exactly as
  // a double.
  return throughput == other.throughput &&
         chainIndexConsumedByModel == other.chainIndexConsumedByModel &&
         chainIndexConsumedTotal == other.chainIndexConsumedTotal &&
         bootstraps == other.bootstraps &&
         usedRotations == other.usedRotations;
}

} // namespace tilecrypt
