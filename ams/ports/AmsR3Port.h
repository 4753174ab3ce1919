// CAmsR3Port: the user-mode AMS port on which every port of the system is built. It registers
// its port number at the AMS router through two router channels (CDrvControl: one receives, one
// sends), runs one receive thread that hands each frame the router queues for the port to the
// virtual AmsReceive, writes frames to the router, and turns the router's system notices (start,
// stop, removed) into calls of its hooks.
//
// Threads: AmsReceive, AmsDispatch and the hooks run on the receive thread. AmsSend may be called
// from any thread; it holds the channels shared while it writes, and whoever frees them (a
// disconnect, or the receive thread on a "removed" notice) holds them exclusively, so a send never
// uses a freed channel. A disconnect waits for the receive thread to end before it frees the
// channels and events. Called on the receive thread itself it does not wait: the thread ends when
// its handler returns, and the next disconnect, connect or the destructor on another thread
// collects it. A port is never destroyed on its own receive thread, and its connect and
// disconnect are not called at the same time from two threads.
//
// A derived class whose receive path uses members of its own disconnects in its own destructor,
// so that the receive thread has ended before those members go.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ams/ports/AmsPort.h"
#include "ams/routerlink/DrvIFace.h"
#include "platform/OsTypes.h"
#include "platform/OsUserThread.h"

class CDrvControl;
class CAmsR3PortImpl;

// AMS errors of the user-mode port (its last error).
constexpr uint32_t AMSERR_WRITE_NO_BYTES = 1;         // the router took no bytes of a frame
constexpr uint32_t AMSERR_ROUTER_CHANNEL = 12;        // router channel not opened or not written
constexpr uint32_t AMSERR_NOT_CONNECTED = 13;         // port not connected
constexpr uint32_t AMSERR_BAD_FRAME_LENGTH = 14;      // frame length does not match its header
constexpr uint32_t AMSERR_ROUTER_NETID = 15;          // the router's NetId cannot be taken
constexpr uint32_t AMSERR_PORT_DISABLED = 18;         // port not enabled by the router
constexpr uint32_t AMSERR_ALREADY_CONNECTED = 19;     // port already connected
constexpr uint32_t AMSERR_NO_MEMORY = 25;             // no memory (or no thread) for the port
constexpr uint32_t AMSERR_MAILBOX_FULL = 1282;        // the target port's queue is full
constexpr uint32_t AMSERR_ROUTER_ENDED_READS = 1287;  // the router ended the port's reads

// Port flags handed to the router in the registration record.
constexpr uint32_t AMSPORT_FLAG_CLIENT = 0x01;            // blocking ADS client, window endpoint
constexpr uint32_t AMSPORT_FLAG_WND = 0x02;               // window ports
constexpr uint32_t AMSPORT_FLAG_R3 = 0x04;                // every user-mode port
constexpr uint32_t AMSPORT_FLAG_SYNC = 0x10;              // blocking-send ports
constexpr uint32_t AMSPORT_FLAG_DEVICE_ONLY = 0x400;      // always open the driver device
constexpr uint32_t AMSPORT_FLAG_SEND_SIDE = 0x80000000u;  // registration of the send channel

// System commands (state flag 0x0008) and their plain-command forms.
constexpr uint16_t AMS_SYSCMD_STOP = 2;
constexpr uint16_t AMS_SYSCMD_START = 3;
constexpr uint16_t AMS_SYSCMD_REMOVED = 4;
constexpr uint16_t AMS_CMD_SYSTEM_START = 251;
constexpr uint16_t AMS_CMD_SYSTEM_STOP = 252;

// Receive-buffer size and queue size of a port that connects from its constructor.
constexpr uint32_t AMS_R3PORT_BUFFER_SIZE = 4096;
constexpr uint32_t AMS_R3PORT_QUEUE_SIZE = 80;
// Pause of the receive thread after a failed read, so that a failing channel is no busy loop.
constexpr DWORD AMS_R3PORT_READ_RETRY_MS = 100;

class CAmsR3Port : public CAmsPort {
 public:
  // port 0 lets the router choose the port. A non-zero connect connects at once with
  // AmsConnect(0xFFFF, 4096, 80).
  CAmsR3Port(uint16_t port, int connect, const char* name, uint32_t flags);
  virtual ~CAmsR3Port();
  CAmsR3Port(const CAmsR3Port&) = delete;
  CAmsR3Port& operator=(const CAmsR3Port&) = delete;

  // Registers the port and starts its receive thread: 1, or 0 with the last error set. Port 0
  // asks for any free port, 0xFFFF keeps the previous choice.
  virtual int AmsConnect(uint16_t port, uint32_t bufferSize, uint32_t queueSize);
  // 1 when it disconnected a connected port, else 0.
  virtual int AmsDisconnect();
  virtual void AmsOnSystemStartStop(int start);
  virtual void AmsOnSystemRemoved();
  virtual bool AmsPortEnabled();

  [[nodiscard]] bool AmsSend(AmsCmd* frame) override;
  void AmsReceive(AmsCmd* frame) override;
  void AmsDispatch(AmsCmd* frame) override;
  AmsCmd* AmsAlloc(int size) override;
  void AmsFree(AmsCmd* frame) override;
  // The connected flag and the last error are written by the receive thread too.
  bool AmsPortConnected() override;
  uint32_t AmsGetLastError() override;

 protected:
  // What a connecting constructor does: in a user-mode runtime the NetId comes from the runtime
  // first, and the port connects only when that succeeded.
  void AmsConnectOnConstruction(int connect);
  void SetLastError(uint32_t error);
  // Asks that the receive thread, after each frame it read, look whether the port's next frame
  // is queued already, where the router offers a read that does not wait (asked at connect).
  // Takes effect at the next connect.
  void AmsSetReadAhead(bool on) { m_readAheadWanted = on; }
  // Whether the receive thread joins the process's carriers (OsUserThreadPreferThroughput: the
  // policy they share, chosen by trial), as it does unless told otherwise: a thread that is handed
  // frames and hands them on, and may gain when it does not preempt the thread that woke it. A port
  // whose one thread takes the frames of many connections keeps the default policy and takes a
  // larger share of its processor while requests pile up behind it (OsUserThreadReviewShare), so
  // that it does not wait behind the connection threads that hand it work while its queue fills.
  // Takes effect at the next connect.
  void AmsSetPreferThroughput(bool on) { m_throughputWanted = on; }
  // On the receive thread, during AmsReceive: the port's next frame has been read already and is
  // handed to AmsReceive right after this one returns (a receiver may hold back output for it).
  // False for the last frame of a run, so that whatever a receiver holds back goes out then, and
  // always false on other threads.
  bool AmsMoreFollows() const;
  // True on this port's own receive thread.
  bool OnReceiveThread() const;
  // The queue bound the port registered with at its last connect (0 before one): the most
  // frames the router queues for it.
  uint32_t AmsQueueSize() const { return m_queueSize.load(std::memory_order_relaxed); }

 private:
  static DWORD MV_MSABI AmsR3PortThread(LPVOID port);
  void ReceiveLoop();
  // One read into buffer; false when the read failed (and the thread paused) and the pass must
  // start again. Sets *end when the thread must end.
  bool ReadOnce(void* buffer, unsigned size, unsigned* got, _OVERLAPPED* ov, bool* end);
  // A read that does not wait: the port's next frame or status, or 0 when nothing is queued (or
  // the read failed; the next waiting read sees that again).
  unsigned ReadAhead(void* buffer, unsigned size, const _OVERLAPPED* ov);
  void Pause();
  void DeliverNotice(uint16_t cmd, uint32_t dataLength);
  // Takes the channels away under the locks, marks the port not connected, then closes and
  // deletes them.
  void DropChannels();
  void SetConnected(uint32_t connected);

  std::atomic<uint32_t> m_stop;
  CAmsR3PortImpl* m_impl;
  CDrvControl* m_recvChannel;
  CDrvControl* m_sendChannel;
  uint32_t m_bufferSize;
  std::atomic<uint32_t> m_portEnabled;
  std::atomic<uint32_t> m_queueSize{0};
  bool m_readAheadWanted = false;
  bool m_throughputWanted = true;  // read by the receive thread that a connect starts
  // Set by AmsConnect before the receive thread starts; read by that thread only.
  bool m_readAhead = false;
  bool m_moreFollows = false;  // receive thread only
};

// Fault-injection seam for tests: the call that creates a port's receive thread
// (OsUserCreateThreadEx by default). Null restores the default; returns the call it replaces.
typedef DWORD (*AmsR3PortThreadCreator)(size_t stackSize, OS_USER_THREAD_START_ROUTINE function,
                                        LPVOID argument, LONG priority, HANDLE* handle,
                                        pthread_t* threadId, BOOL suspended);
AmsR3PortThreadCreator AmsR3PortSetThreadCreator(AmsR3PortThreadCreator creator);
