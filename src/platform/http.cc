#include "platform/http.h"

#include "platform/ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <exception>
#include <mutex>

namespace norv::http {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

/// Removes every copy of the URL's query and fragment from a text of libcurl, which may quote
/// the URL it was given.
std::string without_query(std::string text, std::string_view url) {
  size_t cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return text;
  std::string secret(url.substr(cut));
  for (size_t at; !secret.empty() && (at = text.find(secret)) != std::string::npos;)
    text.erase(at, secret.size());
  return text;
}

/// What one transfer collects; the callbacks of libcurl write into it.
struct Transfer {
  CURL* easy = nullptr;
  Response response;
  bool headers_complete = false;
  /// Where a 2xx body goes instead of `response.body`, when the caller gave a buffer.
  std::string* into = nullptr;
  bool body_reserved = false;
  const std::function<void(std::string_view)>* sink = nullptr;
  std::exception_ptr sink_error;
  const BodySource* source = nullptr;
  uint64_t source_left = 0;
  uint64_t source_size = 0;
  std::exception_ptr source_error;
  /// The request's cap on a 2xx body, the bytes of one received so far, and whether the cap
  /// was passed (declared or sent).
  std::optional<uint64_t> max_reply;
  uint64_t received = 0;
  bool too_large = false;
  bool head = false;
  /// Whether the latest status line is of HTTP/1, where a body may end with the connection.
  bool http1 = false;
  /// The Content-Length text of a 2xx reply refused because it is no usable length.
  std::optional<std::string> unreadable_length;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

/// What a reply's Content-Length headers say.
struct ContentLength {
  bool present = false;
  /// None when present but no usable length.
  std::optional<uint64_t> value;
  /// The values as they came, joined by ", ", for a message.
  std::string text;
};

/// The most of a header value a message shows.
constexpr size_t kShownHeaderBytes = 64;

/// Every Content-Length value of the reply (several headers, or one with a comma-separated
/// list) must be the same plain decimal number within what libcurl holds (a signed 64-bit
/// count): "+12", "0x10", "12abc" or "12, 36" are no length.
ContentLength content_length(const Response& response) {
  ContentLength out;
  for (const auto& h : response.headers) {
    if (!ascii::iequal(h.name, "Content-Length")) continue;
    if (out.present) out.text += ", ";
    out.present = true;
    out.text += h.value;
  }
  if (!out.present) return out;
  std::optional<int64_t> agreed;
  bool usable = true;
  std::string_view rest = out.text;
  while (usable) {
    const size_t comma = rest.find(',');
    std::string piece = trim(rest.substr(0, comma));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    usable = !piece.empty() && piece[0] != '-' && ec == std::errc() &&
             end == piece.data() + piece.size() && (!agreed || *agreed == n);
    agreed = n;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (usable) out.value = static_cast<uint64_t>(*agreed);
  if (out.text.size() > kShownHeaderBytes) out.text = out.text.substr(0, kShownHeaderBytes) + "...";
  return out;
}

bool chunked(const Response& response) {
  auto te = response.header("Transfer-Encoding");
  return te && !te->empty();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply or the final one. Keep only the latest.
    t->response.headers.clear();
    t->headers_complete = false;
    t->http1 = line.starts_with("HTTP/1.");
    size_t space = line.find(' ');
    t->response.status = space == std::string_view::npos
                             ? 0
                             : std::strtol(std::string(line.substr(space + 1, 3)).c_str(),
                                           nullptr, 10);
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (t->response.status >= 200) {
      t->headers_complete = true;
      const bool has_body = !t->head && t->response.status != 204;
      if (has_body && is_success(t->response.status)) {
        const ContentLength length = content_length(t->response);
        if (length.present && !length.value) {
          t->unreadable_length = length.text;
          return 0;  // aborts the transfer
        }
        const bool framed_by_length = length.value && !chunked(t->response);
        t->response.close_delimited = t->http1 && !length.present && !chunked(t->response);
        // A body declared longer than the cap is refused before a byte of it is read.
        if (t->max_reply && framed_by_length && *length.value > *t->max_reply) {
          t->too_large = true;
          return 0;
        }
      }
    }
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response.headers.push_back({trim(line.substr(0, colon)), trim(line.substr(colon + 1))});
  return line.size();
}

/// Makes room for the whole body at its first bytes, as far as the reply's length is known
/// and believable (and no more than `most`), so that it is received without being moved as
/// it grows.
void reserve_body(Transfer& t, std::string& body, uint64_t most) {
  t.body_reserved = true;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length <= 0)
    return;
  body.reserve(static_cast<size_t>(std::min(static_cast<uint64_t>(length), most)));
}

/// Makes room for `more` bytes in a body that may grow no further than `cap`; the new total
/// is within the cap, since a body past it has failed before it gets here. Capacities run
/// through the powers of two and then the cap itself, so that the last step is from half the
/// cap at most: a body that grows to the cap never holds its old and new storage together
/// for more than the cap (the string's own growth could go from 480 MiB to 960 MiB).
void grow_within(std::string& body, size_t more, uint64_t cap) {
  const uint64_t need = body.size() + more;
  if (need <= body.capacity()) return;
  const uint64_t next = std::bit_ceil(std::max<uint64_t>(need, uint64_t{2} * body.capacity()));
  body.reserve(static_cast<size_t>(std::min(next, cap)));
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * count);
  if (!is_success(t->response.status)) {
    // Only the start of an error body becomes message text; the rest is not read.
    std::string& body = t->response.body;
    if (!t->body_reserved) reserve_body(*t, body, ERROR_BODY_LIMIT);
    const size_t room = ERROR_BODY_LIMIT - body.size();
    if (piece.size() > room) {
      body.append(piece.substr(0, room));
      t->response.body_cut = true;
      return CURL_WRITEFUNC_ERROR;
    }
    body.append(piece);
    return piece.size();
  }
  t->received += piece.size();
  if (t->max_reply && t->received > *t->max_reply) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->sink) {
    try {
      (*t->sink)(piece);
    } catch (...) {
      t->sink_error = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return piece.size();
  }
  std::string& body = t->into ? *t->into : t->response.body;
  if (!t->body_reserved) reserve_body(*t, body, RESERVE_LIMIT);
  if (t->max_reply) grow_within(body, piece.size(), *t->max_reply);
  body.append(piece);
  return piece.size();
}

size_t on_read(char* buf, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t want = size * count;
  if (t->source_left < want) want = static_cast<size_t>(t->source_left);
  if (want == 0) return 0;
  try {
    size_t n = (*t->source)(buf, want);
    if (n == 0) {
      // The length went out in the headers; a shorter body must not pass for a whole one.
      throw Error("the request body ended after " + std::to_string(t->source_size - t->source_left) +
                  " of " + std::to_string(t->source_size) + " bytes");
    }
    if (n > want) throw Error("the request body source overran its buffer");
    t->source_left -= n;
    return n;
  } catch (...) {
    t->source_error = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

/// curl's text for a failed transfer: the code's description and the detail of the error
/// buffer, with the URL's query removed.
std::string curl_text(CURLcode code, const char* errbuf, std::string_view url) {
  std::string text = curl_easy_strerror(code);
  std::string detail = errbuf;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (!detail.empty() && detail != text) text += ": " + detail;
  return without_query(std::move(text), url);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii::iequal(h.name, name)) return h.value;
  return std::nullopt;
}

struct Client::Impl {
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE];

  Impl() {
    global_init();
    easy = curl_easy_init();
  }
  ~Impl() {
    if (easy) curl_easy_cleanup(easy);
  }

  Response perform(const Request& request, const std::function<void(std::string_view)>* sink,
                   std::string* into);
};

Response Client::Impl::perform(const Request& request,
                               const std::function<void(std::string_view)>* sink,
                               std::string* into) {
  if (!easy) throw Error("cannot create an HTTP client");
  // Reset clears the previous request's options but keeps the pooled connections.
  curl_easy_reset(easy);
  errbuf[0] = '\0';
  Transfer t;
  t.easy = easy;
  t.sink = sink;
  t.into = into;
  t.max_reply = request.max_reply;
  t.head = request.method == "HEAD";
  if (into) into->clear();

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A connection that moves less than one byte per second for two minutes is given up.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (request.deadline)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline->count()));
  // The empty text asks for every coding this libcurl decodes.
  if (request.decode_content) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  if (request.receive_piece)
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(*request.receive_piece));

  bool has_content_type = false;
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) {
    if (ascii::iequal(h.name, "Content-Type")) has_content_type = true;
    headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
  }
  if (request.bearer)
    headers = curl_slist_append(headers, ("Authorization: Bearer " + *request.bearer).c_str());
  // Sending a body at once saves the round trip (and the wait) of "Expect: 100-continue".
  headers = curl_slist_append(headers, "Expect:");

  const std::string& method = request.method;
  // Methods that normally carry a body announce an empty one (Content-Length: 0), so that a
  // server never waits for a body that is not coming.
  bool send_body =
      request.has_body || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || send_body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (request.body_source) {
    // Streamed from the source: only one buffer of libcurl's is ever held.
    t.source = &request.body_source;
    t.source_left = t.source_size = request.body_size;
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  } else if (send_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    // libcurl would label the body as a form otherwise.
    if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  const auto started = std::chrono::steady_clock::now();
  CURLcode code = curl_easy_perform(easy);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (t.sink_error) std::rethrow_exception(t.sink_error);
  if (t.source_error) std::rethrow_exception(t.source_error);
  if (t.unreadable_length) {
    const std::string why = "Content-Length \"" + lossy_utf8(*t.unreadable_length) + "\" cannot be read";
    if (request.max_reply)
      throw BoundError(BoundError::Kind::ReplySize,
                       "reply larger than " + size_text(*request.max_reply) + ": its " + why);
    t.response.body_error = Error("the reply's " + why);
    return std::move(t.response);
  }
  if (t.too_large)
    throw BoundError(BoundError::Kind::ReplySize,
                     "reply larger than " + size_text(*request.max_reply));
  // The stall rule ends a transfer with the same code, but only the deadline ends one this
  // soon. libcurl times the call from a moment of its own and rounds its waits, so it may end
  // the call a little before this clock says the deadline has passed.
  constexpr auto slack = std::chrono::seconds(1);
  if (code == CURLE_OPERATION_TIMEDOUT && request.deadline && elapsed + slack >= *request.deadline)
    throw BoundError(BoundError::Kind::Deadline,
                     "no complete reply within " + duration_text(*request.deadline));
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = status;
    return std::move(t.response);
  }
  std::string text = curl_text(code, errbuf, request.url);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (t.headers_complete && status == t.response.status) {
    if (t.response.body_cut) return std::move(t.response);
    t.response.body_error = Error("error reading the reply body", Error(text));
    return std::move(t.response);
  }
  throw Error(text + " (" + request.method + " " + redact_url(request.url) + ")");
}

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Response Client::send(const Request& request) {
  return impl_->perform(request, nullptr, nullptr);
}

Response Client::send_into(const Request& request, std::string& body) {
  return impl_->perform(request, nullptr, &body);
}

Response Client::send_streaming(const Request& request,
                                const std::function<void(std::string_view)>& sink) {
  return impl_->perform(request, &sink, nullptr);
}

namespace {
const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}
}  // namespace

std::string status_text(long status) {
  return std::to_string(status) + " " + reason_phrase(status);
}

std::string error_text(const Response& response) {
  if (response.body_error) return std::string();
  std::string_view body = response.body;
  if (!response.body_cut) return lossy_utf8(body);
  // The cut may split a character; drop its first bytes rather than show a replacement.
  for (size_t i = body.size(); i > 0 && body.size() - i < 4; --i) {
    const unsigned char c = static_cast<unsigned char>(body[i - 1]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (body.size() - (i - 1) < need) body = body.substr(0, i - 1);
    break;
  }
  return lossy_utf8(body) + " [cut at " + size_text(ERROR_BODY_LIMIT) + "]";
}

std::string size_text(uint64_t bytes) {
  constexpr uint64_t KiB = 1024, MiB = KiB * 1024;
  if (bytes >= MiB && bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
  if (bytes >= KiB && bytes % KiB == 0) return std::to_string(bytes / KiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms >= 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string redact_url(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string percent_encode(std::string_view text, Encoding encoding) {
  static const char kHex[] = "0123456789ABCDEF";
  const bool form = encoding == Encoding::Form;
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    const bool kept = alnum || c == '-' || c == '.' || c == '_' || c == (form ? '*' : '~');
    if (kept) {
      out += static_cast<char>(c);
    } else if (form && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view segment) {
  // "." and ".." would be removed or climb a level when the URL is normalised.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return percent_encode(segment, Encoding::PathSegment);
}

std::string form_urlencode(std::string_view text) { return percent_encode(text, Encoding::Form); }

}  // namespace norv::http
