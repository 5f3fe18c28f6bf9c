#include "platform/http_server_framing.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/ascii.h"

namespace norv::http_server {

namespace {

/// Chunk-size, chunk-end and trailer lines longer than this are not read.
constexpr size_t LINE_LIMIT = 4096;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii::lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/// Digits that fit a length.
constexpr size_t MAX_LENGTH_DIGITS = 18;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

RequestFramer::State RequestFramer::feed(std::string& in) {
  if (state_ != State::Incomplete) return state_;
  if (phase_ == Phase::Head) {
    take_head(in);
    if (phase_ == Phase::Head || state_ != State::Incomplete) return state_;
  }
  size_t pos = 0;
  while (pos < in.size() && phase_ != Phase::Done && state_ == State::Incomplete) {
    switch (phase_) {
      case Phase::Length: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - pos));
        if (keeping_) kept_.append(in, pos, n);
        pos += n;
        left_ -= n;
        if (left_ == 0) phase_ = Phase::Done;
        break;
      }
      case Phase::ChunkData: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - pos));
        body_bytes(in.data() + pos, n);
        pos += n;
        left_ -= n;
        if (left_ == 0) phase_ = Phase::ChunkEnd;
        break;
      }
      case Phase::ChunkSize:
      case Phase::ChunkEnd:
      case Phase::Trailer:
        if (take_line(in, pos)) end_line();
        break;
      case Phase::Head:
      case Phase::Done:
        break;
    }
  }
  in.erase(0, pos);
  // Tiny chunks could make the kept framing far larger than the body it carries.
  if (state_ == State::Incomplete && kept_.size() > HEAD_LIMIT + 8 * max_body_ + LINE_LIMIT) {
    state_ = State::Broken;
  }
  if (state_ == State::Incomplete && phase_ == Phase::Done) state_ = State::Complete;
  return state_;
}

bool RequestFramer::awaits_body_after_continue() const {
  return expect_continue_ && state_ == State::Incomplete && phase_ != Phase::Head;
}

/// The header section ends with the first line that is exactly CR LF after the request line;
/// lines ending in a bare LF do not count, as the parser skips them.
void RequestFramer::take_head(std::string& in) {
  kept_ += in;
  in.clear();
  size_t request_line_end = kept_.find('\n');
  size_t end = std::string::npos;
  if (request_line_end != std::string::npos) {
    size_t at = kept_.find("\n\r\n", std::max(request_line_end, head_scan_));
    if (at != std::string::npos) end = at + 3;
    else head_scan_ = kept_.size() >= 2 ? kept_.size() - 2 : 0;
  }
  if (end == std::string::npos) {
    if (kept_.size() > HEAD_LIMIT) state_ = State::Broken;
    return;
  }
  if (end > HEAD_LIMIT) {
    state_ = State::Broken;
    return;
  }
  in.assign(kept_, end);
  kept_.resize(end);
  read_framing_headers();
  if (state_ == State::Incomplete && phase_ == Phase::Done) state_ = State::Complete;
}

/// Reads the headers that decide where the body ends, the way the parser reads headers: the
/// name is everything before the first ":", the value is trimmed of spaces and tabs, a header
/// with an empty value does not exist, and the first of several of one name counts.
void RequestFramer::read_framing_headers() {
  std::optional<std::string> length, coding, expect;
  size_t pos = kept_.find('\n') + 1;
  while (pos < kept_.size()) {
    size_t eol = kept_.find('\n', pos);
    std::string_view line(kept_.data() + pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line.back() != '\r') continue;
    line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && is_space_or_tab(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_space_or_tab(value.back())) value.remove_suffix(1);
    if (value.empty()) continue;
    if (!length && ascii::iequal(name, "Content-Length")) length = std::string(value);
    if (!coding && ascii::iequal(name, "Transfer-Encoding")) coding = std::string(value);
    if (!expect && ascii::iequal(name, "Expect")) expect = std::string(value);
  }
  expect_continue_ = expect == "100-continue";
  if (coding) {
    if (!ascii::iequal(*coding, "chunked")) {
      state_ = State::Broken;
      return;
    }
    phase_ = Phase::ChunkSize;
    return;
  }
  if (!length) {
    phase_ = Phase::Done;
    return;
  }
  if (!all_digits(*length)) {
    state_ = State::Broken;
    refusal_ = 400;
    return;
  }
  if (length->size() > MAX_LENGTH_DIGITS) {
    state_ = State::Broken;
    return;
  }
  left_ = std::stoull(*length);
  keeping_ = left_ <= max_body_;
  phase_ = left_ == 0 ? Phase::Done : Phase::Length;
}

/// Gathers a line into `line_`; true once its LF has arrived.
bool RequestFramer::take_line(const std::string& in, size_t& pos) {
  size_t eol = in.find('\n', pos);
  size_t end = eol == std::string::npos ? in.size() : eol + 1;
  line_.append(in, pos, end - pos);
  if (keeping_) kept_.append(in, pos, end - pos);
  pos = end;
  if (line_.size() > LINE_LIMIT) {
    state_ = State::Broken;
    return false;
  }
  return eol != std::string::npos;
}

void RequestFramer::end_line() {
  switch (phase_) {
    case Phase::ChunkSize: {
      uint64_t size = 0;
      size_t digits = 0;
      for (; digits < line_.size() && hex_value(line_[digits]) >= 0; ++digits) {
        if (digits == 15) {
          state_ = State::Broken;
          return;
        }
        size = size * 16 + static_cast<uint64_t>(hex_value(line_[digits]));
      }
      if (digits == 0) {
        state_ = State::Broken;
        return;
      }
      left_ = size;
      phase_ = size == 0 ? Phase::Trailer : Phase::ChunkData;
      break;
    }
    case Phase::ChunkEnd:
      if (line_ != "\r\n") {
        state_ = State::Broken;
        return;
      }
      phase_ = Phase::ChunkSize;
      break;
    case Phase::Trailer:
      if (line_ == "\r\n") {
        phase_ = Phase::Done;
      } else {
        trailer_bytes_ += line_.size();
        if (trailer_bytes_ > HEAD_LIMIT) state_ = State::Broken;
      }
      break;
    default:
      break;
  }
  line_.clear();
}

void RequestFramer::body_bytes(const char* data, size_t n) {
  if (keeping_) {
    // Keep one byte beyond the limit, so that the parser sees the body is too long.
    const uint64_t room = max_body_ + 1 - decoded_;
    kept_.append(data, static_cast<size_t>(std::min<uint64_t>(n, room)));
    if (decoded_ + n > max_body_) keeping_ = false;
  }
  decoded_ += n;
}

}  // namespace norv::http_server
