// Image and heap buffers, and the access tables KrnMemAccessExt (id 29) and VirtualAllocAccess
// (id 35). Buffers are whole private mappings, so that changing their access never touches
// neighbouring memory; the sizes of the buffers handed out are kept for unmapping.
#include "paldrvum/PalMemory.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "paldrvum/MvLog.h"
#include "paldrvum/PalAbi.h"
#include "paldrvum/PalItfList.h"
#include "platform/ErrnoMap.h"
#include "platform/OsUserSysCall.h"

// Maps, protects and unmaps page ranges for the kernel image. The buffer functions share
// AllocateRwx and FreeRwx, which keep the sizes in g_buffers under g_bufLock, so a buffer is freed
// by its pointer alone. The interface functions work on raw address ranges outside that table and
// get the length from their caller. Protection arrives in two encodings, Windows page constants
// for OsPagesSetAR and a small index for VirtualAlloc, and each has its own translation to POSIX
// bits.
const char* g_PalSmapsPath = "/proc/self/smaps";

namespace {

// Sizes of the buffers handed out, for unmapping.
std::mutex g_bufLock;
std::map<void*, uint64_t> g_buffers;

void* AllocateRwx(uint64_t size) {
  // mmap refuses a length of 0, so an empty request ends here with the same null as a failed one.
  if (size == 0) return nullptr;
  void* p =
      mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  std::lock_guard<std::mutex> lock(g_bufLock);
  g_buffers[p] = size;
  return p;
}

// Takes only the exact pointer AllocateRwx returned. An address inside a buffer, or one already
// freed, is not in the table and gives false without unmapping anything.
bool FreeRwx(void* p) {
  uint64_t size;
  {
    std::lock_guard<std::mutex> lock(g_bufLock);
    auto it = g_buffers.find(p);
    if (it == g_buffers.end()) return false;
    size = it->second;
    // The entry goes before the unmapping: once munmap returns, a parallel AllocateRwx may get the
    // same address, and a later erase would drop its new entry.
    g_buffers.erase(it);
  }
  return munmap(p, size) == 0;
}

}  // namespace

void* allocate_exec_buffer(uint64_t size) { return AllocateRwx(size); }

// Gives -1 only for null; a pointer missing from the table is ignored and still gives 0.
int free_exec_buffer(void* buffer) {
  if (!buffer) return -1;
  FreeRwx(buffer);
  return 0;
}

void* allocate_heap_buffer(uint64_t size) { return AllocateRwx(size); }

void free_heap_buffer(void* buffer) {
  if (buffer) FreeRwx(buffer);
}

namespace {

// Windows page protection of the letters "rwx"; 0 for write without read.
uint32_t ProtectionOf(bool r, bool w, bool x) {
  if (w && !r) return 0;
  if (x) return r ? (w ? 0x40 : 0x20) : 0x10;
  // No access at all is 0x01, which keeps 0 free as the mark for a combination without a Windows
  // value.
  return r ? (w ? 0x04 : 0x02) : 0x01;
}

// Accepts exactly the six nonzero values ProtectionOf can return, so a reported old protection can
// be passed back to restore it.
bool PosixProtection(uint32_t prot, int& out) {
  switch (prot) {
    case 0x01: out = PROT_NONE; return true;
    case 0x02: out = PROT_READ; return true;
    case 0x04: out = PROT_READ | PROT_WRITE; return true;
    case 0x10: out = PROT_EXEC; return true;
    case 0x20: out = PROT_READ | PROT_EXEC; return true;
    case 0x40: out = PROT_READ | PROT_WRITE | PROT_EXEC; return true;
    default: return false;
  }
}

bool IndexProtection(uint32_t index, int& out) {
  switch (index) {
    case 1: out = PROT_READ; return true;
    case 2: out = PROT_READ | PROT_WRITE; return true;
    case 3: out = PROT_READ | PROT_WRITE | PROT_EXEC; return true;
    default: return false;
  }
}

}  // namespace

// Reports the current protection of the mapping that holds the address and, unless newProt is 0,
// changes the range. Returns 1 when the lookup or translation fails and -1 when mprotect does.
MV_MSABI int32_t KrnMemAccessExt__OsPagesSetAR(void*, void* address, uint64_t length,
                                               uint32_t newProt, uint32_t* oldProt) {
  FILE* f = OsSys::fopen(g_PalSmapsPath, "r");
  if (!f) return 1;
  char line[512];
  bool found = false;
  bool r = false, w = false, x = false;
  unsigned pageKb = 0;
  bool havePage = false;
  uintptr_t addr = reinterpret_cast<uintptr_t>(address);
  while (fgets(line, sizeof line, f)) {
    if (!found) {
      void *start, *end;
      char perms[5] = {0};
      // Only a mapping's header line yields all three conversions; the detail lines below it do
      // not.
      if (sscanf(line, "%p-%p %4s", &start, &end, perms) == 3 &&
          reinterpret_cast<uintptr_t>(start) <= addr && addr < reinterpret_cast<uintptr_t>(end)) {
        found = true;
        r = perms[0] == 'r';
        w = perms[1] == 'w';
        x = perms[2] == 'x';
      }
      continue;
    }
    if (sscanf(line, "MMUPageSize: %u kB", &pageKb) == 1) {
      havePage = true;
      break;
    }
  }
  fclose(f);
  if (!found || !havePage || pageKb == 0) return 1;
  uint32_t old = ProtectionOf(r, w, x);
  if (old == 0) return 1;
  // Written before newProt is looked at, so the old value is delivered even if the change then
  // fails.
  if (oldProt) *oldProt = old;
  if (newProt == 0) return 0;
  int prot;
  if (!PosixProtection(newProt, prot)) return 1;
  uintptr_t page = static_cast<uintptr_t>(pageKb) * 1024;
  // With 4 kB pages, address 0x5234 and length 0x1000 give base 0x5000 and span 0x1234, which
  // mprotect rounds up to two pages.
  uintptr_t base = addr & ~(page - 1);
  // The whole range from the rounded-down start, so the tail page of an unaligned range counts.
  uint64_t span = length + (addr - base);
  if (mprotect(reinterpret_cast<void*>(base), span, prot) != 0) return -1;
  return 0;
}

MV_MSABI uint64_t KrnMemAccessExt__OsMemSetCacheAttr(void*) { return 1; }

MV_MSABI void* VirtualAllocAccess__VirtualAlloc(void*, void* address, uint64_t size, uint32_t type,
                                                uint32_t protIndex) {
  // Bit 0 reserves and bit 1 commits; at least one is needed. The protection index must be valid
  // even for a pure reservation, which does not use it.
  if (!(type & 3)) return nullptr;
  int prot;
  if (!IndexProtection(protIndex, prot)) return nullptr;
  void* p;
  if (type & 1) {
    // A reservation ignores the given address and lets the kernel choose the place. Without the
    // commit bit its pages stay inaccessible until a later commit.
    p = mmap(nullptr, size, (type & 2) ? prot : PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    // Commit: pages reserved or committed before keep their contents (Win32 commits committed
    // pages again without clearing them); only an unmapped range gets a new mapping.
    if (address && mprotect(address, size, prot) == 0) return address;
    p = mmap(address, size, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  }
  if (p == MAP_FAILED) {
    mvlog(3, "can't reserve/commit memory with length %p KB (errno = %u).\n",
          reinterpret_cast<void*>(size / 1024), static_cast<unsigned>(MvBsdErrno(errno)));
    return nullptr;
  }
  return p;
}

MV_MSABI int32_t VirtualAllocAccess__VirtualFree(void*, void* address, uint64_t size,
                                                 uint32_t type) {
  // Release is tested first and wins when both bits are set. The result is 1 for success and 0 for
  // failure or for neither bit.
  if (type & 0x10) {
    int rc = munmap(address, size);
    if (rc != 0) {
      mvlog(3, "can't release memory at %p with length %p KB (rc = %d).\n", address,
            reinterpret_cast<void*>(size / 1024), rc);
      return 0;
    }
    return 1;
  }
  if (type & 0x20) {
    // Mapping inaccessible pages over the range drops its contents but keeps the addresses
    // reserved, so a later commit finds them and gets zeroed memory.
    void* p = mmap(address, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) {
      mvlog(3, "can't decommit memory at %p with length %p KB(rc = %d).\n", address,
            reinterpret_cast<void*>(size / 1024), MvBsdErrno(errno));
      return 0;
    }
    return 1;
  }
  return 0;
}

MV_MSABI int64_t VirtualAllocAccess__GetConfigValue(void*, uint32_t id) {
  if (id != 1) return -1;
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return -1;
  int64_t physical = static_cast<int64_t>(pages) * pageSize;
  rlimit lim;
  if (getrlimit(RLIMIT_MEMLOCK, &lim) != 0) return physical;
  if (lim.rlim_max == RLIM_INFINITY || static_cast<uint64_t>(physical) < lim.rlim_max)
    return physical;
  // The hard lock limit counts only if it really restricts mappings, which a trial 2 MiB above it
  // shows. With 16 GiB of memory and a limit of 64 MiB, a successful 66 MiB trial gives 16 GiB, a
  // failed one 64 MiB.
  void* p = mmap(nullptr, lim.rlim_max + (2u << 20), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED) {
    munmap(p, lim.rlim_max + (2u << 20));
    return physical;
  }
  return lim.rlim_max == 0 ? -1 : static_cast<int64_t>(lim.rlim_max);
}

PAL_INSTANCE(g_KrnMemAccessExt, 2, PalSlot(KrnMemAccessExt__OsPagesSetAR),
             PalSlot(KrnMemAccessExt__OsMemSetCacheAttr));
PalItfDesc g_KrnMemAccessExtItfDesc = PAL_DESC(g_KrnMemAccessExt, 29, 2);

PAL_INSTANCE(g_VirtualAllocAccess, 3, PalSlot(VirtualAllocAccess__VirtualAlloc),
             PalSlot(VirtualAllocAccess__VirtualFree), PalSlot(VirtualAllocAccess__GetConfigValue));
// VirtualAllocAvailable in PalModule.cpp searches the descriptor list for id 35 with version 1
// when it decides whether a heap must be allocated.
PalItfDesc g_VirtualAllocAccessItfDesc = PAL_DESC(g_VirtualAllocAccess, 35, 1);
