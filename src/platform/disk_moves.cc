// Renames and the acting on a user's file: the moves that keep their promises with and
// without flagged renames.
#include "platform/disk_moves.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "platform/disk.h"
#include "platform/process.h"

namespace norv::disk {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string_view operation, const fs::path& file, int err = errno) {
  throw os_error(operation, file, err);
}

std::string rename_message(const fs::path& from, const fs::path& to, int err) {
  return "rename " + lossy_utf8(from.native()) + " to " + lossy_utf8(to.native()) + ": " +
         Error::os(err).message();
}

[[noreturn]] void fail_rename(const fs::path& from, const fs::path& to, int err = errno) {
  throw Error(rename_message(from, to, err));
}

/// renameat2 failed this way where the file system has no flagged renames.
bool no_flags(int err) { return err == EINVAL || err == ENOSYS; }

/// renameat2 with RENAME_EXCHANGE failed this way where the file system cannot swap names.
bool no_exchange(int err) { return no_flags(err) || err == ENOTSUP; }

bool same_file(const Status& a, const Status& b) { return a.id.dev == b.id.dev && a.id.ino == b.id.ino; }

}  // namespace

namespace moves {

int move_noreplace_at(int dir, const char* from, const char* to, bool* unflagged) {
  Calls& c = calls();
  if (c.renameat(dir, from, dir, to, Rename::NoReplace) == 0) return 0;
  if (errno == EEXIST || !no_flags(errno)) return errno;
  if (unflagged) *unflagged = true;
  // The new name first, exclusively: from then on it is the program's own to replace.
  const int fd = c.openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  Status made;
  const bool known = c.fstat(fd, made) == 0;
  c.close(fd);
  process::stop_point(std::string("unflagged-rename ") + from);
  if (c.renameat(dir, from, dir, to, Rename::Replace) == 0) return 0;
  const int err = errno;
  // Nothing moved: the empty file goes again while it is the one made.
  Status there;
  if (known && c.fstatat(dir, to, false, there) == 0 && there.id == made.id) c.unlinkat(dir, to);
  return err;
}

int rename_aside_at(int dir, const char* from, const AsideNames& aside, std::string& taken,
                    bool* unflagged) {
  for (unsigned n = 1; n <= ASIDE_TRIES; ++n) {
    taken = aside(n);
    const int err = move_noreplace_at(dir, from, taken.c_str(), unflagged);
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

Placed place_at(int dir, const std::string& from, const std::string& to, const AsideNames* aside,
                bool* unflagged) {
  Calls& c = calls();
  if (c.renameat(dir, from.c_str(), dir, to.c_str(), Rename::NoReplace) == 0) return {};
  if (errno == EEXIST || !no_flags(errno)) return {errno};
  if (unflagged) *unflagged = true;
  // A link refuses a taken name as the flag does; the old name is dealt with after it.
  if (c.linkat(dir, from.c_str(), dir, to.c_str()) != 0) return {errno};
  process::stop_point("unflagged-rename " + from);
  if (is_temp_name(from)) return {c.unlinkat(dir, from.c_str()) == 0 ? 0 : errno};
  if (!aside) return {EXDEV};
  // Whatever stands at the old name now moves off it before anything is removed.
  std::string spare;
  const int err = rename_aside_at(dir, from.c_str(), *aside, spare);
  if (err == ENOENT) return {};
  // The file stands under both names; a taken name would tell the caller it never moved.
  if (err != 0) return {err == EEXIST ? EBUSY : err};
  Status off, at;
  if (c.fstatat(dir, spare.c_str(), false, off) == 0 && c.fstatat(dir, to.c_str(), false, at) == 0 &&
      same_file(off, at)) {
    // A second link of the file that stands at `to` now.
    return {c.unlinkat(dir, spare.c_str()) == 0 ? 0 : errno};
  }
  return {0, std::move(spare)};
}

}  // namespace moves

using moves::move_noreplace_at;
using moves::place_at;
using moves::Placed;
using moves::rename_aside_at;

// ---- Names

Renamed rename_noreplace(const Folder& dir, const std::string& from, const std::string& to,
                         const AsideNames& aside) {
  Placed placed = place_at(dir.fd(), from, to, &aside);
  if (placed.err == EEXIST) return {false};
  if (placed.err != 0) fail_rename(dir.path() / from, dir.path() / to, placed.err);
  return {true, std::move(placed.spare)};
}

bool exchange(const Folder& dir_a, const std::string& a, const Folder& dir_b, const std::string& b) {
  if (calls().renameat(dir_a.fd(), a.c_str(), dir_b.fd(), b.c_str(), Rename::Exchange) == 0)
    return true;
  if (no_exchange(errno)) return false;
  fail_rename(dir_a.path() / a, dir_b.path() / b);
}

// ---- Acting on a user's file

std::string rename_aside(const Folder& dir, const std::string& from, const AsideNames& aside) {
  std::string taken;
  const int err = rename_aside_at(dir.fd(), from.c_str(), aside, taken);
  if (err != 0) fail_rename(dir.path() / from, dir.path() / taken, err);
  return taken;
}

RemoveResult remove_if_unchanged(const Folder& dir, const std::string& name, const FileId& seen,
                                 const AsideNames& aside) {
  const std::optional<Status> there = status_nofollow(dir, name);
  if (!there) return {Removal::Gone};
  if (there->id != seen) return {Removal::Kept};
  process::stop_point("remove-seen");
  std::string moved_to;
  const int err = rename_aside_at(dir.fd(), name.c_str(), aside, moved_to);
  if (err == ENOENT) return {Removal::Gone};
  if (err != 0) fail_rename(dir.path() / name, dir.path() / moved_to, err);
  process::stop_point("remove-aside");
  RemoveResult out{Removal::Removed};
  const std::optional<Status> moved = status_nofollow(dir, moved_to);
  if (moved && moved->id == seen) {
    remove_file(dir, moved_to);
  } else if (Renamed back = rename_noreplace(dir, moved_to, name, aside); !back.moved) {
    // Saved since it was seen: back under its name, unless a newer file took the name.
    out = {Removal::KeptAside, moved_to};
  } else {
    out = {back.spare.empty() ? Removal::Kept : Removal::KeptAside, back.spare};
  }
  // Without the flush, a power cut could bring the file back under its aside name.
  sync_folder(dir);
  return out;
}

// ---- Putting a new file in place over a user's file

Displacement AtomicFile::commit_displacing(const std::optional<FileId>& replaceable,
                                           const AsideNames& aside) {
  flush_and_close();
  Calls& c = calls();
  const int dir = dir_.fd();
  Displacement out;
  std::string ours = temp_name_;  // where the new file stands
  std::vector<std::string> moved;  // entries moved off the name where no exchange exists
  auto refuse = [&](const std::string& from, const std::string& to, int err) {
    out.placed = false;
    out.refusal = rename_message(dir_.path() / from, dir_.path() / to, err);
  };
  try {
    bool can_exchange = true;
    // Each round places the file, or finds the name taken and swaps or moves away what is
    // there; only a name that changes hands between two calls of a round makes another.
    for (int round = 0; out.placed; ++round) {
      if (round == 64) fail("rename", target_, EBUSY);
      bool unflagged = false;
      Placed placed = place_at(dir, ours, name_, &aside, &unflagged);
      if (placed.err == 0) {
        ours = name_;
        if (!placed.spare.empty()) moved.push_back(std::move(placed.spare));
        break;
      }
      if (placed.err != EEXIST) fail("rename", target_, placed.err);
      // A file system without flagged renames cannot exchange names either.
      if (unflagged) can_exchange = false;
      if (can_exchange) {
        if (ours == temp_name_) {
          std::string at;
          const int e = rename_aside_at(dir, temp_name_.c_str(), aside, at);
          if (e != 0) {
            refuse(temp_name_, at, e);
            break;
          }
          ours = std::move(at);
          process::stop_point("commit-aside");
        }
        if (c.renameat(dir, ours.c_str(), dir, name_.c_str(), Rename::Exchange) == 0) {
          out.aside.push_back(std::exchange(ours, name_));
          process::stop_point("commit-exchanged");
          break;
        }
        if (errno == ENOENT) continue;  // the name went free meanwhile
        if (!no_exchange(errno)) fail("rename", target_);
        can_exchange = false;
        // The first aside name is for what stands there.
        if (move_noreplace_at(dir, ours.c_str(), temp_name_.c_str(), nullptr) == 0) ours = temp_name_;
      }
      // No exchange on this file system: what stands there goes to an aside name, then the
      // name is taken.
      std::string at;
      const int e = rename_aside_at(dir, name_.c_str(), aside, at);
      if (e == 0) {
        moved.push_back(std::move(at));
      } else if (e != ENOENT) {
        refuse(name_, at, e);
      }
    }
  } catch (const Error&) {
    give_back(ours, moved, aside);
    throw;
  }
  if (!out.placed) {
    for (std::string& name : give_back(ours, moved, aside)) out.aside.push_back(std::move(name));
    // The new file goes with this object; removing it now keeps the folder clean at once.
    c.unlinkat(dir, temp_name_.c_str());
    temp_name_.clear();
    return out;
  }
  committed_ = true;
  out.aside.insert(out.aside.end(), moved.begin(), moved.end());
  // The version the caller decided to replace goes; every other entry is the caller's.
  std::erase_if(out.aside, [&](const std::string& name) {
    try {
      const std::optional<Status> st = status_nofollow(dir_, name);
      if (!st || !replaceable || st->id != *replaceable) return false;
      remove_file(dir_, name);
      return true;
    } catch (const Error&) {
      return false;  // it stays, under a name the user sees
    }
  });
  return out;
}

std::vector<std::string> AtomicFile::give_back(const std::string& ours,
                                               const std::vector<std::string>& moved,
                                               const AsideNames& aside) {
  // The new file returns to its temporary name, which the destructor removes.
  if (ours != temp_name_ && ours != name_)
    move_noreplace_at(dir_.fd(), ours.c_str(), temp_name_.c_str(), nullptr);
  std::vector<std::string> still;
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    Placed back = place_at(dir_.fd(), *it, name_, &aside);
    if (back.err != 0) {
      still.push_back(*it);
    } else if (!back.spare.empty()) {
      still.push_back(std::move(back.spare));
    }
  }
  return still;
}

}  // namespace norv::disk
