// CommandResponse: the deferred answer of one client request of port 132. It remembers the
// request (requester, invoke id, index group and offset, read length, command) and hands the
// worker's result back to its server's CmdResponse, which builds and sends the ADS answer. It
// holds a reference to the server, so that an answer that comes late still finds it.
#pragma once

#include <atomic>
#include <cstdint>

#include "ams/defs/AmsDef.h"
#include "eventlogger/base/ICommandResponse.h"

namespace MvEventLoggerUm {

template <class Server>
class CommandResponse
    : public MvEventLoggerCommon::MvSingleInterfaceObject<
          MvEventLoggerCommon::ICommandResponse, MvEventLoggerCommon::IID_ICommandResponse> {
 public:
  static constexpr uint16_t kNoCommand = 0xFFFF;

  CommandResponse(Server* server, const AmsAddr_& requester, uint32_t invokeId, uint32_t group,
                  uint32_t offset, uint32_t readLength, uint16_t command)
      : m_server(server),
        m_requester(requester),
        m_invokeId(invokeId),
        m_group(group),
        m_offset(offset),
        m_readLength(readLength),
        m_command(command) {
    m_server->MvAddRef();
  }

  void Response(uint32_t error, uint64_t size, const void* data) override {
    Response(error, 0, size, data);
  }
  void Response(uint32_t error, uint16_t code, uint64_t size, const void* data) override {
    m_server->CmdResponse(m_requester, m_invokeId, m_group, m_offset, m_readLength, m_command, code,
                          error, size, data);
  }
  uint32_t GetReadDataLength() override { return m_readLength; }

 private:
  ~CommandResponse() override { m_server->MvRelease(); }

  Server* m_server;
  AmsAddr_ m_requester;
  uint32_t m_invokeId;
  uint32_t m_group;
  uint32_t m_offset;
  uint32_t m_readLength;
  uint16_t m_command;
};

}  // namespace MvEventLoggerUm
