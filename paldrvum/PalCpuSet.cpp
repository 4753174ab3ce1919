// CPU sets for thread affinity over the configured processor count.
#include "paldrvum/PalCpuSet.h"

#include <unistd.h>

#include "paldrvum/MvLog.h"

// Fills an affinity mask with one processor or with all configured ones, after checking the
// requested index.
int create_cpu_set(int single, unsigned cpu, cpu_set_t* set) {
  if (!set) {
    mvlog(3, "Invalid CPU set pointer.\n");
    return -1;
  }
  CPU_ZERO(set);
  long n = sysconf(_SC_NPROCESSORS_CONF);
  // Folding a failed or oversized count into -1 lets the next test refuse both. That test applies
  // to cpu even when single is 0.
  if (n <= 0 || n > CPU_SETSIZE) n = -1;
  if (n <= 0 || cpu >= static_cast<unsigned long>(n)) {
    mvlog(3, "Desired CPU affinity (0x%x) for thread is not valid.\n", cpu);
    return -1;
  }
  if (single) {
    CPU_SET(cpu, set);
  } else {
    for (long i = 0; i < n; ++i) CPU_SET(i, set);
  }
  return 0;
}

int has_cap_sys_nice() { return 0; }
