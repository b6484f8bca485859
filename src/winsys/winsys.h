#pragma once
// Small system helpers: this computer's name and the like.
#include <string>

namespace winsys {

// This computer's name; "未知主机" when it can't be read or is empty.
std::string Hostname();

}  // namespace winsys
