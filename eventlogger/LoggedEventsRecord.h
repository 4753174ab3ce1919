// The answer record of a client's read of the history (code 201): the record head, a status, the
// number of event records, their offset and total size, then the event records back to back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "eventlogger/MvEventEntity.h"
#include "eventlogger/SerializedStream.h"

namespace MvEventLoggerUm {

// The record with the given status and event records (each a complete record of its own
// size); null when it cannot be allocated. Its filled length is the length to send.
std::unique_ptr<MvEventLoggerCommon::SerializedStream> CreateResponseLoggedEventsStream(
    uint32_t status, const std::vector<MvEventEntity*>& records);

}  // namespace MvEventLoggerUm
