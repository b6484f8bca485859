/*
 * Tests the JSON codec on two structs. Each struct lists its keys and members in a Fields template
 * that calls a visitor v, with options such as OmitEmpty and NullIfEmpty. Encode writes fields in
 * that listed order. Decode matches keys without regard to case, skips unknown keys, and rejects
 * any value whose type does not fit its member exactly.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/json_impl.h"

namespace {

struct Inner {
  std::string Name;
  int64_t N = 0;
  bool operator==(const Inner&) const = default;
};
// Gives v each JSON key with the member it maps to, in output order.
template <class V>
void Fields(Inner& r, V&& v) {
  v("name", r.Name);
  v("n", r.N);
}

struct Outer {
  std::string Text;
  bool Flag = false;
  int64_t Num = 0;
  std::vector<std::string> List;
  std::vector<Inner> Items;
  Inner One;
  std::string Opt;
  std::vector<std::string> Nullable;
  std::map<std::string, int64_t> Map;
};
template <class V>
void Fields(Outer& r, V&& v) {
  v("text", r.Text);
  v("flag", r.Flag);
  v("num", r.Num);
  v("list", r.List);
  v("items", r.Items);
  v("one", r.One);
  // OmitEmpty leaves opt and map out when they are empty. NullIfEmpty writes an empty nullable as
  // null instead of [].
  v("opt", r.Opt, base::OmitEmpty);
  v("nullable", r.Nullable, base::NullIfEmpty);
  v("map", r.Map, base::OmitEmpty);
}

using base::json::Decode;
using base::json::Encode;
using base::json::Style;

TEST(Json, EncodeKeepsOrderAndEscapes) {
  Outer o;
  o.Text = "a<b>&\"\\\n\x01é中";
  o.Flag = true;
  o.Num = -5;
  o.List = {"x"};
  o.Items = {{"i", 1}};
  // b is inserted before a, but std::map keeps its keys sorted, so a is written first. opt is
  // empty and is missing from the output.
  o.Map = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(Encode(o, Style::kCompact),
            "{\"text\":\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001é中\",\"flag\":true,\"num\":-5,\"list\":[\"x\"],"
            "\"items\":[{\"name\":\"i\",\"n\":1}],\"one\":{\"name\":\"\",\"n\":0},\"nullable\":null,"
            "\"map\":{\"a\":1,\"b\":2}}");
  Outer empty;
  // kIndent indents two spaces per level and puts ": " after each key. Empty vectors print as [],
  // and the empty map is omitted.
  EXPECT_EQ(Encode(empty, Style::kIndent),
            "{\n  \"text\": \"\",\n  \"flag\": false,\n  \"num\": 0,\n  \"list\": [],\n  \"items\": [],\n"
            "  \"one\": {\n    \"name\": \"\",\n    \"n\": 0\n  },\n  \"nullable\": null\n}");
}

TEST(Json, InvalidUTF8IsReplacedOnOutput) {
  Inner i{"a\xff" "b", 0};
  EXPECT_EQ(Encode(i, Style::kCompact), "{\"name\":\"a\\ufffdb\",\"n\":0}");
}

TEST(Json, DecodeIsCaseInsensitiveAndIgnoresUnknownKeys) {
  Outer o;
  // TEXT, Flag, NUM, Items and NAME match their keys by case folding. The unknown key is skipped
  // together with its nested value. null is accepted both for a list and for an object.
  ASSERT_TRUE(Decode(R"({"TEXT":"t","Flag":true,"NUM":7,"unknown":{"x":[1,2]},"Items":[{"NAME":"a","n":2}],
                         "list":null,"one":null})",
                     o));
  EXPECT_EQ(o.Text, "t");
  EXPECT_TRUE(o.Flag);
  EXPECT_EQ(o.Num, 7);
  ASSERT_EQ(o.Items.size(), 1u);
  EXPECT_EQ(o.Items[0], (Inner{"a", 2}));
  EXPECT_TRUE(o.List.empty());
}

TEST(Json, ExactKeyWinsOverFoldedKey) {
  Inner i;
  // Both keys map to Name, and the exactly matching key is expected to set the value.
  ASSERT_TRUE(Decode(R"({"NAME":"folded","name":"exact"})", i));
  EXPECT_EQ(i.Name, "exact");
}

TEST(Json, StrictTypes) {
  // Each document must fail with a non-empty message. The cases are: a string, fraction, exponent
  // or out-of-range number for an int64; a number for a bool or a string; wrong element or
  // container types; a top level that is not an object; invalid UTF-8; truncated or empty input;
  // and text after the value.
  const char* bad[] = {
      R"({"num":"9640"})",        R"({"num":9640.5})",  R"({"num":1e3})",
      R"({"num":18446744073709551615})", R"({"flag":1})", R"({"text":5})",
      R"({"list":"a"})",          R"({"list":[1]})",    R"({"one":[]})",
      R"([])",                    R"("x")",             R"({"items":[{"n":"1"}]})",
      "{\"text\":\"\xff\"}",      R"({"text":"a")",     "",
      "{} x",
  };
  for (const char* doc : bad) {
    Outer o;
    auto st = Decode(doc, o);
    EXPECT_FALSE(st) << doc;
    if (!st) {
      EXPECT_FALSE(st.error().Message().empty());
    }
  }
  Outer o;
  // The most negative int64 must still decode, so the range check allows the full signed range.
  EXPECT_TRUE(Decode(R"({"num":-9223372036854775808})", o));
  EXPECT_EQ(o.Num, INT64_MIN);
}

}  // namespace
