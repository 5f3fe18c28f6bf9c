#include "core/status.h"

namespace norv::status {

void SharedStatus::update(const std::function<void(Status&)>& f) {
  std::lock_guard lock(mutex_);
  if (damaged_) return;
  try {
    f(value_);
  } catch (...) {
    damaged_ = true;
    throw;
  }
}

bool SharedStatus::damaged() const {
  std::lock_guard lock(mutex_);
  return damaged_;
}

void SharedStatus::mark_syncing() {
  update([](Status& s) { s.phase = SyncPhase::Syncing; });
}

void SharedStatus::record_success() {
  update([](Status& s) {
    s.phase = SyncPhase::Synced;
    s.last_ok = std::chrono::steady_clock::now();
    s.last_error.reset();
  });
}

void SharedStatus::record_failure(const std::string& error_text) {
  // The cut happens outside the lock so the lock is held for the assignments only.
  std::string line = first_line_cut(error_text, STATUS_ERROR_MAX_CHARS);
  update([&](Status& s) {
    s.phase = SyncPhase::Failed;
    s.last_error = std::move(line);
  });
}

Status SharedStatus::snapshot() const {
  std::lock_guard lock(mutex_);
  if (damaged_) return Status{};
  try {
    return value_;
  } catch (...) {
    damaged_ = true;
    throw;
  }
}

SharedStatus& shared() {
  static SharedStatus* instance = new SharedStatus;
  return *instance;
}

SharedStatus& STATUS = shared();

void mark_syncing() { shared().mark_syncing(); }
void record_success() { shared().record_success(); }
void record_failure(const std::string& error_text) { shared().record_failure(error_text); }
Snapshot snapshot() { return shared().snapshot(); }

std::string first_line_cut(const std::string& text, size_t max_chars) {
  size_t end = text.find('\n');
  if (end == std::string::npos) {
    end = text.size();
  } else if (end > 0 && text[end - 1] == '\r') {
    --end;
  }
  // Count lead bytes: the cut lands on the start of the first code point past the limit, so
  // no character is split.
  size_t chars = 0;
  for (size_t i = 0; i < end; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text.substr(0, end);
}

}  // namespace norv::status
