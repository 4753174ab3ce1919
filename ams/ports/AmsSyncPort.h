// CAmsSyncPort: a user-mode AMS port that sends a request and blocks until the response with the
// same invoke id arrives, which is copied over the request buffer. Every send takes the next
// invoke id (a late answer to a request that timed out is never taken for a later request's
// answer). One lock guards the map of pending sends: the receive thread copies a response only
// while it holds it, and a send removes its entry under it, so no response is copied into a
// buffer that its caller already has back.
#pragma once

#include <cstdint>
#include <map>

#include "ams/ports/AmsR3Port.h"
#include "platform/OsUserBase.h"

// Results of AmsSyncSend besides 0.
constexpr int AMSERR_SYNC_FAILED = 20;        // event not created, or the wait failed
constexpr int AMSERR_SYNC_TIMEOUT = 21;       // no response within the time-out
constexpr int AMSERR_SYNC_SEND_FAILED = 22;   // AmsSend failed
constexpr int AMSERR_SYNC_NO_INVOKE_ID = 23;  // no invoke id is free

// One pending blocking send, owned by the sending call.
struct CAmsSyncBuf {
  AmsCmd* frame;               // the request; the response is copied over it
  OS_USER_EVENT_HANDLE event;  // signalled when the response has been copied
  uint32_t size;               // size of the frame buffer in bytes
  bool answered;               // a response has been copied
};

class CAmsSyncPort : public CAmsR3Port {
 public:
  CAmsSyncPort(uint16_t port, int connect, const char* name);
  ~CAmsSyncPort() override;

  // Sends frame and waits up to timeoutMs for its response, copied over the frame (at most size
  // bytes; 0 means 32 + the request's data length). 0, or one of the results above.
  virtual int AmsSyncSend(AmsCmd* frame, uint32_t timeoutMs, uint32_t size);

  void AmsReceive(AmsCmd* frame) override;

 private:
  std::map<uint32_t, CAmsSyncBuf*> m_pending;
  uint32_t m_invokeId = 0;  // the next invoke id to try
  OS_USER_CRITICAL_SECTION m_lock;  // guards m_pending and m_invokeId
};
