// CSysServiceInitCmdAdd: the family of index groups 170-172 of port 10000, the runtime-added init
// commands. It keeps no state: each write edits the boot project's "CurrentConfig.xml" (see
// SysServiceInitCmdAdd.cpp) and yields the result of the write response.
#pragma once

#include <cstdint>

class CSysServiceInitCmdAdd {
 public:
  uint32_t Write(uint32_t group, uint32_t length, void* data);
};
