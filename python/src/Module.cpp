// The entry of the extension module _pytilecrypt_cppwrappers.
//
// The registration functions run in one fixed order: a class is registered
// after the class it names as its Python base, and before every member whose
// signature or default value names it. Bindings added later take their place
// in this list.

#include "PyTilecrypt.h"

#include <stdexcept>
#include <string>

#include <NTL/BasicThreadPool.h>

#include "hebase/helib/HelibContext.h"
#include "hebase/lattigo/LattigoContext.h"
#include "hebase/palisade/PalisadeCkksContext.h"
#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/TilecryptVersion.h"
#include "math/DataPacking.h"
#include "math/CTileTensor.h"
#include "math/PTileTensor.h"
#include "math/TileTensor.h"

namespace tp = tilecrypt::pybindings;

namespace {

/// The most threads NTL may be given; a larger count is surely a mistake.
constexpr int MAX_NTL_THREADS = 1024;

void setNtlNumThreads(int n)
{
  // NTL ends the process on a count below 1: refuse it here.
  if (n < 1 || n > MAX_NTL_THREADS)
    throw std::invalid_argument("The number of NTL threads must be between 1 and " +
                                std::to_string(MAX_NTL_THREADS) + "; got " +
                                std::to_string(n));
  NTL::SetNumThreads(n);
}

} // namespace

PYBIND11_MODULE(_pytilecrypt_cppwrappers, m)
{
  m.attr("VERSION") = tilecrypt::currentVersion.getVersionStr();

  tp::bindPrintable(m);
  tp::bindPrintOptions(m);
  tp::bindSaveableBasic(m);
  tp::bindSaveable(m);
  tp::bindBootstrapConfig(m);
  tp::bindPublicFunctions(m);
  tp::bindDeviceType(m);
  tp::bindHeTraits(m);
  tp::bindHeConfigRequirement(m);
  tp::bindHeContext(m);
  tp::bindHeContextLoaders(m);

  m.def("set_parameter",
        &tilecrypt::InternalFlags::setParameter,
        pybind11::arg("param_name"),
        pybind11::arg("val"),
        R"doc(
        Sets a parameter of the library's internal flags.

        :param param_name: The name of the flag.
        :param val: The value, as text ("true" or "false" for a boolean flag).
        )doc");

  tp::bindDoubleTensor(m);
  tp::bindTile(m);
  tp::bindPTile(m);
  tp::bindCTile(m);
  tp::bindEncoder(m);
  tp::bindStorage(m);
  tp::bindMultiPartyConfig(m);
  tp::bindProtocol(m);
  tp::bindProtocolMessage(m);
  tp::bindTTDim(m);
  tp::bindTTShape(m);
  tp::bindTTRemapOps(m);

  // The tile tensor classes exist before their members are added, so that
  // the members of each can name the others.
  pybind11::class_<tilecrypt::TileTensor,
                   tilecrypt::Saveable,
                   std::shared_ptr<tilecrypt::TileTensor>>(m, "TileTensor");
  pybind11::class_<tilecrypt::CTileTensor,
                   tilecrypt::TileTensor,
                   std::shared_ptr<tilecrypt::CTileTensor>>(m, "CTileTensor");
  pybind11::class_<tilecrypt::PTileTensor,
                   tilecrypt::TileTensor,
                   std::shared_ptr<tilecrypt::PTileTensor>>(m, "PTileTensor");
  tp::bindTileTensor(m);
  tp::bindCTileTensor(m);
  tp::bindPTileTensor(m);
  tp::bindGenericPackingConfig(m);
  tp::bindTTEncoder(m);
  tp::bindEncryptedData(m);
  tp::bindNativeFunctionEvaluator(m);
  tp::bindFunctionEvaluator(m);
  tp::bindTTFunctionEvaluator(m);
  tp::bindNumberConfig(m);
  // An opaque class: the functions that take or return it come later.
  pybind11::class_<tilecrypt::DataPacking,
                   std::shared_ptr<tilecrypt::DataPacking>>(m, "DataPacking");
  // AES keys and helpers.
  tp::bindAesKey(m);
  tp::bindAesFunctions(m);
  tp::bindPadding2d(m);
  // Models and analytics.
  tp::bindAiClasses(m);
  tp::bindSealCkksContext(m);
  tp::bindTrackingContext(m);
  tp::bindMockupContext(m);
  tp::bindDebugContext(m);
  // HElib configuration and contexts, HEaaN, Lattigo and PALISADE contexts.
  tp::bindHelibConfig(m);
  pybind11::class_<tilecrypt::HelibContext,
                   tilecrypt::HeContext,
                   std::shared_ptr<tilecrypt::HelibContext>>(
    m,
    "HelibContext",
    "An implementation of HeContext API with concrete subclasses for\n"
    "HElib scheme.")
    .def_static("create",
                &tilecrypt::HelibContext::create,
                pybind11::arg("preset"),
                R"doc(
                Creates and initializes a new HElib context from a preset: a
                HelibCkksContext for the CKKS presets, a HelibBgvContext for
                the BGV preset.

                :param preset: A HelibPreset.
                :raises ValueError: for an unknown preset.
                )doc")
    .def_static("set_ntl_num_threads",
                &setNtlNumThreads,
                R"doc(
                Sets the number of threads that NTL (and so HElib) uses. It
                affects NTL's own work only: the encrypted computations run on
                the library's OpenMP threads.

                :raises ValueError: for a count below 1 or above 1024.
                )doc");
  tp::bindHelibBgvContext(m);
  tp::bindHelibCkksContext(m);
  tp::bindHeaanContext(m);
  pybind11::class_<tilecrypt::LattigoContext,
                   tilecrypt::HeContext,
                   std::shared_ptr<tilecrypt::LattigoContext>>(
    m, "LattigoContext", "An implementation of HeContext using the Lattigo backend.")
    .def(pybind11::init<>(), "A new, uninitialized Lattigo CKKS context.")
    .def("init",
         pybind11::overload_cast<const tilecrypt::HeConfigRequirement&>(
           &tilecrypt::LattigoContext::init),
         pybind11::arg("req"),
         tp::initDoc("LattigoContext").c_str());
  pybind11::class_<tilecrypt::PalisadeCkksContext,
                   tilecrypt::HeContext,
                   std::shared_ptr<tilecrypt::PalisadeCkksContext>>(
    m,
    "PalisadeCkksContext",
    "An implementation of HeContext using the Palisade CKKS backend.")
    .def(pybind11::init<>(), "A new, uninitialized PALISADE CKKS context.")
    .def("init",
         pybind11::overload_cast<const tilecrypt::HeConfigRequirement&>(
           &tilecrypt::PalisadeCkksContext::init),
         pybind11::arg("req"),
         tp::initDoc("PalisadeCkksContext").c_str());
}
