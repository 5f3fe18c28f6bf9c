#pragma once
/// Bytes in memory that begins on a page boundary, so that a file written past the page cache
/// (`disk::AtomicFile::write_past_page_cache`) can take them from where they lie. A buffer of
/// megabytes is backed by huge pages where the system allows.
#include <cstddef>
#include <string_view>

namespace norv {

class PageBuffer {
 public:
  /// Every buffer begins on a multiple of this.
  static constexpr size_t ALIGNMENT = 4096;

  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  /// Room for `n` bytes in all; the content is kept. Throws std::bad_alloc.
  void reserve(size_t n);
  /// Appends, growing the storage to twice its size when it is full.
  void append(std::string_view bytes);
  /// The size becomes `n`; bytes beyond the old size are unspecified.
  void resize(size_t n);
  /// Empty again; the storage is kept for the next content.
  void clear() { size_ = 0; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace norv
