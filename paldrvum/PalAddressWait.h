// Sleeping on an address until another thread wakes it, with a pending wake-up kept in the byte
// at the address when no one waits (the system-thread sleep of the kernel image).
#pragma once

#include <cstdint>

// Timeout in ms; 0xFFFFFFFF waits without limit. 0 woken, 60 timed out, -1 failure.
int MvWaitOnAddress(volatile void* address, void* compare, uint32_t size, uint32_t timeout);
// Wakes every waiter of the address, or leaves a pending wake-up. 0, or -1 on failure.
int MvWakeByAddressSingle(volatile void* address);

constexpr uint32_t kPalInfiniteWait = 0xFFFFFFFF;
