// CPU-load statistics of the kernel image's real-time threads.
#pragma once

// Removes every registration (at stop-prepare).
void cpuload_reset();
