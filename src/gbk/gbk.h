#pragma once
// Decoding of console output: Windows tools print in the console's code page,
// which on a Chinese system is GBK (code page 936), while others print UTF-8.
#include <string>
#include <string_view>

namespace gbk {

// Turns captured console output into UTF-8 text: a UTF-8 byte-order mark is
// dropped, ASCII and valid UTF-8 pass unchanged, anything else is decoded
// from GBK. Bytes that are not valid GBK either come back unchanged.
std::string Decode(std::string_view bytes);

// The platform's GBK decoder into out; false when the bytes are not GBK.
bool FromGBK(std::string_view bytes, std::string& out);

}  // namespace gbk
