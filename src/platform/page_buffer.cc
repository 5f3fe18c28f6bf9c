#include "platform/page_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace norv {

PageBuffer::~PageBuffer() { std::free(data_); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

namespace {

/// The size of a huge page of the processor's page tables.
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void PageBuffer::reserve(size_t n) {
  if (n <= capacity_) return;
  void* p = nullptr;
  // A buffer of megabytes is filled page by page as it is first written: in huge pages that
  // is a handful of faults instead of a thousand, and fewer misses of the address cache for
  // whatever reads it. Only whole huge pages are asked for, so that a buffer of 4 MiB and a
  // few bytes holds no more memory than its size. Advisory.
  const size_t huge = n / kHugePage * kHugePage;
  if (posix_memalign(&p, huge ? kHugePage : ALIGNMENT, n) != 0) throw std::bad_alloc();
  if (huge) madvise(p, huge, MADV_HUGEPAGE);
  if (size_) std::memcpy(p, data_, size_);
  std::free(data_);
  data_ = static_cast<char*>(p);
  capacity_ = n;
}

void PageBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity_ - size_) reserve(std::max(size_ + bytes.size(), 2 * capacity_));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void PageBuffer::resize(size_t n) {
  reserve(n);
  size_ = n;
}

}  // namespace norv
