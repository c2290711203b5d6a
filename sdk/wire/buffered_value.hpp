// A JSON value held in memory until the decoder knows how to decode it (the
// buffered path): the content of a tagged value that arrived before its tag,
// the members an outer record hands to a flattened record.
//
// Numbers keep the classification of the reader: unsigned 64-bit, negative
// signed 64-bit, or floating point. Objects keep their members in document
// order, repeated names included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sdk/wire/error.hpp"
#include "sdk/wire/reader.hpp"

namespace orvanta::wire {

struct BufferedMember;
class BufferedValue;

namespace detail {
// The list alternatives of a buffered value. Their special members are
// defined once the element types are complete (some compilers check the
// alternatives of a variant eagerly).
template <class T>
struct ListStore {
  std::vector<T> items;
  ListStore();
  explicit ListStore(std::vector<T> v);
  ListStore(const ListStore&);
  ListStore(ListStore&&) noexcept;
  ListStore& operator=(const ListStore&);
  ListStore& operator=(ListStore&&) noexcept;
  ~ListStore();
};
}  // namespace detail

class BufferedValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Array = std::vector<BufferedValue>;
  using Object = std::vector<BufferedMember>;

  BufferedValue() = default;
  static BufferedValue null() { return {}; }
  static BufferedValue boolean(bool b) { return BufferedValue(Store(std::in_place_index<1>, b)); }
  static BufferedValue unsigned_integer(std::uint64_t u) { return BufferedValue(Store(std::in_place_index<2>, u)); }
  static BufferedValue signed_integer(std::int64_t i) { return BufferedValue(Store(std::in_place_index<3>, i)); }
  static BufferedValue floating(double f) { return BufferedValue(Store(std::in_place_index<4>, f)); }
  static BufferedValue string(std::string s) { return BufferedValue(Store(std::in_place_index<5>, std::move(s))); }
  static BufferedValue array(Array a);
  static BufferedValue object(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<1>(v_); }
  std::uint64_t as_unsigned() const { return std::get<2>(v_); }
  std::int64_t as_signed() const { return std::get<3>(v_); }
  double as_float() const { return std::get<4>(v_); }
  const std::string& as_string() const { return std::get<5>(v_); }
  const Array& as_array() const { return std::get<6>(v_).items; }
  Array& as_array() { return std::get<6>(v_).items; }
  const Object& as_object() const { return std::get<7>(v_).items; }
  Object& as_object() { return std::get<7>(v_).items; }

  // The description of this value in failure texts: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

 private:
  using Store = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                             detail::ListStore<BufferedValue>, detail::ListStore<BufferedMember>>;
  explicit BufferedValue(Store s) : v_(std::move(s)) {}
  Store v_;
};

struct BufferedMember {
  std::string name;
  BufferedValue value;
};

namespace detail {
template <class T>
ListStore<T>::ListStore() = default;
template <class T>
ListStore<T>::ListStore(std::vector<T> v) : items(std::move(v)) {}
template <class T>
ListStore<T>::ListStore(const ListStore&) = default;
template <class T>
ListStore<T>::ListStore(ListStore&&) noexcept = default;
template <class T>
ListStore<T>& ListStore<T>::operator=(const ListStore&) = default;
template <class T>
ListStore<T>& ListStore<T>::operator=(ListStore&&) noexcept = default;
template <class T>
ListStore<T>::~ListStore() = default;
}  // namespace detail

inline BufferedValue BufferedValue::array(Array a) {
  return BufferedValue(Store(std::in_place_index<6>, detail::ListStore<BufferedValue>(std::move(a))));
}
inline BufferedValue BufferedValue::object(Object o) {
  return BufferedValue(Store(std::in_place_index<7>, detail::ListStore<BufferedMember>(std::move(o))));
}

// Reads the next value of the reader into `out` (nesting limit included).
bool read_buffered(Reader& r, BufferedValue& out);

// Reads a whole JSON text (one value, white space around it) into a buffered value.
Decoded<BufferedValue> parse_buffered(std::string_view text);

// invalid type: <value>, expected <expected>
bool fail_type(const BufferedValue& v, std::string_view expected, Failure& f);

}  // namespace orvanta::wire
