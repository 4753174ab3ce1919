// CAmsPort: the base of every AMS endpoint. It holds the port's own address, state, type, flags
// and name, and builds, copies and answers frames. Sending, receiving and frame memory belong to
// the derived port (the user-mode port), which overrides AmsSend, AmsReceive, AmsAlloc and
// AmsFree. No operation here blocks or locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "ams/defs/AmsDef.h"

// AMS errors set by the port layer.
constexpr uint32_t AMSERR_NOT_HANDLED =
    11;  // frame not handled; an answer carrying it is never answered

class CAmsPort {
 public:
  CAmsPort();
  CAmsPort(uint16_t port, const char* name, AMSPORT_TYPE type, uint32_t flags);

  [[nodiscard]] virtual bool AmsSend(AmsCmd* frame);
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

  // The own address. Every thread that builds a frame of the port reads it and a (re)connect
  // writes it, so it is read and written whole, as one atomic word.
  AmsAddr_ OwnAddr() const {
    uint64_t bits = m_addr.load(std::memory_order_acquire);
    AmsAddr_ addr;
    addr.port = static_cast<uint16_t>(bits);
    for (int i = 0; i < 6; ++i) addr.netId.b[i] = static_cast<uint8_t>(bits >> (16 + 8 * i));
    return addr;
  }
  void SetOwnAddr(const AmsAddr_& addr) {
    uint64_t bits = addr.port;
    for (int i = 0; i < 6; ++i) bits |= uint64_t{addr.netId.b[i]} << (16 + 8 * i);
    m_addr.store(bits, std::memory_order_release);
  }
  // Single fields; their writers (connect and disconnect of the port) do not run concurrently.
  void SetOwnPort(uint16_t port) {
    AmsAddr_ addr = OwnAddr();
    addr.port = port;
    SetOwnAddr(addr);
  }
  void SetOwnNetId(const AmsNetId_& netId) {
    AmsAddr_ addr = OwnAddr();
    addr.netId = netId;
    SetOwnAddr(addr);
  }

 private:
  std::atomic<uint64_t> m_addr{0};

 protected:
  uint32_t m_connected;
  uint32_t m_lastError;
  AMSPORT_TYPE m_type;
  uint32_t m_flags;
  char m_name[31];
};
