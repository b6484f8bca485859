/*
 * Implements Error identities and a small printf-like formatter. An Error's ids_ never holds null
 * or a duplicate; Wrap and Inherit copy identities so that Is still finds a cause after context
 * was put in front. FormatArgs walks the format and hands each verb the next FormatArg in order,
 * and that FormatArg appends its text according to its kind.
 */
#include "base/error.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace base {

Error::Error(std::string message, ErrorId id) : msg_(std::move(message)) {
  // A null id means no identity and is not stored.
  if (id) ids_.push_back(id);
}

bool Error::Is(ErrorId id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }

void Error::Inherit(const Error& cause) {
  for (ErrorId id : cause.ids_) AddId(id);
}

void Error::AddId(ErrorId id) {
  // Keeps ids_ free of null and duplicates: adding the same id twice leaves one entry.
  if (id && !Is(id)) ids_.push_back(id);
}

Error Wrap(std::string_view context, const Error& cause) {
  // The context goes directly in front with no separator, so callers supply their own ": ".
  Error e(std::string(context) + cause.Message());
  e.Inherit(cause);
  return e;
}

// Only pointers are kept, so e and list must outlive this FormatArg.
FormatArg::FormatArg(const Error& e) : kind_(kError), err_(&e) {}
FormatArg::FormatArg(const std::vector<std::string>& list) : kind_(kList), list_(&list) {}

// Only doubles look at verb and precision; for the other kinds "%d" and "%s" print the same.
void FormatArg::Append(std::string& out, char verb, int precision) const {
  char buf[64];
  switch (kind_) {
    case kText:
      out.append(text_);
      return;
    case kError:
      out.append(err_->Message());
      return;
    case kList:
      out.push_back('[');
      for (size_t i = 0; i < list_->size(); i++) {
        if (i) out.push_back(' ');
        out.append((*list_)[i]);
      }
      out.push_back(']');
      return;
    case kInt: {
      auto r = std::to_chars(buf, buf + sizeof buf, int_);
      out.append(buf, r.ptr);
      return;
    }
    case kUint: {
      auto r = std::to_chars(buf, buf + sizeof buf, uint_);
      out.append(buf, r.ptr);
      return;
    }
    case kDouble: {
      if (verb == 'f') {
        // With no precision, "%f" prints 6 digits (1.5 gives "1.500000"), and "%.2f" gives "1.50".
        std::snprintf(buf, sizeof buf, "%.*f", precision < 0 ? 6 : precision, dbl_);
        out.append(buf);
      } else {
        // Any other verb gives the shortest text that reads back to the same value: 0.1 gives
        // "0.1".
        auto r = std::to_chars(buf, buf + sizeof buf, dbl_);
        out.append(buf, r.ptr);
      }
      return;
    }
  }
}

std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    // A lone '%' at the very end is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out.push_back(c);
      continue;
    }
    size_t j = i + 1;
    if (fmt[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    int precision = -1;
    if (fmt[j] == '.') {
      precision = 0;
      j++;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') precision = precision * 10 + (fmt[j++] - '0');
    }
    // A format that ends after the precision, such as "x%.2", has its rest copied verbatim.
    if (j >= fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    char verb = fmt[j];
    if (next < args.size()) {
      args[next++].Append(out, verb, precision);
    } else {
      // More verbs than arguments: "%d" with no argument gives "%!d(MISSING)"; extra arguments are
      // left unused.
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
    }
    i = j;
  }
  return out;
}

}  // namespace base
