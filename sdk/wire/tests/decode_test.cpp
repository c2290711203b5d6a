// The decoding framework on both paths, with small records of its own.
#include "sdk/wire/decode.hpp"

#include <gtest/gtest.h>

namespace orvanta::wire::testing {

// Carries one member of each kind, required, optional and defaulted, so the rules for missing and
// null members can be told apart on a single record.
struct Point {
  std::uint64_t x = 0;
  std::optional<std::string> label;
  std::uint32_t y = 7;  // defaulted
  bool operator==(const Point&) const = default;
};

struct Inner {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> parent;
  bool operator==(const Inner&) const = default;
};
struct Outer {
  Inner inner;
  std::string name;
  std::uint32_t rank = 0;
  bool operator==(const Outer&) const = default;
};

enum class Shade { Light, Dark, Deep_Dark };

struct Pair {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  bool operator==(const Pair&) const = default;
};
struct Single {
  std::uint64_t user = 0;
  bool operator==(const Single&) const = default;
};
struct Nothing : UnitVariant {};
// The order of the alternatives must match the `variants` names in the description below, which
// holds names only: `single` stands at index 1 and so yields a Single.
struct Event : std::variant<Pair, Single, Nothing> {
  using variant::variant;
};

struct Hello {
  std::uint16_t version = 0;
  bool operator==(const Hello&) const = default;
};

struct Everyone : UnitVariant {};
struct RoleRef {
  std::uint64_t v = 0;
  bool operator==(const RoleRef&) const = default;
};
struct Target : std::variant<Everyone, RoleRef, Point> {
  using variant::variant;
};

}  // namespace orvanta::wire::testing

namespace orvanta::wire {
using namespace testing;
// Specialises a template of orvanta::wire, so it cannot stand inside the testing namespace. Field
// order is also the element order of the array form: `[5, "a"]` fills x and label and leaves y at
// 7.
template <> struct Record<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::make_tuple(field("x", &Point::x), field("label", &Point::label, Mark::Optional),
                                                 field("y", &Point::y, Mark::Defaulted));
};
template <> struct Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(field("id", &Inner::id), field("parent", &Inner::parent, Mark::Optional));
};
template <> struct Record<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr auto fields = std::make_tuple(field("name", &Outer::name), field("rank", &Outer::rank, Mark::Defaulted));
  // The members of `inner` stand beside `name` and `rank` in the same JSON object, and a record
  // flattened like this is not read from an array.
  static constexpr auto flatten = &Outer::inner;
};
template <> struct UnitEnum<Shade> {
  static constexpr std::string_view name = "Shade";
  // Names stand in enumerator order; the array holds no values, so position 2 has to be Deep_Dark.
  static constexpr std::array<std::string_view, 3> variants = {"light", "dark", "deep_dark"};
};
template <> struct Record<Pair> {
  static constexpr std::string_view name = "Event::Pair";
  static constexpr bool struct_variant = true;
  static constexpr auto fields = std::make_tuple(field("a", &Pair::a), field("b", &Pair::b));
};
template <> struct Record<Single> {
  static constexpr std::string_view name = "Event::Single";
  static constexpr bool struct_variant = true;
  static constexpr auto fields = std::make_tuple(field("user", &Single::user));
};
template <> struct Record<Hello> {
  static constexpr std::string_view name = "Message::Hello";
  static constexpr bool struct_variant = true;
  // Refuses the array form, so `[1]` fails for Hello, while Point, without this flag, accepts `[1,
  // null]`.
  static constexpr bool object_only = true;
  static constexpr auto fields = std::make_tuple(field("version", &Hello::version));
};
template <> struct InternallyTagged<Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 3> variants = {"pair", "single", "nothing"};
};
// Reads the bare number into `v`, with no object around it, from text or from a buffered value.
// Both hand over to the u64 codec, so failures are worded as for u64.
template <> struct Codec<RoleRef> {
  static bool read(Reader& r, RoleRef& o) { return Codec<std::uint64_t>::read(r, o.v); }
  static bool from(const BufferedValue& v, RoleRef& o, Failure& f) { return Codec<std::uint64_t>::from(v, o.v, f); }
};
template <> struct AdjacentlyTagged<Target> {
  static constexpr std::string_view name = "Target";
  static constexpr std::string_view tag = "type";
  static constexpr std::string_view content = "id";
  static constexpr std::array<std::string_view, 3> variants = {"everyone", "role", "point"};
};
}  // namespace orvanta::wire

namespace orvanta::wire {
namespace {

// "ok" or the failure text without position, on one path.
template <class T>
std::string direct(std::string_view text) {
  auto r = decode_json<T>(text);
  return r ? std::string("ok") : r.error().message();
}
// A failure can differ from the direct one because the whole value is at hand here: an array that
// is too long is reported with its full length.
template <class T>
std::string buffered(std::string_view text) {
  auto r = decode_json_buffered<T>(text);
  return r ? std::string("ok") : r.error().message();
}

struct Case {
  const char* json;
  const char* direct;
  const char* buffered;  // nullptr: same as direct
};

template <class T>
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(direct<T>(c.json), c.direct) << "direct: " << c.json;
    EXPECT_EQ(buffered<T>(c.json), c.buffered ? c.buffered : c.direct) << "buffered: " << c.json;
  }
}

TEST(WireDecodeNumbers, UnsignedRules) {
  // The kind follows the spelling, not the value: `12.0` and `1.2e1` equal 12 yet count as
  // floating point. 18446744073709551615 is the largest u64; one more turns into floating point
  // and so fails as a wrong type, not as a value out of range.
  run<std::uint64_t>({
      {"12", "ok", nullptr},
      {"18446744073709551615", "ok", nullptr},
      {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u64", nullptr},
      {"\"12\"", "invalid type: string \"12\", expected u64", nullptr},
      {"12.0", "invalid type: floating point `12.0`, expected u64", nullptr},
      {"1.2e1", "invalid type: floating point `12.0`, expected u64", nullptr},
      {"1e3", "invalid type: floating point `1000.0`, expected u64", nullptr},
      {"-12", "invalid value: integer `-12`, expected u64", nullptr},
      {"-0", "invalid type: floating point `-0.0`, expected u64", nullptr},
      {"null", "invalid type: null, expected u64", nullptr},
      {"true", "invalid type: boolean `true`, expected u64", nullptr},
      {"[]", "invalid type: sequence, expected u64", nullptr},
      {"{}", "invalid type: map, expected u64", nullptr},
  });
  // 4294967296 is 2^32: still an integer, but too large for u32, hence `invalid value` and not
  // `invalid type`.
  run<std::uint32_t>({
      {"4294967295", "ok", nullptr},
      {"4294967296", "invalid value: integer `4294967296`, expected u32", nullptr},
  });
  run<bool>({{"true", "ok", nullptr}, {"0", "invalid type: integer `0`, expected a boolean", nullptr}});
  run<std::string>({{"\"x\"", "ok", nullptr}, {"1", "invalid type: integer `1`, expected a string", nullptr}});
  run<std::vector<std::uint64_t>>({{"[]", "ok", nullptr}, {"null", "invalid type: null, expected a sequence", nullptr}});
}

TEST(WireDecodeRecords, ObjectAndArrayForm) {
  run<Point>({
      {R"({"x": 1})", "ok", nullptr},
      {R"({"x": 1, "label": null, "y": 3})", "ok", nullptr},
      {R"({"\u0078": 1})", "ok", nullptr},
      {R"({"X": 1})", "missing field `x`", nullptr},
      {R"({"x": 1, "x": 1})", "duplicate field `x`", nullptr},
      {R"({"x": 1, "x": 1, "label": 5})", "duplicate field `x`", nullptr},
      {R"({"label": "a", "label": "a"})", "duplicate field `label`", nullptr},
      {R"({"x": null})", "invalid type: null, expected u64", nullptr},
      {R"({"x": 1, "y": null})", "invalid type: null, expected u32", nullptr},
      {R"({"x": 1, "z": {"a": [[[{"b": null}]]]}, "z": 1})", "ok", nullptr},
      {R"([1, null])", "ok", nullptr},
      {R"([1, "a", 2])", "ok", nullptr},
      {R"([1])", "invalid length 1, expected struct Point with 3 elements", nullptr},
      {R"([])", "invalid length 0, expected struct Point with 3 elements", nullptr},
      {R"([1, null, 2, 3])", "trailing characters", "invalid length 4, expected 3 elements in sequence"},
      {R"([1, null, 2, ])", "trailing comma", "trailing comma"},
      {R"("x")", "invalid type: string \"x\", expected struct Point", nullptr},
      {R"(null)", "invalid type: null, expected struct Point", nullptr},
  });
  auto p = decode_json<Point>(R"([5, "a"])");
  ASSERT_TRUE(p);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // more macro arguments.
  EXPECT_EQ(*p, (Point{5, "a", 7}));
}

TEST(WireDecodeRecords, Flattened) {
  // The record's own fields are settled before the flattened ones. With a bad `id` and no `name`,
  // the missing `name` is reported, and of two duplicates `name` wins although `id` is repeated
  // earlier in the text.
  run<Outer>({
      {R"({"id": 1, "name": "a"})", "ok", nullptr},
      {R"({"name": "a", "junk": [1], "parent": 4, "id": 1, "rank": 2})", "ok", nullptr},
      {R"({"id": "x"})", "missing field `name`", nullptr},
      {R"({"name": "a"})", "missing field `id`", nullptr},
      {R"({"id": 1, "id": 2, "name": "a", "name": "b"})", "duplicate field `name`", nullptr},
      {R"({"id": 1, "id": 2, "name": "a"})", "duplicate field `id`", nullptr},
      {R"({"id": "x", "name": "a"})", "invalid type: string \"x\", expected u64", nullptr},
      {R"([1, "a"])", "invalid type: sequence, expected struct Outer", nullptr},
  });
  // A null optional in the flattened part reads as none, the same as when it is left out.
  auto o = decode_json<Outer>(R"({"parent": null, "id": 3, "name": "n"})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->inner, (Inner{3, std::nullopt}));
}

TEST(WireDecodeEnums, UnitEnumeration) {
  // A unit variant is a string, or an object with the name as key and null as value. The direct
  // path insists on null, while the buffered one also takes an empty map, so that row needs both
  // columns.
  run<Shade>({
      {R"("dark")", "ok", nullptr},
      {R"({"deep_dark": null})", "ok", nullptr},
      {R"({"dark": {}})", "invalid type: map, expected unit", "ok"},
      {R"("Dark")", "unknown variant `Dark`, expected one of `light`, `dark`, `deep_dark`", nullptr},
      {R"({"x": null})", "unknown variant `x`, expected one of `light`, `dark`, `deep_dark`", nullptr},
      {R"(1)", "invalid type: integer `1`, expected enum Shade", nullptr},
  });
  EXPECT_EQ(*decode_json<Shade>(R"("deep_dark")"), Shade::Deep_Dark);
}

TEST(WireDecodeEnums, InternallyTagged) {
  // The tag may follow the members it governs, so earlier ones have to be kept until it is known.
  // In array form the tag is the first element and is left out of the count: `["single"]` has
  // length 0 and `["single", 1, 2]` length 2. A number as tag is refused on the direct path, but
  // the buffered one takes it as an index into the variants: 1 is `single`, 3 is out of range.
  run<Event>({
      {R"({"type": "pair", "a": 1, "b": 2})", "ok", nullptr},
      {R"({"a": 1, "b": 2, "type": "pair"})", "ok", nullptr},
      {R"({"a": 1, "type": "pair"})", "missing field `b`", nullptr},
      {R"({"a": 1, "a": 1, "type": "pair"})", "duplicate field `a`", nullptr},
      {R"({"type": "pair", "type": "pair"})", "duplicate field `type`", nullptr},
      {R"({"a": 1})", "missing field `type`", nullptr},
      {R"({"type": "Pair"})", "unknown variant `Pair`, expected one of `pair`, `single`, `nothing`", nullptr},
      {R"({"type": "nothing", "junk": 1})", "ok", nullptr},
      {R"(["single", 7])", "ok", nullptr},
      {R"(["single"])", "invalid length 0, expected struct variant Event::Single with 1 element", nullptr},
      {R"(["single", 1, 2])", "invalid length 2, expected 1 element in sequence", nullptr},
      {R"([])", "missing field `type`", nullptr},
      {R"({"type": 1, "user": 4})", "invalid type: integer `1`, expected variant identifier", "ok"},
      {R"({"type": 3})", "invalid type: integer `3`, expected variant identifier",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"([1, 4])", "invalid type: integer `1`, expected variant identifier", "ok"},
      {R"("pair")", "invalid type: string \"pair\", expected internally tagged enum Event", nullptr},
      {R"({"type": "single", "user": null})", "invalid type: null, expected u64", nullptr},
      {R"({"type": "single", "user": "x"})", "invalid type: string \"x\", expected u64", nullptr},
      {R"({"type": "single", "user": []})", "invalid type: sequence, expected u64", nullptr},
      {R"({"type": "single", "user": {}})", "invalid type: map, expected u64", nullptr},
  });
  auto e = decode_json<Event>(R"(["single", 7])");
  ASSERT_TRUE(e);
  // std::get throws when another alternative is held, so this line also checks that `single` chose
  // Single.
  EXPECT_EQ(std::get<Single>(*e).user, 7u);
}

TEST(WireDecodeEnums, AdjacentlyTagged) {
  // Content that comes before the tag is held until the variant is known, so an overlong `id`
  // array gives `invalid length 4` on both paths when `id` comes first, but `trailing characters`
  // on the direct path when `type` does. The unit variant may leave the content out in an object,
  // yet `["everyone"]` fails with length 1. Unlike the internally tagged form, the array count
  // includes the tag. A numeric tag is refused in objects on both paths; in arrays the buffered
  // path takes it as an index.
  run<Target>({
      {R"({"type": "everyone"})", "ok", nullptr},
      {R"({"type": "everyone", "id": null})", "ok", nullptr},
      {R"({"type": "everyone", "id": 3})", "invalid type: integer `3`, expected unit variant Target::Everyone", nullptr},
      {R"({"id": 3, "type": "everyone"})", "invalid type: integer `3`, expected unit variant Target::Everyone", nullptr},
      {R"({"type": "role"})", "missing field `id`", nullptr},
      {R"({"id": 5, "type": "role"})", "ok", nullptr},
      {R"({"type": "role", "id": 9, "extra": true})", "ok", nullptr},
      {R"({"id": 4})", "missing field `type`", nullptr},
      {R"({})", "missing field `type`", nullptr},
      {R"({"type": "role", "id": 1, "id": 1})", "duplicate field `id`", nullptr},
      {R"({"type": "role", "id": 1, "type": "role"})", "duplicate field `type`", nullptr},
      {R"({"type": "group", "id": 1})", "unknown variant `group`, expected one of `everyone`, `role`, `point`", nullptr},
      {R"({"type": {"role": null}, "id": 1})", "ok", nullptr},
      {R"({"type": {"role": {}}, "id": 1})", "invalid type: map, expected unit", "ok"},
      {R"({"type": 1, "id": 1})", "invalid type: integer `1`, expected variant identifier", nullptr},
      {R"(["role", 5])", "ok", nullptr},
      {R"(["everyone", null])", "ok", nullptr},
      {R"(["everyone"])", "invalid length 1, expected adjacently tagged enum Target", nullptr},
      {R"([])", "invalid length 0, expected adjacently tagged enum Target", nullptr},
      {R"(["role", 5, 6])", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
      {R"([1, 5])", "invalid type: integer `1`, expected variant identifier", "ok"},
      {R"([3, 5])", "invalid type: integer `3`, expected variant identifier",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"id": [1, null, 2, 3], "type": "point"})", "invalid length 4, expected 3 elements in sequence", nullptr},
      {R"({"type": "point", "id": [1, null, 2, 3]})", "trailing characters", "invalid length 4, expected 3 elements in sequence"},
      {R"(5)", "invalid type: integer `5`, expected adjacently tagged enum Target", nullptr},
  });
  auto t = decode_json<Target>(R"({"id": 5, "type": "role"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::get<RoleRef>(*t).v, 5u);
}

TEST(WireDecodeRecords, ObjectOnlyStructVariant) {
  run<Hello>({
      {R"({"version": 1})", "ok", nullptr},
      {R"({"version": 65536})", "invalid value: integer `65536`, expected u16", nullptr},
      {R"([1])", "invalid type: sequence, expected struct variant Message::Hello", nullptr},
  });
}

TEST(WireDecodeEntry, PositionsAndBufferedValues) {
  auto r = decode_json<Point>("{\n  \"y\": 1\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing field `x` at line 3 column 1");
  // The two spaces after the brace show that the position belongs to the brace and not to the end
  // of the text.
  auto b = decode_json_buffered<Point>("{\n  \"y\": 1\n}  ");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "missing field `x` at line 3 column 1");
  auto v = parse_buffered(R"({"y": 1})");
  ASSERT_TRUE(v);
  // A value parsed beforehand gives no position to report, so the full text of the failure is the
  // bare message.
  auto c = decode_buffered<Point>(*v);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "missing field `x`");
  EXPECT_EQ(direct<Point>(R"({"x": 1} x)"), "trailing characters");
}

TEST(WireDecodeBytes, Base64Member) {
  auto ok = decode_json<std::vector<std::uint8_t>, Base64Codec>(R"("AAE=")");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::uint8_t>{0, 1}));
  // The base64 failure text comes through unchanged. The call is wrapped in parentheses because
  // the comma between the template arguments would otherwise split the macro's arguments.
  EXPECT_EQ((decode_json<std::vector<std::uint8_t>, Base64Codec>(R"("AAE")").error().message()), "Invalid padding");
  EXPECT_EQ((decode_json<std::vector<std::uint8_t>, Base64Codec>(R"("AA E=")").error().message()),
            "Invalid symbol 32, offset 2.");
  EXPECT_EQ((decode_json<std::vector<std::uint8_t>, Base64Codec>(R"("AAF=")").error().message()),
            "Invalid last symbol 70, offset 2.");
  // A value that is not a string fails on its type, before base64 comes into play.
  EXPECT_EQ((decode_json_buffered<std::vector<std::uint8_t>, Base64Codec>("5").error().message()),
            "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace orvanta::wire
