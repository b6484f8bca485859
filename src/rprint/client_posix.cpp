#include <sys/utsname.h>

#include "rprint/client.h"

namespace rprint {

// The system and machine names, as the CUPS adapter reports for its drivers.
std::string LocalDriverEnv() {
  struct utsname u {};
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.machine;
}

}  // namespace rprint
