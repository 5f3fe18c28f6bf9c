#pragma once
/// The moves behind the renames of disk.h, which disk.cc's commits use too. Internal to
/// platform/disk: callers use disk.h.
#include <string>

#include "platform/disk.h"

namespace norv::disk::moves {

/// What `place_at` did: `err` as `move_noreplace_at` tells it, and the name of `aside` under
/// which an entry that took the old name meanwhile stands now, if one did.
struct Placed {
  int err = 0;
  std::string spare;
};

/// Moves whatever stands at `from` to `to` in `dir` without ever replacing an entry at `to`:
/// 0 when it moved, EEXIST when `to` is taken, else the error (nothing moved). `unflagged` is
/// set when the file system has no flagged renames.
///
/// Then `to` is made first, as an empty file of the program's own (an exclusive create
/// refuses a taken name as the flag does), and the entry at `from` is renamed onto it in one
/// plain rename: `from` is only ever renamed, never unlinked, so a save that lands there a
/// moment before moves along with it. A crash in that moment leaves the empty file.
int move_noreplace_at(int dir, const char* from, const char* to, bool* unflagged);

/// Renames `from` to the first free name of `aside`: 0 with that name in `taken`, else the
/// error with the name last tried in `taken`.
int rename_aside_at(int dir, const char* from, const AsideNames& aside, std::string& taken,
                    bool* unflagged = nullptr);

/// Renames `from` to `to` in `dir` without ever replacing an entry at `to`, for an entry
/// that stands under a name of the program's making (a temporary name, or an aside name it
/// moved it to) and has to take a name the user may save under at any moment.
///
/// Without flagged renames, a hard link takes `to` as atomically as the flag would, refusing
/// a taken name. The old name then goes only while it still holds the linked file: a
/// temporary name is the program's own (nothing else is ever put under one), so it is
/// removed; any other is first renamed to a free name of `aside`, and the entry found there
/// removed only when it is the file that now stands at `to`, otherwise kept under that name.
/// An error after the link leaves the file under both names.
Placed place_at(int dir, const std::string& from, const std::string& to, const AsideNames* aside,
                bool* unflagged = nullptr);

}  // namespace norv::disk::moves
