#pragma once
// printf-style formatting for the system's message texts, so that a text can
// stand in the code exactly as users see it: "本机端口 %d 被占用: %w".
//   %s %v %w  any argument as plain text (an error as its message, a list of
//             texts as "[a b c]")
//   %d        an integer
//   %.Nf      a number with N decimals
//   %%        a percent sign
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Error;

// One formatted argument, type-erased. Built implicitly from the argument.
class FormatArg {
 public:
  FormatArg(std::string_view s) : kind_(kText), text_(s) {}
  FormatArg(const std::string& s) : kind_(kText), text_(s) {}
  FormatArg(const char* s) : kind_(kText), text_(s ? s : "") {}
  FormatArg(bool b) : kind_(kText), text_(b ? "true" : "false") {}
  FormatArg(int v) : kind_(kInt), int_(v) {}
  FormatArg(long v) : kind_(kInt), int_(v) {}
  FormatArg(long long v) : kind_(kInt), int_(v) {}
  FormatArg(unsigned v) : kind_(kUint), uint_(v) {}
  FormatArg(unsigned long v) : kind_(kUint), uint_(v) {}
  FormatArg(unsigned long long v) : kind_(kUint), uint_(v) {}
  FormatArg(double v) : kind_(kDouble), dbl_(v) {}
  FormatArg(const Error& e);
  FormatArg(const std::vector<std::string>& list);

  void Append(std::string& out, char verb, int precision) const;
  const Error* error() const { return err_; }

 private:
  enum Kind { kText, kInt, kUint, kDouble, kError, kList };
  Kind kind_;
  std::string_view text_;
  long long int_ = 0;
  unsigned long long uint_ = 0;
  double dbl_ = 0;
  const Error* err_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
};

std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args);

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return FormatArgs(fmt, std::span<const FormatArg>(list, sizeof...(A)));
}

}  // namespace base
