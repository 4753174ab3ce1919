// The module iterator that shows the kernel image as the only loaded module.
#pragma once

#include <cstdint>

void RegisterDll(const char* name, void* base, uint32_t size);
void UnregisterDll(const char* name);
