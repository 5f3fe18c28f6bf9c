/*
 * Test fixtures that start and control processes. start_child gives a child pipes on its three
 * standard streams and an environment built from this process's own plus overrides, and
 * run_process drains the child's output while feeding its input until it ends or a deadline
 * passes. PrivateKeyring uses the same starter to run a D-Bus daemon and a keyring daemon in a
 * TempDir home, points this process at that bus, and retries a secret-tool store until it
 * succeeds. Its lock and unlock calls reach the Secret Service over a GDBus connection of their
 * own. ScopedEnv and UserEnv shape environments, and TempDir removes its folder even when tests
 * leave it read-only.
 */
#include "tests/support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <gio/gio.h>

#include "platform/keyring.h"

// The process environment; child_environment walks it to copy every NAME=value entry.
extern char** environ;

namespace fs = std::filesystem;

namespace norv::testing {

namespace {

/// The password of the private login keyring.
constexpr std::string_view LOGIN_PASSWORD = "test";

// Sets each name that has a value and unsets each that holds std::nullopt. The constructor applies
// the overrides with it, and the destructor applies the saved values.
void apply(const EnvOverrides& vars) {
  for (const auto& [name, value] : vars) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

}  // namespace

// Records each variable's current value before anything is changed, so the destructor can restore
// it. A variable that was absent is saved as std::nullopt, so the destructor removes it again.
ScopedEnv::ScopedEnv(const EnvOverrides& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  apply(vars);
}

ScopedEnv::~ScopedEnv() { apply(saved_); }

// Starts from a copy of environ and applies the overrides on top. For example, PATH=/bin with the
// override {"PATH", std::nullopt} leaves no PATH at all. Entries without '=' are skipped, and a
// name seen twice keeps its last value.
std::map<std::string, std::string> child_environment(const EnvOverrides& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : overrides) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  return env;
}

namespace {

// The child's process id and the parent's ends of its pipes: in writes to its standard input, out
// and err read its output. -1 marks a descriptor that is already closed.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

/// Starts a child with pipes on its standard streams; `env` replaces the environment.
/// `ignore_sigpipe`: for daemons whose output pipes are closed early, so that a late warning
/// on a closed pipe fails with EPIPE instead of killing them.
Child start_child(const fs::path& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, bool ignore_sigpipe = false) {
  // O_CLOEXEC keeps these pipe ends from leaking into other children. dup2 clears the flag on the
  // copies at 0, 1 and 2, so the child still keeps its standard streams.
  int in_p[2], out_p[2], err_p[2];
  if (pipe2(in_p, O_CLOEXEC) || pipe2(out_p, O_CLOEXEC) || pipe2(err_p, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // argv and envp are built before fork, so between fork and execve the child only switches
  // descriptors and makes system calls.
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_p[0], 0);
    dup2(out_p[1], 1);
    dup2(err_p[1], 2);
    setpgid(0, 0);  // so that a timeout can end the child's own children too
    if (ignore_sigpipe) signal(SIGPIPE, SIG_IGN);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; callers then see exit code 127.
    _exit(127);
  }
  // The parent closes the child's ends. Once the child and its descendants close theirs, reads
  // here return end of file instead of blocking.
  close(in_p[0]);
  close(out_p[1]);
  close(err_p[1]);
  return Child{pid, in_p[1], out_p[0], err_p[0]};
}

// Reads one byte at a time, so nothing past the newline is taken from the pipe. The deadline is
// fixed once, so repeated polls cannot extend it. Throws on timeout and on end of file.
std::string read_line_with_timeout(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("timed out reading from child");
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted loops back so the deadline is checked again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("child closed its output: " + line);
    if (c == '\n') return line;
    line += c;
  }
}

// Sends SIGTERM and checks up to 50 times, 20 ms apart (about one second), before SIGKILL. It sets
// the caller's pid to -1, so a second call on the same field does nothing.
void kill_and_reap(int& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

// mkdtemp replaces the six X's in place and creates the folder with mode 0700.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "norv-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// A moved-from TempDir has an empty path and deletes nothing. Every error goes into ec, so the
// destructor never throws.
TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped so that no folder outside the tree gets new permissions. Owner rights
    // are added so remove_all can list and unlink each entry.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// The order matters: bus daemon, its address, keyring daemon with its password, this process's bus
// variable, then probing. Each failure path stops whatever daemons are already running before it
// throws.
PrivateKeyring::PrivateKeyring() {
  const fs::path home = home_.path();
  fs::create_directories(home / "run");
  // The runtime folder is made owner-only, as the XDG base directory specification requires.
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(home / ".local" / "share");
  // A bus without service activation: when the keyring daemon is stopped, nothing restarts it.
  write_file(home / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
             "<auth>EXTERNAL</auth><policy context=\"default\">"
             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
             "<allow own=\"*\"/></policy></busconfig>\n");
  // Copied before DBUS_SESSION_BUS_ADDRESS is changed; the private values are set in this copy
  // below.
  auto env = child_environment();
  Child bus = start_child("/usr/bin/dbus-daemon",
                          {"--config-file=" + (home / "bus.conf").string(), "--nofork",
                           "--print-address=1"},
                          env, true);
  // --print-address=1 writes the bus address to standard output, which is read below as one line.
  close(bus.in);
  bus_pid_ = bus.pid;
  try {
    // If no address arrives within 10 seconds, the bus is killed before rethrowing.
    bus_address_ = read_line_with_timeout(bus.out, std::chrono::seconds(10));
  } catch (...) {
    kill_and_reap(bus_pid_);
    throw;
  }
  close(bus.out);
  close(bus.err);

  // Only the keyring daemon's environment gets the private bus and the temporary home and XDG
  // folders.
  env["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  env["HOME"] = home.string();
  env["XDG_DATA_HOME"] = (home / ".local" / "share").string();
  env["XDG_RUNTIME_DIR"] = (home / "run").string();
  Child kr = start_child("/usr/bin/gnome-keyring-daemon",
                         {"--foreground", "--unlock", "--components=secrets"}, env, true);
  keyring_pid_ = kr.pid;
  // The login keyring's password comes on standard input; closing it ends the password.
  (void)!write(kr.in, LOGIN_PASSWORD.data(), LOGIN_PASSWORD.size());
  close(kr.in);
  close(kr.out);
  close(kr.err);

  // The old value is kept so the destructor, or the failure path below, can restore it.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_address_ = old;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);

  // Wait until the daemon owns its name and the login collection accepts items.
  EnvOverrides probe_env{{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
  // A loaded machine can take many seconds to start the daemon; give it time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
  // Each try stores a probe item with secret-tool, passing "x" as the secret on standard input.
  // Exit 0 means the daemon owns its name and the login collection accepts items; the probe is
  // then cleared. Each try may take 5 seconds, with 50 ms between tries.
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = run_process("/usr/bin/secret-tool",
                         {"store", "--label=probe", "norv-test-probe", "1"}, probe_env,
                         std::chrono::seconds(5), "x");
    if (r.exit_code == 0) {
      run_process("/usr/bin/secret-tool", {"clear", "norv-test-probe", "1"}, probe_env,
                  std::chrono::seconds(5));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A constructor that throws runs no destructor: stop the daemons here.
  kill_and_reap(keyring_pid_);
  kill_and_reap(bus_pid_);
  // Puts back the bus variable, or removes it if there was none.
  if (saved_address_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  throw std::runtime_error("gnome-keyring-daemon did not come up on the private bus");
}

// A pid of -1 is skipped, so after stop_keyring only the bus is ended here.
PrivateKeyring::~PrivateKeyring() {
  kill_and_reap(keyring_pid_);
  kill_and_reap(bus_pid_);
  if (saved_address_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_->c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// The bus keeps running, so later Secret Service calls still reach a bus, but nothing there owns
// the Secret Service name.
void PrivateKeyring::stop_keyring() { kill_and_reap(keyring_pid_); }

namespace {

// The Secret Service bus name, its service object, and the object path of the login collection.
constexpr const char* SECRETS = "org.freedesktop.secrets";
constexpr const char* SECRETS_PATH = "/org/freedesktop/secrets";
constexpr const char* LOGIN_COLLECTION = "/org/freedesktop/secrets/collection/login";

/// A connection of its own to the private bus, apart from the one libsecret keeps for this
/// process, so that what the test does to the keyring comes from outside the code under test.
struct Bus {
  // Authenticates as a client and registers with the bus as a message bus connection. On failure,
  // fail throws before the object is complete.
  explicit Bus(const std::string& address) {
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) fail("connecting to the private bus", error);
  }
  ~Bus() { g_object_unref(connection); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  /// One call; throws with the service's error.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args,
                 const GVariantType* reply) const {
    GError* error = nullptr;
    GVariant* out = g_dbus_connection_call_sync(connection, SECRETS, path, interface, method,
                                                args, reply, G_DBUS_CALL_FLAGS_NONE, 10000,
                                                nullptr, &error);
    if (!out) fail(method, error);
    return out;
  }

  // Frees error after copying its message; a null error yields "failed".
  [[noreturn]] static void fail(const std::string& what, GError* error) {
    std::string message = what + ": " + (error ? error->message : "failed");
    if (error) g_error_free(error);
    throw std::runtime_error(message);
  }

  GDBusConnection* connection = nullptr;
};

}  // namespace

// Success is judged by reading Locked afterwards, not from the reply of paths and prompt, which is
// dropped.
void PrivateKeyring::lock_login() const {
  Bus bus(bus_address_);
  // The trailing nullptr ends the array that the ^ao format reads.
  const char* paths[] = {LOGIN_COLLECTION, nullptr};
  g_variant_unref(bus.call(SECRETS_PATH, "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)")));
  if (!login_locked()) throw std::runtime_error("the login collection did not lock");
}

// Opens a plain session to get a session path, then builds a Secret (session, empty parameters,
// the password bytes, content type) for the unlock call. Success is checked by reading Locked
// again.
void PrivateKeyring::unlock_login() const {
  Bus bus(bus_address_);
  // A plain session: the password travels unencrypted on this private bus.
  GVariant* opened = bus.call(SECRETS_PATH, "org.freedesktop.Secret.Service", "OpenSession",
                              g_variant_new("(sv)", "plain", g_variant_new_string("")),
                              G_VARIANT_TYPE("(vo)"));
  GVariant* output = nullptr;
  const char* session = nullptr;
  // &o borrows the session path from opened, so opened is unref'd only after the call that uses
  // it.
  g_variant_get(opened, "(v&o)", &output, &session);
  // The secret is a floating reference, taken over by the g_variant_new of the call below.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, LOGIN_PASSWORD.data(),
                                LOGIN_PASSWORD.size(), 1),
      "text/plain");
  // gnome-keyring's own call for unlocking without a prompt, as its login module does.
  g_variant_unref(bus.call(SECRETS_PATH, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                           "UnlockWithMasterPassword",
                           g_variant_new("(o@(oayays))", LOGIN_COLLECTION, secret), nullptr));
  g_variant_unref(output);
  g_variant_unref(opened);
  if (login_locked()) throw std::runtime_error("the login collection did not unlock");
}

// Properties.Get wraps the value in (v); it is unwrapped twice to reach the boolean.
bool PrivateKeyring::login_locked() const {
  Bus bus(bus_address_);
  GVariant* reply = bus.call(LOGIN_COLLECTION, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                             G_VARIANT_TYPE("(v)"));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool locked = g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return locked;
}

// Goes through the program's own keyring::get, not through the test's bus connection.
std::optional<std::string> PrivateKeyring::lookup(const std::string& account) const {
  return keyring::get(account);
}

// Goes through the program's own keyring::set.
void PrivateKeyring::store(const std::string& account, const std::string& value) const {
  keyring::set(account, value);
}

// One loop polls stdout, stderr and stdin together. A child blocked on a full output pipe
// therefore cannot stall the input being written, nor the reverse.
RunResult run_process(const fs::path& program, const std::vector<std::string>& args,
                      const EnvOverrides& overrides, std::chrono::milliseconds timeout,
                      const std::string& input) {
  Child c = start_child(program, args, child_environment(overrides));
  RunResult r;
  size_t written = 0;
  // With no input, stdin is closed at once, so a child that reads it sees end of file.
  if (input.empty()) {
    close(c.in);
    c.in = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // start_child made the child lead its own process group, so the first kill ends its
    // descendants too. The second kill still reaches the child if it has not yet made that group.
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(-c.pid, SIGKILL);
      kill(c.pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) fds[out_i = n++] = {c.out, POLLIN, 0};
    if (err_open) fds[err_i = n++] = {c.err, POLLIN, 0};
    if (c.in >= 0) fds[in_i = n++] = {c.in, POLLOUT, 0};
    // Waits at most one second at a time so the deadline is checked again. EINTR is retried; any
    // other poll error ends the loop.
    if (poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000))) < 0 && errno != EINTR)
      break;
    char buf[65536];
    // POLLHUP and POLLERR also trigger a read, so end of file is noticed. A read of 0, or an error
    // other than EINTR, marks the stream closed.
    auto drain = [&](int idx, int fd, std::string& to, bool& open) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) to.append(buf, got);
      else if (got == 0 || errno != EINTR) open = false;
    };
    drain(out_i, c.out, r.out, out_open);
    drain(err_i, c.err, r.err, err_open);
    // Writes may be partial; written is the offset into input. Stdin closes once everything is
    // written or a write fails, for example when the child has closed its end.
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(c.in, input.data() + written, input.size() - written);
      if (w > 0) written += w;
      if (w < 0 || written == input.size()) {
        close(c.in);
        c.in = -1;
      }
    }
  }
  if (c.in >= 0) close(c.in);
  close(c.out);
  close(c.err);
  int status = 0;
  // Reaps the child even after a timeout kill; a child ended by a signal reports -1.
  waitpid(c.pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

EnvOverrides plain_user_environment(const fs::path& home) {
  return {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"NORV_SERVER_URL", std::nullopt},
      {"NORV_AUTHORIZE_URL", std::nullopt},
      {"NORV_TOKEN_URL", std::nullopt},
      {"NORV_CLIENT_ID", std::nullopt},
      {"NORV_SYNC_DIR", std::nullopt},
      {"COMPUTERNAME", std::nullopt},
      {"HOSTNAME", std::nullopt},
  };
}

// Home and the owner-only runtime folder sit below one TempDir.
UserEnv::UserEnv() {
  home_ = dir_.path() / "home";
  fs::create_directories(home_);
  fs::create_directories(dir_.path() / "run");
  fs::permissions(dir_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  env = plain_user_environment(home_);
  // Removed, since data_dir() lies below home_ and not below the machine's XDG_DATA_HOME.
  env["XDG_DATA_HOME"] = std::nullopt;
  env["XDG_RUNTIME_DIR"] = (dir_.path() / "run").string();
}

// env is passed as overrides, so every variable it does not name comes from this process.
RunResult UserEnv::run(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                       const std::string& input) const {
  return run_process(NORV_DRIVE_BIN, args, env, timeout, input);
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncates any existing file and writes it in binary mode.
void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path.string());
  f << content;
}

}  // namespace norv::testing
