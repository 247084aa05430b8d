#include "hebase/utils/PrintOptions.h"

namespace tilecrypt {

namespace {
// Constant-initialised: holds its defaults even during static initialisation.
PrintOptions printOptions;
} // namespace

PrintOptions& getPrintOptions() { return printOptions; }

} // namespace tilecrypt
