#include <errno.h>
#include <iconv.h>

#include "gbk/gbk.h"

namespace gbk {

bool FromGBK(std::string_view bytes, std::string& out) {
  // CP936 is Windows' variant of GBK (it has the euro sign at 0x80); glibc
  // knows both names.
  iconv_t cd = iconv_open("UTF-8", "CP936");
  if (cd == (iconv_t)-1) cd = iconv_open("UTF-8", "GBK");
  if (cd == (iconv_t)-1) return false;
  out.clear();
  std::string in(bytes);
  char* ip = in.data();
  size_t il = in.size();
  char buf[4096];
  bool ok = true;
  while (il > 0) {
    char* op = buf;
    size_t ol = sizeof buf;
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf, op - buf);
    if (r == (size_t)-1 && errno != E2BIG) {
      ok = false;  // EILSEQ or a truncated sequence at the end
      break;
    }
  }
  iconv_close(cd);
  return ok;
}

}  // namespace gbk
