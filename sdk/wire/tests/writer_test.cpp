// The JSON writer: text escapes, number forms, the separators of nested
// containers, and records written from their descriptions in the form the
// decoder reads back.
#include "sdk/wire/writer.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvanta::wire::writer_testing {

struct Tint {
  std::uint8_t level = 0;
  bool operator==(const Tint&) const = default;
};
// Writes and reads a tint as "L<level>", like a record member with a codec of
// its own.
struct TintCodec {
  static bool read(Reader& r, Tint& out) {
    std::string s;
    if (!Codec<std::string>::read(r, s)) return false;
    out.level = static_cast<std::uint8_t>(std::stoi(s.substr(1)));
    return true;
  }
  static bool from(const BufferedValue&, Tint&, Failure& f) { return f.fail("unused"); }
};

enum class Shade { Light, Dark, Deep_Dark };

struct Base {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> parent;
  bool operator==(const Base&) const = default;
};
struct Ghost : UnitVariant {};
struct Target : std::variant<Ghost, std::uint64_t, Base> {
  using variant::variant;
};
struct Item {
  Base base;  // flattened
  std::string name;
  Shade shade = Shade::Light;
  Tint tint;
  std::vector<Target> targets;
  std::optional<std::string> note;
  bool operator==(const Item&) const = default;
};
struct Post {
  std::vector<std::uint64_t> tags;
  std::uint64_t id = 0;
  bool pinned = false;
  bool operator==(const Post&) const = default;
};

}  // namespace orvanta::wire::writer_testing

namespace orvanta::wire {
using namespace writer_testing;
template <> struct Record<Base> {
  static constexpr std::string_view name = "Base";
  static constexpr auto fields =
      std::make_tuple(field("id", &Base::id), field("parent", &Base::parent, Mark::Optional));
};
template <> struct UnitEnum<Shade> {
  static constexpr std::string_view name = "Shade";
  static constexpr std::array<std::string_view, 3> variants = {"light", "dark", "deep_dark"};
};
template <> struct AdjacentlyTagged<Target> {
  static constexpr std::string_view name = "Target";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "id";
  static constexpr std::array<std::string_view, 3> variants = {"ghost", "number", "base"};
};
template <> struct Record<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields = std::make_tuple(
      field("name", &Item::name), field("shade", &Item::shade), field<TintCodec>("tint", &Item::tint),
      field("targets", &Item::targets), field("note", &Item::note, Mark::Optional));
  static constexpr auto flatten = &Item::base;
  static constexpr std::string_view flatten_name = "base";
  static constexpr std::size_t flatten_at = 1;
};
template <> struct Record<Post> {
  static constexpr std::string_view name = "Post";
  static constexpr auto fields = std::make_tuple(field("tags", &Post::tags, Mark::Sparse), field("id", &Post::id),
                                                 field("pinned", &Post::pinned, Mark::Sparse));
};
template <> struct Encode<TintCodec> {
  static void write(JsonWriter& w, const Tint& t) {
    std::string s = "L" + std::to_string(t.level);
    w.string(s);
  }
};
}  // namespace orvanta::wire

namespace orvanta::wire {
namespace {

template <class Fn>
std::string write(Fn fn) {
  std::string out;
  JsonWriter w(out);
  fn(w);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak", R"("line\nbreak")"},
      {std::string("\b\t\n\f\r", 5), R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {std::string("\x0b\x0e\x1b", 3), R"("\u000b\u000e\u001b")"},
      {"a/b", "\"a/b\""},
      {"café 🎉", "\"café 🎉\""},
      {"", "\"\""},
      // Escapes at both ends and side by side, around a kept run.
      {"\"x\\", R"("\"x\\")"},
      // Bytes that are not UTF-8 are written as they came: a lone
      // continuation byte, a cut-off sequence, bytes that never occur.
      {"a\x80z", "\"a\x80z\""},
      {"\xe2\x82", "\"\xe2\x82\""},
      {"\xff\xfe\xc0\xaf", "\"\xff\xfe\xc0\xaf\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write([&](JsonWriter& w) { w.string(c.in); }), c.out);
    // A key taken from data is escaped the same way.
    EXPECT_EQ(write([&](JsonWriter& w) { w.begin_object().escaped_key(c.in).null().end_object(); }),
              "{" + c.out + ":null}");
  }
}

TEST(JsonWriter, UnsignedNumbers) {
  EXPECT_EQ(write([](JsonWriter& w) { w.u64(0); }), "0");
  EXPECT_EQ(write([](JsonWriter& w) { w.u64(4194303); }), "4194303");
  EXPECT_EQ(write([](JsonWriter& w) { w.u64(18446744073709551615ull); }), "18446744073709551615");
  EXPECT_EQ(write([](JsonWriter& w) { w.begin_object().number_key(UINT64_MAX).u64(1).end_object(); }),
            R"({"18446744073709551615":1})");
}

TEST(JsonWriter, SignedNumbers) {
  EXPECT_EQ(write([](JsonWriter& w) { w.i64(0); }), "0");
  EXPECT_EQ(write([](JsonWriter& w) { w.i64(-1); }), "-1");
  EXPECT_EQ(write([](JsonWriter& w) { w.i64(INT64_MAX); }), "9223372036854775807");
  EXPECT_EQ(write([](JsonWriter& w) { w.i64(INT64_MIN); }), "-9223372036854775808");
}

// Doubles are laid out as the settings files (nlohmann-json) write them, and
// every one reads back to the value written.
TEST(JsonWriter, DoublesAsTheSettingsWriter) {
  const double cases[] = {0.0,     -0.0,    1.0,     -2.5,    0.1,     1.0 / 3,  100.0,  123.456,
                          1e15,    1e16,    1.5e15,  1.5e16,  1e-4,    1e-5,     1.5e-5, 0.001234,
                          1e100,   -1e-100, 5e-324,  DBL_MAX, DBL_MIN, 4.35,     2e21,   9007199254740993.0,
                          1e22,    0.30000000000000004};
  for (double d : cases) EXPECT_EQ(write([&](JsonWriter& w) { w.f64(d); }), nlohmann::json(d).dump()) << d;
  // The settings writer's digit search is not always the shortest (1e23 comes
  // out as 9.999999999999999e+22); this writer keeps the shortest digits, and
  // both read back to the same value.
  EXPECT_EQ(write([](JsonWriter& w) { w.f64(1e23); }), "1e+23");
  for (double d : cases)
    EXPECT_EQ(nlohmann::json::parse(write([&](JsonWriter& w) { w.f64(d); })).get<double>(), d) << d;
  EXPECT_EQ(nlohmann::json::parse(write([](JsonWriter& w) { w.f64(1e23); })).get<double>(), 1e23);
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(write([&](JsonWriter& w) { w.f64(d); }), "null");
}

TEST(JsonWriter, SeparatorsOfNestedContainers) {
  EXPECT_EQ(write([](JsonWriter& w) { w.begin_object().end_object(); }), "{}");
  EXPECT_EQ(write([](JsonWriter& w) { w.begin_array().end_array(); }), "[]");
  EXPECT_EQ(write([](JsonWriter& w) {
              w.begin_array().begin_array().end_array().begin_object().end_object().begin_array().end_array();
              w.end_array();
            }),
            "[[],{},[]]");
  EXPECT_EQ(write([](JsonWriter& w) {
              w.begin_object().key("a").begin_array().u64(1).begin_object().member("b", true).end_object().null();
              w.begin_array().string("x").begin_array().end_array().end_array().end_array();
              w.key("c").begin_object().key("d").begin_object().end_object().member("e", false).end_object();
              w.member("f", std::string("g")).end_object();
            }),
            R"({"a":[1,{"b":true},null,["x",[]]],"c":{"d":{},"e":false},"f":"g"})");
  // Members written earlier stand among the others with one comma each side.
  EXPECT_EQ(write([](JsonWriter& w) {
              w.begin_object().member("a", 1u).raw_members(R"("m":[1,2])").member("z", 2u).end_object();
            }),
            R"({"a":1,"m":[1,2],"z":2})");
  EXPECT_EQ(write([](JsonWriter& w) { w.begin_object().raw_members(R"("m":0)").end_object(); }), R"({"m":0})");
  // A writer over a buffer holding one finished value continues without a comma;
  // the caller owns what was there.
  std::string out = "{\"x\":";
  JsonWriter w(out);
  w.begin_array().u64(1).u64(2).end_array();
  EXPECT_EQ(out, R"({"x":[1,2])");
}

TEST(JsonWriter, ContainersOfValues) {
  EXPECT_EQ(write([](JsonWriter& w) { w.value(std::vector<std::uint32_t>{1, 2, 3}); }), "[1,2,3]");
  EXPECT_EQ(write([](JsonWriter& w) { w.value(std::vector<std::string>{}); }), "[]");
  EXPECT_EQ(write([](JsonWriter& w) {
              w.value(std::vector<std::optional<bool>>{true, std::nullopt, false});
            }),
            "[true,null,false]");
  EXPECT_EQ(write([](JsonWriter& w) { w.value(std::vector<std::vector<std::uint8_t>>{{}, {7}}); }), "[[],[7]]");
  EXPECT_EQ(write([](JsonWriter& w) { w.array(std::vector<int>{3, -4}, [&](int v) { w.i64(v); }); }), "[3,-4]");
  EXPECT_EQ(write([](JsonWriter& w) { w.base64({0xfb, 0xff}); }), R"("+/8=")");
}

TEST(JsonWriter, RecordsFromTheirDescriptions) {
  Item full{Base{5, 9}, "n\"ame", Shade::Deep_Dark, Tint{3}, {Ghost{}, std::uint64_t{4}, Base{1, std::nullopt}}, "hi"};
  Item bare{};
  struct Case {
    const Item& item;
    std::string json;
  } cases[] = {
      // The flattened members stand at their described place; optional
      // members that are none are written as null; unit variants carry no
      // content member.
      {full,
       R"({"name":"n\"ame","id":5,"parent":9,"shade":"deep_dark","tint":"L3",)"
       R"("targets":[{"type":"ghost"},{"type":"number","id":4},{"type":"base","id":{"id":1,"parent":null}}],)"
       R"("note":"hi"})"},
      {bare, R"({"name":"","id":0,"parent":null,"shade":"light","tint":"L0","targets":[],"note":null})"},
  };
  for (const auto& c : cases) {
    std::string text = write([&](JsonWriter& w) { w.value(c.item); });
    EXPECT_EQ(text, c.json);
    auto back = decode_json<Item>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.item);
  }
  // Inside a caller's object, a record is one member among others.
  EXPECT_EQ(write([&](JsonWriter& w) { w.begin_object().member("a", bare.base).member("b", 1u).end_object(); }),
            R"({"a":{"id":0,"parent":null},"b":1})");
}

// A sparse member is left out while it is empty or false, wherever it
// stands, and reads back as its default when missing, in both forms.
TEST(JsonWriter, SparseMembersOnlyWhenSet) {
  const struct {
    Post post;
    std::string json;
  } cases[] = {
      {Post{}, R"({"id":0})"},
      {Post{{}, 7, true}, R"({"id":7,"pinned":true})"},
      {Post{{1, 2}, 7, false}, R"({"tags":[1,2],"id":7})"},
  };
  for (const auto& c : cases) {
    const std::string text = write([&](JsonWriter& w) { w.value(c.post); });
    EXPECT_EQ(text, c.json);
    auto back = decode_json<Post>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.post);
  }
  auto short_array = decode_json<Post>("[[3],9]");
  ASSERT_TRUE(short_array) << short_array.error().message();
  EXPECT_EQ(*short_array, (Post{{3}, 9, false}));
}

// Short values are put together with their key and separator; texts that are
// long or need escapes take the piecewise path. Both give the same bytes,
// whichever way the key comes (a literal, a name, a description) and
// wherever the value stands (first or later member, element, optional).
TEST(JsonWriter, WholeAndPiecewiseValuesAgree) {
  const std::string texts[] = {
      "",
      std::string(47, 'a'),
      std::string(48, 'b'),
      std::string(49, 'c'),
      std::string(47, 'd') + "\"",
      std::string(10, 'e') + "\x01",
      "\\" + std::string(60, 'f'),
      "Σοφία",
  };
  for (const std::string& t : texts) {
    std::string quoted;
    append_json_string(quoted, t);
    const std::optional<std::string> some = t;
    EXPECT_EQ(write([&](JsonWriter& w) {
                w.begin_object().member("k", t).member("k", some).member(std::string_view("k"), t).end_object();
              }),
              "{\"k\":" + quoted + ",\"k\":" + quoted + ",\"k\":" + quoted + "}")
        << t;
    // A run of members goes whole only when every text in it is short.
    EXPECT_EQ(write([&](JsonWriter& w) {
                w.begin_object().members(entry("a", 1u), entry("k", t)).members(entry("b", true)).end_object();
              }),
              "{\"a\":1,\"k\":" + quoted + ",\"b\":true}")
        << t;
    EXPECT_EQ(write([&](JsonWriter& w) { w.value(std::vector<std::optional<std::string>>{t, std::nullopt, t}); }),
              "[" + quoted + ",null," + quoted + "]")
        << t;
    Item item{};
    item.name = t;
    item.note = t;
    EXPECT_EQ(write([&](JsonWriter& w) { w.value(item); }),
              R"({"name":)" + quoted + R"(,"id":0,"parent":null,"shade":"light","tint":"L0","targets":[],"note":)" +
                  quoted + "}")
        << t;
  }
  // Bounded values of every kind, put whole, after a literal key and as
  // elements, next to members written earlier.
  EXPECT_EQ(write([](JsonWriter& w) {
              w.begin_object().raw_members(R"("m":0)").member("shade", Shade::Deep_Dark);
              w.member("targets", std::vector<Target>{Ghost{}, Base{UINT64_MAX, 0}});
              w.member("bases", std::vector<std::optional<Base>>{std::nullopt, Base{1, 2}});
              w.member("flags", std::vector<bool>{true, false}).key("n").u64(3).end_object();
            }),
            R"({"m":0,"shade":"deep_dark","targets":[{"type":"ghost"},{"type":"base","id":{"id":18446744073709551615,)"
            R"("parent":0}}],"bases":[null,{"id":1,"parent":2}],"flags":[true,false],"n":3})");
}

}  // namespace
}  // namespace orvanta::wire
