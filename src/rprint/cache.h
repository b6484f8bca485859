#pragma once
// The printer-list cache: a Spooler that answers Printers from a list
// refreshed in the background and passes every other call through.
#include <chrono>
#include <memory>

#include "rprint/spool.h"

namespace rprint {

std::shared_ptr<Spooler> NewCachedSpool(std::shared_ptr<Spooler> inner, std::chrono::milliseconds ttl);
// Whether s is such a cache.
bool IsCachedSpool(const Spooler* s);

}  // namespace rprint
