#pragma once
#include <memory>

#include "rprint/runtime.h"

namespace printd {
// The supervisor of the console mode (and of the service).
std::unique_ptr<rprint::Runtime> newRuntime();
}  // namespace printd
