#include "sync/files.h"

#include <iostream>
#include <optional>

#include "base/error.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "sync/local_tree.h"

namespace norv::engine {

namespace fs = std::filesystem;

namespace {

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

// The path's final normal name and where it starts in the text; none when the path ends in
// "..", is "." or a bare root. Trailing "/" and "/." pieces are not names.
struct FinalName {
  std::string head;  // everything before the name
  std::optional<std::string> name;
};

FinalName final_name(const fs::path& path) {
  std::string s = path.native();
  for (;;) {
    if (s.size() > 1 && s.back() == '/') {
      s.pop_back();
    } else if (s.size() > 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
    } else {
      break;
    }
  }
  size_t slash = s.rfind('/');
  std::string head = slash == std::string::npos ? std::string() : s.substr(0, slash + 1);
  std::string last = slash == std::string::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return {path.native(), std::nullopt};
  return {head, last};
}

// The length of the longest start of the valid UTF-8 text `s` that has at most `max` bytes
// and ends where a character ends.
size_t utf8_prefix(const std::string& s, size_t max) {
  if (max >= s.size()) return s.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Position of the "." that starts the extension, or npos (none, or a leading dot only).
size_t extension_dot(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == 0 ? std::string::npos : dot;
}

}  // namespace

fs::path rel_to_os(std::string_view rel) {
  fs::path out;
  while (true) {
    size_t slash = rel.find('/');
    std::string_view piece = rel.substr(0, slash);
    if (!piece.empty() && piece != "..") out /= fs::path(std::string(piece));
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

std::string guess_mime(const fs::path& path) {
  static constexpr const char* kDefault = "application/octet-stream";
  FinalName fin = final_name(path);
  if (!fin.name) return kDefault;
  size_t dot = extension_dot(*fin.name);
  if (dot == std::string::npos) return kDefault;
  std::string ext = fin.name->substr(dot + 1);
  if (!valid_utf8(ext)) return kDefault;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == "xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (ext == "pdf") return "application/pdf";
  if (ext == "csv") return "text/csv";
  return kDefault;
}

fs::path conflict_name(const fs::path& path, unsigned n, size_t limit) {
  FinalName fin = final_name(path);
  std::string stem, ext;
  if (fin.name) {
    size_t dot = extension_dot(*fin.name);
    if (dot == std::string::npos) {
      stem = lossy_utf8(*fin.name);
    } else {
      stem = lossy_utf8(fin.name->substr(0, dot));
      ext = "." + lossy_utf8(fin.name->substr(dot + 1));
    }
  }
  const std::string tag = n <= 1 ? " (conflict)" : " (conflict " + std::to_string(n) + ")";
  if (stem.size() + tag.size() + ext.size() > limit) {
    // The extension starts with "." and the tag holds none, which keeps the names of one
    // file apart however much of either is cut.
    if (tag.size() + ext.size() <= limit) {
      stem.resize(utf8_prefix(stem, limit - tag.size() - ext.size()));
    } else {
      stem.clear();
      ext.resize(utf8_prefix(ext, limit > tag.size() ? limit - tag.size() : 0));
    }
  }
  std::string name = stem + tag + ext;
  if (!fin.name) return path / name;
  return fs::path(fin.head + name);
}

std::string shown(std::string_view text) {
  std::string lossy = lossy_utf8(text);
  std::string out;
  out.reserve(lossy.size());
  for (char c : lossy) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

Outgoing open_outgoing(const fs::path& root, const fs::path& rel) {
  Outgoing out;
  out.file = tree::open_regular(root, rel);
  out.size = disk::status(out.file).id.size;
  return out;
}

namespace {

std::string shrank(uint64_t sent, uint64_t size) {
  return "the file shrank while being sent (" + std::to_string(sent) + " of " +
         std::to_string(size) + " bytes)";
}

}  // namespace

std::string send_file(api::Api& api, const std::string& url, Outgoing& file,
                      const std::string& content_type) {
  if (file.size <= api::Api::kSmallBody) {
    // A small file is read whole first and sent in one piece with the request.
    std::string bytes(static_cast<size_t>(file.size), '\0');
    size_t got = 0;
    try {
      got = disk::read_full(file.file, bytes.data(), bytes.size());
    } catch (const Error& e) {
      throw LocalReadError(e);
    }
    if (got < bytes.size()) throw LocalReadError(Error(shrank(got, file.size)));
    api.put_object(url, std::string_view(bytes), content_type);
    return crypto::sha256_hex(bytes);
  }
  crypto::Sha256 sha;
  uint64_t sent = 0;
  std::optional<Error> local;
  try {
    api.put_object(url, file.size, [&](char* buf, size_t max) {
      try {
        size_t n = disk::read_full(file.file, buf, max);
        if (n == 0) {
          throw Error(shrank(sent, file.size));
        }
        sha.update(std::string_view(buf, n));
        sent += n;
        return n;
      } catch (const Error& e) {
        local = e;
        throw;
      }
    }, content_type);
  } catch (const Error&) {
    if (local) throw LocalReadError(*local);
    throw;
  }
  return sha.hex_digest();
}

std::string kept_after_deletion_line(std::string_view rel) {
  return "конфликт " + shown(rel) + ": удалён на сервере, изменённая локальная копия сохранена";
}

bool remove_deleted(const fs::path& root, std::string_view rel, const disk::FileId& seen) {
  disk::RemoveResult r;
  try {
    r = tree::remove_if_unchanged(root, rel_to_os(rel), seen);
  } catch (const Error&) {
    return true;
  }
  if (r.outcome == disk::Removal::Kept) {
    std::cerr << kept_after_deletion_line(rel) << "\n";
    return false;
  }
  if (r.outcome == disk::Removal::KeptAside) {
    // A newer file took the name while the kept one stood aside: both stay.
    std::cerr << kept_after_deletion_line(rel) << " → "
              << lossy_utf8(((root / rel_to_os(rel)).parent_path() / r.aside).native()) << "\n";
    return false;
  }
  return true;
}

void sweep_temporaries(const fs::path& root, const scan::ScanResult& scan) {
  for (const fs::path& rel : scan.temporaries) {
    try {
      const tree::Location loc = tree::locate(root, rel, false);
      disk::remove_stale_temp(loc.dir, loc.name);
    } catch (const Error&) {
      // Gone, or its folder with it: nothing to sweep.
    }
  }
}

std::string unsyncable_line(std::string_view rel) {
  return "не синхронизируется (имя не в UTF-8): " + shown(rel);
}

void report_unsyncable(const scan::ScanResult& scan) {
  for (const auto& rel : scan.unsyncable) std::cerr << unsyncable_line(rel) << "\n";
}

namespace {

std::string short_hash(std::string_view sha) { return lossy_utf8(sha.substr(0, 8)); }

/// Why the bytes written are not the document; empty when they are.
std::string refusal(const std::string& expected, const std::string& written, uint64_t size,
                    bool close_delimited) {
  if (expected.empty()) {
    if (!close_delimited) return "";
    return "cannot tell whether the download arrived whole: its reply had no length and the "
           "service gave no hash";
  }
  // Hex digits name the same hash in either case.
  if (ascii::iequal(expected, written)) return "";
  return "downloaded content does not match its hash (" + std::to_string(size) +
         " bytes, sha256 " + short_hash(written) + ", expected " + short_hash(expected) + ")";
}

}  // namespace

Downloaded fetch_to(api::Api& api, const std::string& url, const fs::path& root, const fs::path& rel,
                    const std::string& sha256, const std::string& download_context,
                    const tree::Replaceable& replaceable) {
  std::optional<tree::IncomingFile> out;
  std::optional<Error> write_error;
  bool close_delimited = false;
  try {
    close_delimited = api.get_object_to(url, [&](std::string_view chunk) {
      try {
        if (!out) out.emplace(root, rel);
        out->write(chunk);
      } catch (const Error& e) {
        write_error = e;
        throw;
      }
    });
  } catch (const Error& e) {
    if (write_error) throw *write_error;
    if (download_context.empty()) throw;
    throw e.context(download_context);
  }
  if (!out) out.emplace(root, rel);  // an empty document
  Downloaded got{out->sha256(), out->size(), {}};
  // Checked before the file takes its name; a refused one's temporary goes with `out`.
  if (std::string why = refusal(sha256, got.sha256, got.size, close_delimited); !why.empty()) {
    if (download_context.empty()) throw RefusedDownload(std::move(why));
    throw Error(download_context, RefusedDownload(std::move(why)));
  }
  got.placement = out->commit(replaceable);
  return got;
}

Downloaded download_to(api::Api& api, const std::optional<std::string>& url, const fs::path& root,
                       std::string_view rel, const std::string& sha256,
                       const tree::Replaceable& replaceable) {
  if (!url) throw Error("change feed item without a download URL");
  if (rel.find('\0') != std::string_view::npos) throw Error("path holds a NUL byte");
  try {
    return fetch_to(api, *url, root, rel_to_os(rel), sha256, "", replaceable);
  } catch (const RefusedDownload& e) {
    // The storage call's errors go out as they are; a refusal says which document it concerns.
    throw e.context("pull " + shown(rel));
  }
}

}  // namespace norv::engine
