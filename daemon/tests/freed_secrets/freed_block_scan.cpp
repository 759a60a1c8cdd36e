/*
 * Puts malloc and free behind the global operator new and delete, with a search of each block on
 * its way out. The new forms end in allocate() or allocate_aligned(), the delete forms in
 * release(), which calls search() before free(). watch_freed_blocks() stores the text and zeroes
 * the counts before it raises the watching flag; stop_watching() lowers the flag and reads the
 * counts. That order matters, since other threads may be freeing blocks meanwhile.
 */
#include "freed_block_scan.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tindrell::testing {
namespace {

constexpr std::size_t NEEDLE_MAX = 128;
char needle_text[NEEDLE_MAX];
std::atomic<std::size_t> needle_size{0};
std::atomic<bool> watching{false};
std::atomic<std::size_t> searched{0};
std::atomic<std::size_t> holding{0};
// One flag per thread, and nothing sets it back: once ignored, a thread stays so until it ends.
thread_local bool ignored = false;

// Runs inside operator delete: no allocation, no locks. The usable size is
// the block's requested size under AddressSanitizer, so nothing outside the
// block is read.
void search(void *block) {
  // The acquire load pairs with the release store in watch_freed_blocks(), so a thread that sees
  // true also sees the needle and its size. That is why the size can be read relaxed below.
  if (!block || ignored || !watching.load(std::memory_order_acquire)) return;
  std::size_t size = ::malloc_usable_size(block);
  searched.fetch_add(1, std::memory_order_relaxed);
  std::size_t n = needle_size.load(std::memory_order_relaxed);
  // Counts blocks, not matches: a block with the needle in it twice adds one. An empty needle adds
  // none.
  if (n > 0 && size >= n && ::memmem(block, size, needle_text, n)) holding.fetch_add(1, std::memory_order_relaxed);
}

void *allocate(std::size_t size) {
  // malloc(0) may return null, which would be taken for a failure, so at least one byte is asked
  // for.
  void *block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  return block;
}

void *allocate_aligned(std::size_t size, std::align_val_t align) {
  auto a = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment for aligned_alloc: 100 bytes at 64 become 163 / 64 *
  // 64 = 128, and 0 bytes become 64.
  std::size_t rounded = ((size ? size : 1) + a - 1) / a * a;
  void *block = std::aligned_alloc(a, rounded);
  if (!block) throw std::bad_alloc();
  return block;
}

void release(void *block) noexcept {
  search(block);
  std::free(block);
}

} // namespace

void watch_freed_blocks(std::string_view needle) {
  std::size_t n = std::min(needle.size(), NEEDLE_MAX);
  std::memcpy(needle_text, needle.data(), n);
  needle_size.store(n, std::memory_order_relaxed);
  searched.store(0);
  holding.store(0);
  watching.store(true, std::memory_order_release);
}

FreedBlockCount stop_watching() {
  watching.store(false, std::memory_order_release);
  return {searched.load(), holding.load()};
}

void ignore_this_thread() { ignored = true; }

} // namespace tindrell::testing

using tindrell::testing::allocate;
using tindrell::testing::allocate_aligned;
using tindrell::testing::release;

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
// allocate() throws on failure, and an exception leaving a noexcept function would end the
// program, so it becomes null here.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new(std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void *operator new[](std::size_t size, std::align_val_t align) { return allocate_aligned(size, align); }
void *operator new(std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}

// The size and alignment arguments of the forms below go unused: free() needs neither, also for
// blocks from aligned_alloc.
void operator delete(void *block) noexcept { release(block); }
void operator delete[](void *block) noexcept { release(block); }
void operator delete(void *block, std::size_t) noexcept { release(block); }
void operator delete[](void *block, std::size_t) noexcept { release(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { release(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { release(block); }
void operator delete(void *block, std::align_val_t) noexcept { release(block); }
void operator delete[](void *block, std::align_val_t) noexcept { release(block); }
void operator delete(void *block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void *block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void *block, std::align_val_t, const std::nothrow_t &) noexcept { release(block); }
void operator delete[](void *block, std::align_val_t, const std::nothrow_t &) noexcept { release(block); }
