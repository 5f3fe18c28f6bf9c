#include "core/json_read.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/error.h"

namespace norv::json {

std::string at(Position p) {
  return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

void fail(const std::string& message, Position p) { throw Error(message + at(p)); }

std::string Value::describe() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Signed:
      return "integer `" + std::to_string(signed_int) + "`";
    case Kind::Unsigned:
      return "integer `" + std::to_string(unsigned_int) + "`";
    case Kind::Float:
      return "floating point `" + text + "`";
    case Kind::String:
      // Strings were validated as UTF-8 by the parser, so dumping cannot throw.
      return "string " + nlohmann::json(text).dump();
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

namespace {

/// How far nlohmann's lexer has read, shared by every copy of the iterator it holds.
struct ReadState {
  size_t consumed = 0;
  /// The last comparison with the end found the end: the lexer's one-byte look-ahead after a
  /// number hit the end of the text instead of consuming a byte.
  bool at_end = false;
};

class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, ReadState* state) : p_(p), state_(state) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++state_->consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const {
    // Only the lexer compares, always with the end, which it never reads past: once found
    // there, it stays there.
    bool equal = p_ == other.p_;
    if (equal) state_->at_end = true;
    return equal;
  }
  bool operator!=(const CountingIterator& other) const { return !(*this == other); }

 private:
  const char* p_;
  ReadState* state_;
};

/// Turns byte offsets into line and column.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : size_(text.size()) {
    for (const char* p = text.data(), *end = p + text.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))));
         ++p)
      newlines_.push_back(static_cast<size_t>(p - text.data()));
  }
  /// The position after the first `offset` bytes.
  Position after(size_t offset) const {
    offset = std::min(offset, size_);
    // The reader asks in ascending order as a rule: start from the line of the last answer.
    size_t i = hint_;
    if (i > 0 && newlines_[i - 1] >= offset) {
      i = static_cast<size_t>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) -
                              newlines_.begin());
    } else {
      while (i < newlines_.size() && newlines_[i] < offset) ++i;
    }
    hint_ = i;
    size_t line_start = i == 0 ? 0 : newlines_[i - 1] + 1;
    return {i + 1, offset - line_start};
  }

 private:
  size_t size_;
  std::vector<size_t> newlines_;
  mutable size_t hint_ = 0;  // index of the first newline at or after the last offset asked
};

/// Builds the tree from nlohmann's SAX events; the first problem is kept in `error`.
class TreeBuilder {
 public:
  using json_t = nlohmann::json;

  TreeBuilder(const ReadState& state, const LineIndex& lines) : state_(state), lines_(lines) {}

  bool null() { return scalar(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(json_t::number_integer_t n) {
    Value v;
    v.kind = Kind::Signed;
    v.signed_int = n;
    return number(std::move(v));
  }
  bool number_unsigned(json_t::number_unsigned_t n) {
    Value v;
    v.kind = Kind::Unsigned;
    v.unsigned_int = n;
    return number(std::move(v));
  }
  bool number_float(json_t::number_float_t f, const json_t::string_t& source) {
    Value v;
    v.kind = Kind::Float;
    v.floating = f;
    v.text = source;
    return number(std::move(v));
  }
  bool string(json_t::string_t& s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return scalar(std::move(v));
  }
  bool binary(json_t::binary_t&) { return false; }  // not produced by the JSON format

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(json_t::string_t& k) {
    frames_[depth_ - 1].members.push_back(Member{std::move(k), here(), Value{}});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann counts the offending byte (or the end of input) as read.
    Position p = lines_.after(position);
    if (done_) {
      error_ = Error("trailing characters" + at(p));
      return false;
    }
    std::string what = ex.what();
    size_t colon = what.find(": ");
    std::string description = colon == std::string::npos ? what : what.substr(colon + 2);
    error_ = Error(lossy_utf8(description) + at(p));
    return false;
  }

  std::optional<Error>& error() { return error_; }
  Value& root() { return root_; }

 private:
  Position here() const { return lines_.after(state_.consumed); }

  bool scalar(Value v) {
    v.end = here();
    return attach(std::move(v));
  }
  bool number(Value v) {
    // The lexer read one byte past the number unless the text ended there.
    v.end = lines_.after(state_.at_end ? state_.consumed : state_.consumed - 1);
    return attach(std::move(v));
  }
  bool open(Kind kind) {
    if (depth_ >= kMaxDepth) {
      error_ = Error("recursion limit exceeded" + at(here()));
      return false;
    }
    if (frames_.size() == depth_) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.kind = kind;
    f.elements.clear();
    f.members.clear();
    return true;
  }
  bool close() {
    // The frame's vectors keep their capacity for the next container at this depth; the
    // value gets vectors of exactly its size.
    Frame& f = frames_[--depth_];
    Value v;
    v.kind = f.kind;
    v.elements.assign(std::make_move_iterator(f.elements.begin()),
                      std::make_move_iterator(f.elements.end()));
    v.members.assign(std::make_move_iterator(f.members.begin()),
                     std::make_move_iterator(f.members.end()));
    v.end = here();
    return attach(std::move(v));
  }
  bool attach(Value v) {
    if (depth_ == 0) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Frame& f = frames_[depth_ - 1];
    if (f.kind == Kind::Array)
      f.elements.push_back(std::move(v));
    else
      f.members.back().value = std::move(v);
    return true;
  }

  /// A container being read.
  struct Frame {
    Kind kind = Kind::Null;
    std::vector<Value> elements;
    std::vector<Member> members;
  };

  const ReadState& state_;
  const LineIndex& lines_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  Value root_;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace

Value parse(std::string_view text) {
  LineIndex lines(text);
  // nlohmann would skip a byte-order mark silently; no writer of ours produces one.
  if (text.starts_with("\xEF\xBB\xBF")) fail("expected value", lines.after(1));
  ReadState state;
  TreeBuilder builder(state, lines);
  CountingIterator first(text.data(), &state);
  CountingIterator last(text.data() + text.size(), &state);
  bool ok = nlohmann::json::sax_parse(first, last, &builder);
  if (!ok || builder.error()) {
    if (builder.error()) throw *builder.error();
    fail("invalid JSON", lines.after(state.consumed));
  }
  return std::move(builder.root());
}

void invalid_type(const Value& v, std::string_view expected) {
  fail("invalid type: " + v.describe() + ", expected " + std::string(expected), v.end);
}

void invalid_value(const Value& v, std::string_view expected) {
  fail("invalid value: " + v.describe() + ", expected " + std::string(expected), v.end);
}

std::string as_string(const Value& v) {
  if (v.kind != Kind::String) invalid_type(v, "a string");
  return v.text;
}

std::optional<std::string> as_optional_string(const Value& v) {
  if (v.kind == Kind::Null) return std::nullopt;
  return as_string(v);
}

bool as_bool(const Value& v) {
  if (v.kind != Kind::Bool) invalid_type(v, "a boolean");
  return v.boolean;
}

namespace {
uint64_t unsigned_within(const Value& v, uint64_t max, std::string_view expected) {
  if (v.kind == Kind::Unsigned) {
    if (v.unsigned_int > max) invalid_value(v, expected);
    return v.unsigned_int;
  }
  if (v.kind == Kind::Signed) {
    // Only "-0" reaches here with a non-negative value.
    if (v.signed_int < 0) invalid_value(v, expected);
    return static_cast<uint64_t>(v.signed_int);
  }
  invalid_type(v, expected);
}
}  // namespace

uint64_t as_u64(const Value& v) {
  return unsigned_within(v, std::numeric_limits<uint64_t>::max(), "u64");
}

uint32_t as_u32(const Value& v) {
  return static_cast<uint32_t>(unsigned_within(v, std::numeric_limits<uint32_t>::max(), "u32"));
}

void read_record(const Value& v, std::string_view name, const std::vector<Field>& fields) {
  if (v.kind == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : v.members) {
      auto it = std::find_if(fields.begin(), fields.end(),
                             [&](const Field& f) { return f.key == m.key; });
      if (it == fields.end()) continue;
      size_t i = static_cast<size_t>(it - fields.begin());
      if (seen[i]) fail("duplicate field `" + m.key + "`", m.key_end);
      seen[i] = true;
      it->read(m.value);
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i])
        fail("missing field `" + std::string(fields[i].key) + "`", v.end);
    return;
  }
  if (v.kind == Kind::Array) {
    auto length_error = [&] {
      fail("invalid length " + std::to_string(v.elements.size()) + ", expected " +
               std::string(name) + " with " + std::to_string(fields.size()) + " elements",
           v.end);
    };
    size_t n = std::min(v.elements.size(), fields.size());
    for (size_t i = 0; i < n; ++i) fields[i].read(v.elements[i]);
    if (v.elements.size() > fields.size()) length_error();
    for (size_t i = n; i < fields.size(); ++i)
      if (fields[i].required) length_error();
    return;
  }
  invalid_type(v, name);
}

void read_map(const Value& v,
              const std::function<void(const std::string& key, const Value& value)>& each) {
  if (v.kind != Kind::Object) invalid_type(v, "a map");
  for (const Member& m : v.members) each(m.key, m.value);
}

}  // namespace norv::json
