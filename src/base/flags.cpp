/*
 * Registers boolean and integer options as Flag entries that point at the caller's variables.
 * Parse then walks the arguments left to right, writes each parsed value through those pointers
 * and keeps the leftover arguments in rest_. Every error path appends a message and the usage text
 * to out. Bool and Int must be called before Parse, since find sees only what flags_ already
 * holds.
 */
#include "base/flags.h"

#include <algorithm>
#include <charconv>

namespace base {
namespace {

// Only the six spellings in each table are accepted. Anything else, such as "yes" or an empty
// string, returns false and leaves v untouched.
bool ParseBoolText(const std::string& s, bool& v) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (s == t) return v = true, true;
  for (const char* f : kFalse)
    if (s == f) return v = false, true;
  return false;
}

// Takes decimal digits only, with one optional leading '+'. from_chars must consume every byte, so
// "12x" fails, and a value beyond the int64_t range fails as out of range.
bool ParseIntText(const std::string& s, int64_t& v) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') b++;
  auto r = std::from_chars(b, e, v, 10);
  return r.ec == std::errc() && r.ptr == e;
}

}  // namespace

void FlagSet::Bool(const std::string& name, bool* target, const std::string& help) {
  flags_.push_back(Flag{name, help, target, nullptr});
}

void FlagSet::Int(const std::string& name, int64_t* target, const std::string& help) {
  flags_.push_back(Flag{name, help, nullptr, target});
}

// Linear search; when two flags share a name, the first one registered wins.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorting by name makes the listing independent of registration order; only int options get a
  // type word after the name.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->i) out += " int";
    out += "\n    \t" + f->help + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::string& out) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    out += msg + "\n" + Usage();
    return Outcome::kError;
  };
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' ends option parsing and stays in rest_
    // along with everything after it.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    // i is moved past "--" so that it is not kept in rest_.
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      i++;
      break;
    }
    std::string name = a.substr(dashes);
    // Rejects a name that starts with a third dash or with '=', such as "---x" or "-=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* f = find(name);
    if (!f) {
      // -h and -help act only when the caller has not registered those names, so a caller's flag
      // named h takes precedence.
      if (name == "h" || name == "help") {
        out += Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (f->b) {
      // Booleans never consume the next argument: "-v false" sets v to true, and parsing then
      // stops at "false", which lands in rest_.
      if (has_value) {
        bool v;
        if (!ParseBoolText(value, v)) return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
        *f->b = v;
      } else {
        *f->b = true;
      }
      continue;
    }
    if (!has_value) {
      // The following argument is taken even if it starts with '-', so "-n -3" gives -3.
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    int64_t v;
    if (!ParseIntText(value, v)) return fail("invalid value \"" + value + "\" for flag -" + name + ": parse error");
    *f->i = v;
  }
  // i indexes the first unparsed argument; for example, args {"-v","x","-n"} leaves rest_ =
  // {"x","-n"}.
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOk;
}

}  // namespace base
