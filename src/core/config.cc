#include "core/config.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/json_read.h"
#include "platform/dirs.h"
#include "platform/disk.h"

#ifndef NORV_DEFAULT_SERVER_URL
#define NORV_DEFAULT_SERVER_URL "https://norv.example"
#endif

namespace fs = std::filesystem;

namespace norv::config {

const char* const DEFAULT_SERVER_URL = NORV_DEFAULT_SERVER_URL;

namespace {

constexpr const char* AUTHORIZE_PATH = "/auth/esia/login";
constexpr const char* TOKEN_PATH = "/api/v1/auth/oauth/token";
constexpr const char* DEFAULT_DEVICE_NAME = "Устройство Norv";

bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

/// The value of an environment variable when it is set and valid text (empty counts).
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::string show(const fs::path& p) { return lossy_utf8(p.native()); }

nlohmann::ordered_json optional_json(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Config Config::defaults() {
  const std::string origin = DEFAULT_SERVER_URL;
  Config c;
  c.server_url = origin;
  c.client_id = "norv-drive-desktop";
  c.authorize_url = origin + AUTHORIZE_PATH;
  c.token_url = origin + TOKEN_PATH;
  c.scope = "openid profile storage";
  auto home = dirs::home();
  c.sync_dir = home ? *home / "Norv Drive" : fs::path("Norv Drive");
  return c;
}

fs::path Config::path() {
  auto base = dirs::config_home();
  if (!base) throw Error("cannot resolve config directory");
  return *base / "norvdrive" / "config.json";
}

Config Config::parse(std::string_view text) {
  Config c;
  json::parse_with(text, [&](const json::Value& v) {
    auto text_of = [](std::string& to) {
      return [&to](const json::Value& x) { to = json::as_string(x); };
    };
    auto optional_of = [](std::optional<std::string>& to) {
      return [&to](const json::Value& x) { to = json::as_optional_string(x); };
    };
    json::read_record(
        v, "struct Config",
        {
            {"server_url", true, text_of(c.server_url)},
            {"client_id", true, text_of(c.client_id)},
            {"authorize_url", true, text_of(c.authorize_url)},
            {"token_url", true, text_of(c.token_url)},
            {"scope", true, text_of(c.scope)},
            {"sync_dir", true, [&](const json::Value& x) { c.sync_dir = json::as_string(x); }},
            {"device_pub", false, optional_of(c.device_pub)},
            {"device_id", false, optional_of(c.device_id)},
            {"device_name", false, optional_of(c.device_name)},
        });
  });
  return c;
}

std::string Config::to_json() const {
  nlohmann::ordered_json j;
  j["server_url"] = server_url;
  j["client_id"] = client_id;
  j["authorize_url"] = authorize_url;
  j["token_url"] = token_url;
  j["scope"] = scope;
  j["sync_dir"] = sync_dir.native();
  j["device_pub"] = optional_json(device_pub);
  j["device_id"] = optional_json(device_id);
  j["device_name"] = optional_json(device_name);
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    // A sync_dir whose bytes are not UTF-8 cannot be written as JSON text.
    throw Error(e.what());
  }
}

namespace {

/// The file a save of `p` replaces: a config.json that is a link (kept with the user's other
/// settings) stays a link, and the file it points at is the one replaced.
fs::path save_target(const fs::path& p) {
  try {
    if (auto st = disk::status_nofollow(p); st && st->kind == disk::Kind::Link) return disk::real_path(p);
  } catch (const Error&) {
    // A link that leads nowhere is replaced itself.
  }
  return p;
}

}  // namespace

void Config::save() const {
  const fs::path p = path();
  disk::create_folders(p.parent_path());
  // A fresh file beside the target, flushed and renamed over it: a reader never sees half a
  // configuration, even when two processes save at once or the power fails.
  disk::replace_file(save_target(p), to_json());
}

Config Config::load() {
  const fs::path p = path();
  // Saves are rare and every command loads: what an interrupted save left goes here, beside
  // config.json and, when it is a link, beside the file it leads to, where saves write now.
  disk::remove_stale_temp_files(p.parent_path());
  if (const fs::path target = save_target(p); target != p)
    disk::remove_stale_temp_files(target.parent_path());
  Config c;
  if (!disk::exists(p)) {
    c = defaults();
    c.save();
  } else {
    const std::string text = with_context("reading " + show(p), [&] { return disk::read_whole(p); });
    c = with_context("parsing config.json", [&] { return parse(text); });
  }

  if (c.server_url.find("127.0.0.1:8000") != std::string::npos ||
      c.server_url.find("localhost:8000") != std::string::npos) {
    const Config d = defaults();
    c.server_url = d.server_url;
    c.authorize_url = d.authorize_url;
    c.token_url = d.token_url;
    try {
      c.save();
    } catch (const Error&) {
      // The reset values still hold for this run; the next start tries the save again.
    }
  }

  if (auto v = env_text("NORV_SERVER_URL")) {
    std::string url = *v;
    while (!url.empty() && url.back() == '/') url.pop_back();
    c.server_url = url;
    c.authorize_url = url + AUTHORIZE_PATH;
    c.token_url = url + TOKEN_PATH;
  }
  if (auto v = env_text("NORV_AUTHORIZE_URL")) c.authorize_url = *v;
  if (auto v = env_text("NORV_TOKEN_URL")) c.token_url = *v;
  if (auto v = env_text("NORV_CLIENT_ID")) c.client_id = *v;
  if (auto v = env_text("NORV_SYNC_DIR")) c.sync_dir = fs::path(*v);
  return c;
}

fs::path Config::ensure_sync_dir() const {
  with_context("creating sync dir " + show(sync_dir), [&] { disk::create_folders(sync_dir); });
  return sync_dir;
}

std::string Config::device_name_or_host() const {
  if (device_name && !device_name->empty()) return *device_name;
  if (auto computer = env_text("COMPUTERNAME")) {
    return computer->empty() ? DEFAULT_DEVICE_NAME : *computer;
  }
  if (auto host = env_text("HOSTNAME"); host && !host->empty()) return *host;
  return DEFAULT_DEVICE_NAME;
}

fs::path drive_dir() {
  fs::path base = dirs::home().value_or(fs::path("."));
  if (disk::exists(base / "Documents")) base /= "Documents";
  return base / "NorvDrive";
}

}  // namespace norv::config
