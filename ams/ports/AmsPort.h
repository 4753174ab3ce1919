// CAmsPort: the base of every AMS endpoint. It holds the port's own address, state, type, flags
// and name, and builds, copies and answers frames. Sending, receiving and frame memory belong to
// the derived port (the user-mode port), which overrides AmsSend, AmsReceive, AmsAlloc and
// AmsFree. No operation here blocks or locks.
#pragma once

#include <cstdint>

#include "ams/ports/AmsDef.h"

// AMS errors set by the port layer.
constexpr uint32_t AMSERR_NOT_HANDLED =
    11;  // frame not handled; an answer carrying it is never answered

class CAmsPort {
 public:
  CAmsPort();
  CAmsPort(uint16_t port, const char* name, AMSPORT_TYPE type, uint32_t flags);

  virtual bool AmsSend(AmsCmd* frame);
  virtual void AmsReceive(AmsCmd* frame) = 0;
  virtual void AmsDispatch(AmsCmd* frame);
  virtual AmsCmd* AmsAlloc(int size) = 0;
  virtual void AmsFree(AmsCmd* frame) = 0;
  virtual AmsCmd* AmsAllocCopy(AmsCmd* src, int size);
  virtual AmsCmd* AmsAllocCopy(AmsCmd* src);
  virtual AmsCmd* AmsAllocCopyHead(AmsCmd* src, int size);
  virtual void AmsCopy(AmsCmd* dst, AmsCmd* src);
  virtual void AmsCopy(AmsCmd* dst, AmsCmd* src, int size);
  virtual void AmsCopyHead(AmsCmd* dst, AmsCmd* src);
  virtual void AmsSetAddr(AmsAddr_& addr);
  virtual bool AmsResponse(AmsCmd* frame, int error);
  virtual bool AmsIsResponseCommand(AmsCmd* frame);
  virtual AmsNetId_ AmsGetNetId();
  virtual uint16_t AmsGetPort();
  virtual AmsAddr_ AmsGetAddr();
  virtual bool AmsPortConnected();
  virtual uint32_t AmsGetLastError();
  virtual void AmsMakeHead(AmsHead& head, uint16_t cmd, int length, AmsNetId_ target,
                           uint16_t targetPort, int invokeId, int error, uint16_t flags);
  virtual void AmsMakeHead(AmsHead& head, uint16_t cmd, int length, AmsAddr_ target, int invokeId,
                           int error, uint16_t flags);
  virtual void AmsSwitchTarget(AmsHead& head);
  virtual void AmsSwitchTarget(AmsCmd* frame);
  virtual void AmsCopyHeadAndSwitchTarget(AmsCmd* dst, AmsCmd* src);
  virtual AmsCmd* AmsAllocCopyHeadAndSwitchTarget(AmsCmd* src);
  virtual void AmsSetError(AmsCmd* frame, int error);
  virtual AMSPORT_TYPE AmsGetPortType();
  virtual const char* SetPortName(const char* name);
  virtual const char* AppendPortName(const char* suffix);

  // Fills a header with an explicit source (used for forwarding).
  static void AmsMakeHead(AmsHead& head, uint16_t cmd, int length, const AmsAddr_& target,
                          const AmsAddr_& source, int invokeId, int error, uint16_t flags);

  const char* GetPortName() const { return m_name; }
  uint32_t GetPortFlags() const { return m_flags; }

 protected:
  // Not virtual: ports are destroyed through their own type, never through this base.
  ~CAmsPort() = default;

  AmsAddr_ m_addr;
  uint32_t m_connected;
  uint32_t m_lastError;
  AMSPORT_TYPE m_type;
  uint32_t m_flags;
  char m_name[31];
};
