/*
 * Turns console bytes into UTF-8, trying the cheapest checks first and falling back to the
 * platform's GBK decoder.
 */
#include "gbk/gbk.h"

#include "base/utf16.h"

namespace gbk {

std::string Decode(std::string_view bytes) {
  // A leading UTF-8 mark makes the rest come back unchecked.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(bytes.substr(3));
  bool ascii = true;
  for (unsigned char c : bytes) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii || base::ValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  if (!FromGBK(bytes, out)) return std::string(bytes);
  return out;
}

}  // namespace gbk
