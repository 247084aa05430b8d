// The entry of the extension module _pytilecrypt_cppwrappers.
//
// The registration functions run in one fixed order: a class is registered
// after the class it names as its Python base, and before every member whose
// signature or default value names it. Bindings added later take their place
// in this list.

#include "PyTilecrypt.h"

#include "hebase/utils/InternalFlags.h"
#include "hebase/utils/TilecryptVersion.h"

namespace tp = tilecrypt::pybindings;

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
  // Protocols and protocol messages.
  // Tile tensor dimensions, shapes and remapping operations.
  // The class objects TileTensor, CTileTensor and PTileTensor, then their
  // members.
  tp::bindGenericPackingConfig(m);
  // Tile tensor encoder, encrypted data, native function evaluator, function
  // evaluator, tile tensor function evaluator, number configuration.
  // The class object DataPacking.
  // AES keys and helpers, two-dimensional padding, models and analytics.
  tp::bindSealCkksContext(m);
  tp::bindTrackingContext(m);
  tp::bindMockupContext(m);
  tp::bindDebugContext(m);
  // HElib configuration and contexts, HEaaN, Lattigo and PALISADE contexts.
}
