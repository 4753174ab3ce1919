// Clocks for the kernel image (TimeAccess) and the deadline arithmetic of the library's waits.
#pragma once

#include <ctime>

// CLOCK_REALTIME now + ms into *deadline; 0, or -1 when the clock cannot be read.
int get_absolute_time(int ms, timespec* deadline);
