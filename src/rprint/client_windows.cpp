#include "rprint/client.h"

namespace rprint {

// The program is built for 64-bit Windows only.
std::string LocalDriverEnv() { return "Windows x64"; }

}  // namespace rprint
