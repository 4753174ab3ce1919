// The ADS states and results of the system ADS server beyond those of the ADS protocol itself,
// the real-time system's command port, and the largest answer one request of port 10000 gets.
// Shared by the server and its families.
#pragma once

#include <cstdint>

#include "ams/defs/AdsDef.h"
#include "ams/defs/AmsDef.h"

// System ADS states used by the service.
constexpr uint16_t MV_ADSSTATE_INIT = 3;
constexpr uint16_t MV_ADSSTATE_RUN = 5;
constexpr uint16_t MV_ADSSTATE_STOP = 6;
constexpr uint16_t MV_ADSSTATE_ERROR = 11;
constexpr uint16_t MV_ADSSTATE_SHUTDOWN = 12;
constexpr uint16_t MV_ADSSTATE_CONFIG = 15;

// AMS port of the real-time system's commands and the commands it takes.
constexpr uint16_t MV_RT_CMD_PORT = 200;
constexpr int MV_RT_CMD_FIRST = 4097;
constexpr int MV_RT_CMD_STOP = 4100;
constexpr int MV_RT_CMD_LAST = 4102;

// Further ADS results of the system ADS server.
constexpr uint32_t ADSERR_DEVICE_NOTREADY = 1799;
constexpr uint32_t ADSERR_DEVICE_NOTFOUND = 1804;
constexpr uint32_t ADSERR_DEVICE_INCOMPATIBLE = 1806;
constexpr uint32_t ADSERR_DEVICE_EXISTS = 1807;
constexpr uint32_t ADSERR_DEVICE_INVALIDSTATE = 1810;
constexpr uint32_t ADSERR_DEVICE_TIMEOUT = 1817;
constexpr uint32_t ADSERR_DEVICE_PENDING = 1822;

// Largest data of one answer: an AMS frame holds at most AMS_MAX_FRAME_SIZE bytes, header and
// the result and length fields of the response included. No buffer is allocated beyond it.
constexpr uint32_t MV_MAX_ADS_ANSWER = AMS_MAX_FRAME_SIZE - 32 - 8;
