#pragma once
/// Strict JSON reading for every file and reply the program reads: a tree with positions,
/// and helpers that read that tree as a record, a map, or a typed value.
///
/// One rule for all readers: a record is an object (keys in any order, unknown keys skipped,
/// a known key at most once, required keys present) or an array of its fields in declared
/// order; values are typed strictly. The first problem ends the reading with an `Error`
/// whose message names it and ends in " at line L column C".
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norv::json {

/// Where the reader stands: 1-based line, and the number of bytes read on that line (so the
/// position just after a value is the column of its last byte).
struct Position {
  size_t line = 1;
  size_t column = 0;
};

/// " at line L column C", the suffix of every message of the reader.
std::string at(Position p);

/// Throws `Error` with `message` followed by " at line L column C".
[[noreturn]] void fail(const std::string& message, Position p);

enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

struct Member;

/// One parsed JSON value. Integers that fit keep their exact value: non-negative ones are
/// `Unsigned`, negative ones `Signed`; anything else numeric is `Float`.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t signed_int = 0;
  uint64_t unsigned_int = 0;
  double floating = 0;
  /// The text of a string; for a float, its source text (used in messages).
  std::string text;
  std::vector<Value> elements;
  /// Object members in the order of the text; duplicate keys are kept.
  std::vector<Member> members;
  /// The position just after the value.
  Position end;

  /// What the value is, for messages: "null", "boolean `true`", "integer `5`",
  /// "floating point `1.0`", "string \"x\"", "sequence", "map".
  std::string describe() const;
};

struct Member {
  std::string key;
  /// The position just after the key.
  Position key_end;
  Value value;
};

/// Nesting depth of arrays and objects beyond which the reader gives up.
inline constexpr size_t kMaxDepth = 128;

/// Parses one JSON text: one value, then only whitespace. Syntax errors, trailing data,
/// invalid UTF-8 in strings, a byte-order mark and nesting beyond `kMaxDepth` fail.
Value parse(std::string_view text);

/// Throws "invalid type: <what v is>, expected <expected>" at the end of `v`.
[[noreturn]] void invalid_type(const Value& v, std::string_view expected);
/// Throws "invalid value: <what v is>, expected <expected>" at the end of `v`.
[[noreturn]] void invalid_value(const Value& v, std::string_view expected);

// Typed extractors; each throws the invalid-type or invalid-value error of its rule.
std::string as_string(const Value& v);
/// null gives none.
std::optional<std::string> as_optional_string(const Value& v);
bool as_bool(const Value& v);
/// Only a non-negative integer: no fraction, no exponent.
uint64_t as_u64(const Value& v);
/// Like `as_u64`, at most 4294967295.
uint32_t as_u32(const Value& v);

/// A JSON array, each element read by `element`.
template <class F>
auto as_list(const Value& v, F&& element) -> std::vector<decltype(element(v))> {
  if (v.kind != Kind::Array) invalid_type(v, "a sequence");
  std::vector<decltype(element(v))> out;
  out.reserve(v.elements.size());
  for (const Value& e : v.elements) out.push_back(element(e));
  return out;
}

inline std::vector<std::string> as_string_list(const Value& v) { return as_list(v, as_string); }

/// One declared field of a record.
struct Field {
  std::string_view key;
  /// A required field must be present; any other keeps the record's default when absent.
  bool required = false;
  /// Reads the field's value into the record.
  std::function<void(const Value&)> read;
};

/// Reads `v` as the record named `name` (for example "struct UploadUrl") with `fields` in
/// declared order.
/// Object form: unknown keys skipped, a known key twice fails with "duplicate field `k`",
/// and after the object the first missing required field fails with "missing field `k`".
/// Array form: the elements are the fields in order; a short array leaves the remaining
/// fields at their defaults unless one is required ("invalid length N, expected <name>
/// with M elements"); a longer one fails. Any other kind fails with invalid type.
void read_record(const Value& v, std::string_view name, const std::vector<Field>& fields);

/// Reads `v` as an object with arbitrary keys, calling `each` for every member in the order
/// of the text (duplicates included, so that the caller decides; usually the later wins).
void read_map(const Value& v,
              const std::function<void(const std::string& key, const Value& value)>& each);

/// Parses `text` and reads the whole value with `read`: the usual entry of a record reader.
template <class F>
auto parse_with(std::string_view text, F&& read) -> decltype(read(std::declval<const Value&>())) {
  Value v = parse(text);
  return read(v);
}

}  // namespace norv::json
