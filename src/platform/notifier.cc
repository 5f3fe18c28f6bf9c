#include "platform/notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace norv::notify {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// How long an unpaired "moved from" waits for its "moved to" half before it counts as a move
// out of the tree. The kernel queues both halves together, so this is rarely reached.
constexpr int kMovePairMillis = 20;

bool within(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

struct Notifier::Impl {
  Handler handler;
  EndHandler on_end;
  int fd = -1;
  int stop_fd = -1;
  std::thread reader;

  std::mutex mu;  // guards folders: the reader and watch_recursive both change it
  std::map<int, fs::path> folders;

  struct PendingMove {
    uint32_t cookie = 0;
    uint32_t mask = 0;
    fs::path from;
  };
  std::optional<PendingMove> pending;  // reader thread only

  void emit(uint32_t kind, std::vector<fs::path> paths) {
    handler(Event{kind, std::move(paths)});
  }

  /// Adds watches for `top` and every folder below it. Subfolders are watched before they are
  /// listed, so an entry appears either in the listing or as an event. With `report_contents`
  /// every entry found is reported as created (the folder is new to the tree).
  void add_tree(const fs::path& top, bool is_root, bool report_contents) {
    std::vector<fs::path> todo{top};
    while (!todo.empty()) {
      fs::path folder = std::move(todo.back());
      todo.pop_back();
      const bool root_now = is_root && folder == top;
      uint32_t mask = kWatchMask | IN_ONLYDIR | (root_now ? 0 : IN_DONT_FOLLOW);
      int wd = inotify_add_watch(fd, folder.c_str(), mask);
      if (wd < 0) {
        int err = errno;
        if (root_now) throw Error::os(err);
        // A folder that vanished meanwhile needs no watch; anything else is told once.
        if (err != ENOENT && err != ENOTDIR)
          handler(Failure{folder, Error::os(err).message()});
        continue;
      }
      {
        std::lock_guard lock(mu);
        folders[wd] = folder;
      }
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        auto st = it->symlink_status(sec);
        bool is_dir = !sec && fs::is_directory(st);
        if (report_contents) emit(is_dir ? (IN_CREATE | IN_ISDIR) : IN_CREATE, {it->path()});
        if (is_dir) todo.push_back(it->path());
      }
    }
  }

  /// Forgets (and stops) the watches of `folder` and everything below it.
  void drop_tree(const fs::path& folder) {
    std::lock_guard lock(mu);
    const std::string f = folder.native();
    for (auto it = folders.begin(); it != folders.end();) {
      if (it->second.native() == f || within(it->second.native(), f)) {
        inotify_rm_watch(fd, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  /// A folder moved inside the tree keeps its watches; only their paths change.
  void rename_tree(const fs::path& from, const fs::path& to) {
    std::lock_guard lock(mu);
    const std::string f = from.native();
    for (auto& [wd, path] : folders) {
      if (path.native() == f) path = to;
      else if (within(path.native(), f)) path = to.native() + path.native().substr(f.size());
    }
  }

  std::optional<fs::path> folder_of(int wd) {
    std::lock_guard lock(mu);
    auto it = folders.find(wd);
    if (it == folders.end()) return std::nullopt;
    return it->second;
  }

  void flush_pending() {
    if (!pending) return;
    PendingMove p = std::move(*pending);
    pending.reset();
    emit(p.mask, {p.from});
    if (p.mask & IN_ISDIR) drop_tree(p.from);  // moved out of the tree
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      flush_pending();
      emit(ev.mask, {});
      return;
    }
    if (ev.mask & IN_IGNORED) {
      std::lock_guard lock(mu);
      folders.erase(ev.wd);
      return;
    }
    // An earlier move out of the tree is settled first, so its folders' watches are gone
    // before anything below them is looked up.
    const bool completes_move = (ev.mask & IN_MOVED_TO) && pending && pending->cookie == ev.cookie;
    if (!completes_move) flush_pending();
    auto folder = folder_of(ev.wd);
    if (!folder) return;
    fs::path path = ev.len && ev.name[0] ? *folder / ev.name : *folder;
    const bool is_dir = ev.mask & IN_ISDIR;

    if (ev.mask & IN_MOVED_FROM) {
      pending = PendingMove{ev.cookie, ev.mask, path};
      return;
    }
    if (completes_move) {
      PendingMove p = std::move(*pending);
      pending.reset();
      emit(p.mask | ev.mask, {p.from, path});
      if (is_dir) rename_tree(p.from, path);
      return;
    }
    emit(ev.mask, {path});
    if (is_dir && (ev.mask & (IN_CREATE | IN_MOVED_TO))) add_tree(path, false, true);
  }

  void read_loop() {
    // inotify records are aligned for inotify_event; a large buffer keeps reads few.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = poll(fds, 2, pending ? kMovePairMillis : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        handler(Failure{std::nullopt, Error::os(errno).message()});
        break;
      }
      if (fds[1].revents) break;
      if (n == 0) {
        flush_pending();
        continue;
      }
      ssize_t got = read(fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        handler(Failure{std::nullopt, Error::os(errno).message()});
        break;
      }
      for (ssize_t off = 0; off < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle(*ev);
        off += sizeof(inotify_event) + ev->len;
      }
    }
    if (on_end) on_end();
  }
};

Notifier::Notifier(Handler handler, EndHandler on_end) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->on_end = std::move(on_end);
  impl_->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl_->fd < 0) throw Error::os(errno);
  impl_->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->stop_fd < 0) {
    int err = errno;
    close(impl_->fd);
    throw Error::os(err);
  }
  try {
    impl_->reader = std::thread([impl = impl_.get()] { impl->read_loop(); });
  } catch (const std::system_error& e) {
    close(impl_->fd);
    close(impl_->stop_fd);
    throw Error(e.what());
  }
}

Notifier::~Notifier() {
  uint64_t one = 1;
  (void)!write(impl_->stop_fd, &one, sizeof one);
  impl_->reader.join();
  close(impl_->fd);
  close(impl_->stop_fd);
}

void Notifier::watch_recursive(const fs::path& folder) {
  fs::path abs = folder;
  if (folder.is_relative()) {
    std::error_code ec;
    abs = fs::absolute(folder, ec);
    if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  impl_->add_tree(abs, true, false);
}

}  // namespace norv::notify
