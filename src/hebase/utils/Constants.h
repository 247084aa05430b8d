#ifndef SRC_HEBASE_UTILS_CONSTANTS_H
#define SRC_HEBASE_UTILS_CONSTANTS_H

#include <string>

namespace tilecrypt {

// Library and scheme names. A backend's code is a library name, "_" and a
// scheme name, for example SEAL_LIBRARY_NAME + "_" + CKKS_SCHEME_NAME.

const std::string SEAL_LIBRARY_NAME = "SEAL";
const std::string HEAAN_LIBRARY_NAME = "HEaaN";
const std::string HELIB_LIBRARY_NAME = "HELIB";
const std::string OPENFHE_LIBRARY_NAME = "OpenFHE";
const std::string PALISADE_LIBRARY_NAME = "PALISADE";
const std::string LATTIGO_LIBRARY_NAME = "Lattigo";
const std::string MOCKUP_LIBRARY_NAME = "Mockup";
const std::string EMPTY_LIBRARY_NAME = "Empty";

const std::string CKKS_SCHEME_NAME = "CKKS";
const std::string TFHE_SCHEME_NAME = "TFHE";
const std::string BGV_SCHEME_NAME = "BGV";
const std::string MOCKUP_SCHEME_NAME = "Mockup";
const std::string EMPTY_SCHEME_NAME = "Empty";

} // namespace tilecrypt

#endif
