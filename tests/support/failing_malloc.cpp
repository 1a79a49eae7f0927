// Loaded with LD_PRELOAD into a program under test: once the file named by
// ZARVELIN_FAIL_WHEN exists, every allocation fails, as when memory has run
// out for good. The test creates the file at the moment it chooses.
// Without the variable nothing fails.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

bool failing = false;

bool fails() {
  // getenv and access allocate nothing.
  static const char* const trigger = std::getenv("ZARVELIN_FAIL_WHEN");
  if (!failing && trigger != nullptr && access(trigger, F_OK) == 0) failing = true;
  if (failing) errno = ENOMEM;
  return failing;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  return fails() ? nullptr : __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  return fails() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) {
  return fails() ? nullptr : __libc_realloc(block, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return fails() ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) {
  void* const got = memalign(alignment, size);
  if (got == nullptr) return ENOMEM;
  *block = got;
  return 0;
}
}
