// The user-server interfaces: IMvServer, the controller through which the daemon drives one
// user-server child process (init, start, shutdown, stop; quit when the controller goes), and
// the child-side message queues through which such a program receives those messages.
// CreateMvServer builds a controller of one of three kinds, chosen by class id:
//   CLSID_MvServer           named semaphores "/mvq_<base>", "/mvs_<base>" and 8-byte shared
//                            memory "/mvm_<base>" (base: the program's file name);
//   CLSID_MvServerAdsQueue   ADS writes to the child's registered port, index group = message;
//   CLSID_MvServerAdsControl ADS WriteControl state changes to a known ADS server port.
// Slot orders are fixed: programs built outside the system call these interfaces.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "adsapi/MvComBase.h"
#include "adsapi/MvGuids.h"

enum MvServerMsgId : int32_t {
  MvServerMsgInit = 1,
  MvServerMsgStart = 2,
  MvServerMsgShutdown = 3,
  MvServerMsgStop = 4,
  MvServerMsgQuit = 5,
};

enum MvServerMessageQueueType : int32_t {
  MvServerMessageQueueSemaphore = 0,
  MvServerMessageQueueAds = 1,
  MvServerMessageQueueAds2 = 2,
};

class IMvServer : public IUnknown {
 public:
  virtual HRESULT Init(tagVARIANT) = 0;
  virtual HRESULT Start(tagVARIANT) = 0;
  virtual HRESULT Shutdown(tagVARIANT) = 0;
  virtual HRESULT Stop(tagVARIANT) = 0;
  virtual HRESULT Reset(tagVARIANT) = 0;
  virtual HRESULT LoadConfig(IStorage*) = 0;
  virtual HRESULT SaveConfig(IStorage*) = 0;
  virtual HRESULT OnMvSysStart() = 0;
  virtual HRESULT OnMvSysStop() = 0;
};

class IMvServerMsgQueue : public IUnknown {
 public:
  virtual HRESULT Init(const char* name) = 0;
  virtual HRESULT GetMessage(int& id) = 0;
  virtual HRESULT SendResponse(int result) = 0;
};

class IMvServerMsgQueue2 : public IMvServerMsgQueue {
 public:
  virtual HRESULT SetInitParameter(const char* name, const char* value) = 0;
};

class IMvServerMessageQueue : public IUnknown {
 public:
  virtual HRESULT QueueInit(char* name) = 0;
  virtual HRESULT QueueGetMessage(MvServerMsgId* id) = 0;
  virtual HRESULT QueueSendResponse(int result) = 0;
  virtual HRESULT QueueSetInitParameter(char* name, char* value) = 0;
};

class IMvServerMessageQueueFactory : public IUnknown {
 public:
  virtual HRESULT CreateMessageQueue(MvServerMessageQueueType type,
                                     IMvServerMessageQueue** out) = 0;
};

// Creates the controller of kind `clsid` for the program `path` and starts its child with
// `startParam` (workDir null: the caller's working directory); a non-zero `port` is the ADS port
// of an ADS-state server. 0, or a negative HRESULT and *out null.
HRESULT CreateMvServer(const char* path, const char* workDir, const char* startParam,
                       IMvServer** out, unsigned short port, const _GUID& clsid);

// The name of a lifecycle message for log texts ("init" .. "quit"; "" for others).
const char* MessageIdToString(unsigned id);

// Where the controllers' log lines go (priority, printf format, arguments). By default they go
// to this machine's syslog; the daemon points them at its own syslog writer. Null restores the
// default.
typedef void (*MvUserSrvLogSink)(int priority, const char* format, va_list args);
void MvUserSrvSetLogSink(MvUserSrvLogSink sink);
