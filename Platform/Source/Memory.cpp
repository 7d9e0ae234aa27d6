/*
 * Measures the process's memory use as mapped module code plus live malloc bytes, and maps zeroed
 * pages straight from the kernel, which that figure leaves out.
 */
#include "olmplatform/Memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

namespace olmplatform {

namespace {

// Sum of the file-backed executable mappings: the code of every loaded module.
uint64_t ModuleBytes() {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return 0;
  uint64_t total = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long begin = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {};
    char device[32] = {};
    // Anonymous mappings have inode 0; in perms such as r-xp, index 2 is the execute flag.
    if (std::sscanf(line, "%llx-%llx %7s %llx %31s %llu", &begin, &end, perms, &offset, device, &inode) == 6 &&
        inode != 0 && perms[2] == 'x') {
      total += end - begin;
    }
  }
  std::fclose(maps);
  return total;
}

}  // namespace

uint64_t GetMemoryUsage() {
  const struct mallinfo2 heap = mallinfo2();
  return ModuleBytes() + heap.uordblks + heap.hblkhd;
}

void* AllocatePages(size_t bytes) {
  // mmap refuses length 0, so an empty request still maps a page.
  void* pages = ::mmap(nullptr, bytes > 0 ? bytes : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return pages == MAP_FAILED ? nullptr : pages;
}

// Pass the size given to AllocatePages: a larger one can unmap neighbouring memory.
void FreePages(void* pages, size_t bytes) {
  if (pages != nullptr) ::munmap(pages, bytes > 0 ? bytes : 1);
}

}  // namespace olmplatform
