/*
 * Maps C++ values to JSON text and back by compile-time dispatch on the value type: strings,
 * bools, integers, floating numbers, raw Doc trees, vectors, string-keyed maps, and records whose
 * Fields function calls a visitor once per member. Encoder appends text directly into one string
 * and tracks depth for indentation. Decoding first parses into an nlohmann ordered_json tree, and
 * FromDoc then walks it recursively, building a dotted path for error messages. One Fields
 * function serves both directions, so key names and member order are declared once.
 */
#pragma once
// The generic JSON encoder and decoder for records that declare Fields().
// Include only from .cpp files: it brings in nlohmann/json.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "base/casefold.h"
#include "base/error.h"
#include "base/json.h"

namespace base::json {

using Doc = nlohmann::ordered_json;

namespace detail {
// Accepts any member, so Record can test whether Fields(t, visitor) compiles for T.
struct ProbeVisitor {
  template <class M>
  void operator()(const char*, M&, unsigned = 0) {}
};
}  // namespace detail

template <class T>
concept Record = requires(T& t) { Fields(t, detail::ProbeVisitor{}); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// ---- encoding ---------------------------------------------------------------

class Encoder {
 public:
  explicit Encoder(Style style) : style_(style) {}
  std::string Take() { return std::move(out_); }

  // The if constexpr chain picks one branch per type; a type matching none stops at the
  // static_assert at compile time.
  template <class T>
  void Value(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      AppendString(out_, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      // 32 characters hold any 64-bit integer with its sign.
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, r.ptr);
    } else if constexpr (std::is_floating_point_v<T>) {
      char buf[64];
      // to_chars without a format writes the shortest text that reads back as the same double.
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v));
      out_.append(buf, r.ptr);
    } else if constexpr (std::is_same_v<T, Doc>) {
      out_ += v.dump();
    } else if constexpr (IsVector<T>::value) {
      List(v, kNoFlags);
    } else if constexpr (IsStringMap<T>::value) {
      // An empty map writes "{}" with no line break inside, even in indent style.
      if (v.empty()) {
        out_ += "{}";
        return;
      }
      out_.push_back('{');
      depth_++;
      bool first = true;
      for (const auto& [k, e] : v) {
        Key(k.c_str(), first);
        Value(e);
      }
      depth_--;
      Newline();
      out_.push_back('}');
    } else {
      static_assert(Record<T>, "type has no JSON mapping");
      out_.push_back('{');
      depth_++;
      bool first = true;
      // The const_cast lets the single Fields definition, which takes a mutable record, serve
      // encoding; this lambda only reads members.
      Fields(const_cast<T&>(v), [&](const char* key, const auto& member, unsigned flags = kNoFlags) {
        if ((flags & OmitEmpty) && IsEmpty(member)) return;
        Key(key, first);
        // Vector members go to List directly so that their field flags, such as NullIfEmpty,
        // apply; nested Value calls pass no flags.
        if constexpr (IsVector<std::decay_t<decltype(member)>>::value) {
          List(member, flags);
        } else {
          Value(member);
        }
      });
      depth_--;
      // A record whose members were all omitted prints as "{}" with no inner line break.
      if (!first) Newline();
      out_.push_back('}');
    }
  }

 private:
  template <class V>
  void List(const V& v, unsigned flags) {
    // For example, an empty vector field with NullIfEmpty writes null, and without it writes [].
    if (v.empty()) {
      out_ += (flags & NullIfEmpty) ? "null" : "[]";
      return;
    }
    out_.push_back('[');
    depth_++;
    for (size_t i = 0; i < v.size(); i++) {
      if (i) out_.push_back(',');
      Newline();
      Value(v[i]);
    }
    depth_--;
    Newline();
    out_.push_back(']');
  }

  // Writes the separating comma before every key but the first, then the line break and
  // indentation for the key's level.
  void Key(const char* key, bool& first) {
    if (!first) out_.push_back(',');
    first = false;
    Newline();
    AppendString(out_, key);
    out_ += style_ == Style::kIndent ? ": " : ":";
  }

  // Compact style writes nothing here; in indent style, a depth_ of 2 gives a line feed and four
  // blanks.
  void Newline() {
    if (style_ != Style::kIndent) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth_) * 2, ' ');
  }

  // Decides emptiness for OmitEmpty as false, zero, or empty() where the type has it; a type
  // without empty(), such as a record, is never omitted.
  template <class M>
  static bool IsEmpty(const M& m) {
    if constexpr (std::is_same_v<M, bool>) {
      return !m;
    } else if constexpr (std::is_arithmetic_v<M>) {
      return m == 0;
    } else if constexpr (requires { m.empty(); }) {
      return m.empty();
    } else {
      return false;
    }
  }

  Style style_;
  int depth_ = 0;
  std::string out_;
};

template <class T>
std::string Encode(const T& v, Style style) {
  Encoder e(style);
  e.Value(v);
  return e.Take();
}

// ---- decoding ---------------------------------------------------------------

inline Error TypeError(const std::string& path, const char* want) {
  // path is empty at the top level, and the message then names it with a fixed placeholder.
  return Errorf("JSON 字段 %s 类型不对: 应为%s", path.empty() ? std::string("(根)") : path, want);
}

template <class T>
Status FromDoc(const Doc& j, T& v, const std::string& path) {
  if (j.is_null()) {
    // null leaves a value as it is; a list becomes empty.
    if constexpr (IsVector<T>::value || IsStringMap<T>::value) v.clear();
    return Ok();
  }
  if constexpr (std::is_same_v<T, Doc>) {
    v = j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail(TypeError(path, "文本"));
    v = j.template get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Fail(TypeError(path, "布尔值"));
    v = j.template get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    // Unsigned and signed JSON integers are checked separately against T's limits; for T =
    // uint8_t, both 300 and -1 fail, and a number with a fraction is never taken as an integer.
    if (j.is_number_unsigned()) {
      auto u = j.template get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return Fail(TypeError(path, "整数"));
      v = static_cast<T>(u);
    } else if (j.is_number_integer()) {
      auto s = j.template get<std::int64_t>();
      // The upper bound is skipped for unsigned T because its maximum, cast to int64_t, can wrap
      // negative (uint64_t gives -1).
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (std::is_signed_v<T> && s > static_cast<std::int64_t>(std::numeric_limits<T>::max())))
        return Fail(TypeError(path, "整数"));
      v = static_cast<T>(s);
    } else {
      return Fail(TypeError(path, "整数"));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    // Any JSON number, integral or not, fills a floating member.
    if (!j.is_number()) return Fail(TypeError(path, "数字"));
    v = j.template get<double>();
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Fail(TypeError(path, "列表"));
    // Clearing first makes decoding replace the list rather than append to it; each element starts
    // value-initialised, and its path gets an index such as "addrs[2]".
    v.clear();
    v.reserve(j.size());
    for (size_t i = 0; i < j.size(); i++) {
      typename T::value_type e{};
      TRY(FromDoc(j[i], e, path + "[" + std::to_string(i) + "]"));
      v.push_back(std::move(e));
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return Fail(TypeError(path, "对象"));
    v.clear();
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type e{};
      // Map keys extend the path with a dot, as in "limits.tcp".
      TRY(FromDoc(it.value(), e, path + "." + it.key()));
      v[it.key()] = std::move(e);
    }
  } else {
    static_assert(Record<T>, "type has no JSON mapping");
    if (!j.is_object()) return Fail(TypeError(path, "对象"));
    // st keeps the first failure, and later members are skipped once it is set, because the
    // visitor cannot stop Fields early.
    Status st;
    Fields(v, [&](const char* key, auto& member, unsigned = kNoFlags) {
      if (!st) return;
      // An exact key wins; otherwise the first key equal without regard to case.
      auto it = j.find(key);
      if (it == j.end()) {
        for (auto k = j.begin(); k != j.end(); ++k) {
          if (EqualFold(k.key(), key)) {
            it = k;
            break;
          }
        }
      }
      // A key that is absent from the object leaves the member unchanged.
      if (it == j.end()) return;
      // A top-level member's path is its bare key; nested members become "outer.inner".
      st = FromDoc(*it, member, path.empty() ? std::string(key) : path + "." + key);
    });
    return st;
  }
  return Ok();
}

// Parses text (strict UTF-8) and decodes it into v. Unknown keys are ignored.
template <class T>
Status Decode(std::string_view text, T& v) {
  // Parsing without exceptions first means valid input never throws; only bad input is parsed a
  // second time.
  Doc j = Doc::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Parse again with exceptions for the position and reason.
    try {
      Doc again = Doc::parse(text.begin(), text.end());
      (void)again;
    } catch (const std::exception& e) {
      return Failf("JSON 格式错误: %s", e.what());
    }
    // Reached only if the second parse succeeds where the first did not.
    return Fail("JSON 格式错误");
  }
  return FromDoc(j, v, "");
}

}  // namespace base::json
