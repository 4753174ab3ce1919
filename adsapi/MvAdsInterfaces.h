// The interfaces of the ADS server and client objects, in their fixed slot order (after the three
// IUnknown slots). One interface answers every version of a family: IMvAdsServer4 stands for the
// four server ids, IMvAdsClient3 for the three client ids, IMvAdsSync2 for both sync ids.
// IMvAdsAsync2 and IMvAdsAsync3 are optional interfaces of a program's sink object.
#pragma once

#include "adsapi/MvComBase.h"
#include "adsapi/MvGuids.h"
#include "ams/defs/AdsDef.h"
#include "ams/defs/AmsDef.h"

#pragma pack(push, 1)
// One notification sample handed to a sink: time stamp, handle, size, then the sample bytes.
struct AdsNotificationHeader2 {
  // Packing to one byte fixes the offsets at 0, 8, 12 and 16, which a program's sink relies on in
  // binary form.
  int64_t nTimeStamp;
  uint32_t hNotification;
  // Counts the bytes in data only, without the 16 bytes of header.
  uint32_t cbSampleSize;
  // Declared with one element but followed by cbSampleSize bytes, so the record has to be
  // allocated to the size of its sample.
  uint8_t data[1];
};
#pragma pack(pop)
// 8 + 4 + 4 bytes. sizeof would give 17, because it includes the one declared byte of data.
constexpr uint32_t kAdsNotificationHeader2Size = 16;

class IMvAdsSync;
class IMvAdsAsync;
class IMvAdsAsyncRes;

// Used in both directions. A program implements it to receive the answers of a client object,
// while the server object implements it so that a program can send answers to its requesters.
class IMvAdsAsyncRes : public IUnknown {
 public:
  // addr and invokeId identify the request being answered and have to be passed on unchanged.
  virtual HRESULT WriteRes(AmsAddr_* addr, int invokeId, int result) = 0;
  virtual HRESULT ReadRes(AmsAddr_* addr, int invokeId, int result, int length, void* data) = 0;
  virtual HRESULT ReadWriteRes(AmsAddr_* addr, int invokeId, int result, int length,
                               void* data) = 0;
  virtual HRESULT WriteControlRes(AmsAddr_* addr, int invokeId, int result) = 0;
  // length and data leave room for extra state data. The client object passes 0 and null, and the
  // server object does not send them.
  virtual HRESULT ReadStateRes(AmsAddr_* addr, int invokeId, int result, int adsState,
                               int deviceState, int length, void* data) = 0;
  // The client object frees name when this returns, so an implementation must copy it.
  virtual HRESULT ReadDeviceInfoRes(AmsAddr_* addr, int invokeId, int result, char* name,
                                    AdsVersion* version) = 0;
  virtual HRESULT AddDeviceNotificationRes(AmsAddr_* addr, int invokeId, int result,
                                           int handle) = 0;
  virtual HRESULT DelDeviceNotificationRes(AmsAddr_* addr, int invokeId, int result) = 0;
  virtual HRESULT DeviceNotificationRes(AmsAddr_* addr, int invokeId, int length,
                                        AdsNotificationStream* stream) = 0;
  // Delivers one sample of a notification made through the blocking interface, with the user value
  // given at registration. The sample is valid only during the call.
  virtual HRESULT AdsSyncNotificationRes(AmsAddr_* addr, AdsNotificationHeader2* sample,
                                         unsigned int user) = 0;
};

// Programs call by slot position, so reordering these methods or inserting one would break
// existing binaries.
class IMvAdsServer4 : public IUnknown {
 public:
  virtual HRESULT ConnectAs(int port, IMvAdsSync* syncSink, IMvAdsAsync* asyncSink,
                            IMvAdsAsyncRes** response, tagVARIANT bufferSize,
                            tagVARIANT queueSize) = 0;
  // VARIANT_BOOL: -1 is true, 0 is false.
  virtual HRESULT get_Synchronize(short* value) = 0;
  virtual HRESULT put_Synchronize(short value) = 0;
  virtual HRESULT Disconnect() = 0;
  virtual HRESULT ConnectAs(int port, IMvAdsSync* syncSink, IMvAdsAsync* asyncSink,
                            IMvAdsAsyncRes** response, int bufferSize, int queueSize) = 0;
};
typedef IMvAdsServer4 IMvAdsServer;

// text is plain text, not a format string; the implementations here escape percent signs
// themselves.
class IMvReportLog : public IUnknown {
 public:
  virtual HRESULT ReportLog(int level, char* deviceName, char* text) = 0;
};

// Describes the object's own port, not the target it talks to.
class IMvAdsHelper : public IUnknown {
 public:
  virtual HRESULT GetAmsAddr(AmsAddr_* out) = 0;
  virtual HRESULT GetPort(int* out) = 0;
  virtual HRESULT GetNetId(AmsNetId_* out) = 0;
  virtual HRESULT GetPortType(int* out) = 0;
};

// The out pointers sync and async are optional, and which of them is given decides which ports
// open at once.
class IMvAdsClient3 : public IUnknown {
 public:
  virtual HRESULT ConnectTo(const AmsNetId_* netId, int port, IMvAdsAsyncRes* sink,
                            IMvAdsSync** sync, IMvAdsAsync** async, tagVARIANT bufferSize,
                            tagVARIANT queueSize) = 0;
  virtual HRESULT get_Synchronize(short* value) = 0;
  virtual HRESULT put_Synchronize(short value) = 0;
  virtual HRESULT ConnectTo(const AmsNetId_* netId, int port, IMvAdsAsyncRes* sink,
                            IMvAdsSync** sync, IMvAdsAsync** async, int bufferSize,
                            int queueSize) = 0;
};
typedef IMvAdsClient3 IMvAdsClient;

// On a client object a call sends a request. On a program's sink the server object calls the same
// slot to report a request that came in: a negative return makes the server answer with an error,
// and any other return obliges the sink to answer later through IMvAdsAsyncRes.
class IMvAdsAsync : public IUnknown {
 public:
  virtual HRESULT Write(AmsAddr_* addr, int invokeId, int indexGroup, int indexOffset, int length,
                        void* data) = 0;
  virtual HRESULT Read(AmsAddr_* addr, int invokeId, int indexGroup, int indexOffset,
                       int length) = 0;
  virtual HRESULT ReadWrite(AmsAddr_* addr, int invokeId, int indexGroup, int indexOffset,
                            int readLength, int writeLength, void* writeData) = 0;
  virtual HRESULT WriteControl(AmsAddr_* addr, int invokeId, int adsState, int deviceState,
                               int length, void* data) = 0;
  virtual HRESULT ReadState(AmsAddr_* addr, int invokeId) = 0;
  virtual HRESULT ReadDeviceInfo(AmsAddr_* addr, int invokeId) = 0;
  virtual HRESULT AddDeviceNotification(AmsAddr_* addr, int invokeId, int indexGroup,
                                        int indexOffset, AdsNotificationAttrib* attrib) = 0;
  virtual HRESULT DelDeviceNotification(AmsAddr_* addr, int invokeId, int handle) = 0;
  virtual HRESULT DeviceNotification(AmsAddr_* addr, int invokeId, int length,
                                     AdsNotificationStream* stream) = 0;
};

// The server object queries for this in ConnectAs; a sink without it gets no confirmations.
class IMvAdsAsync2 : public IMvAdsAsync {
 public:
  // Reports how the sending of a notification stream ended.
  virtual HRESULT DeviceNotificationCon(AmsAddr_* addr, int invokeId, int result) = 0;
};

class IMvAdsAsync3 : public IMvAdsAsync2 {
 public:
  // The server object passes 1 for start, 0 for stop and 2 when the system was removed.
  virtual HRESULT OnSystemStartStop(int state) = 0;
};

// The blocking counterpart of IMvAdsAsync: the result is complete when the call returns. A server
// sink that implements it needs no IMvAdsAsyncRes, because the server object sends the answer from
// the returned values.
class IMvAdsSync : public IUnknown {
 public:
  virtual HRESULT Write(int indexGroup, int indexOffset, int length, void* data) = 0;
  virtual HRESULT Read(int indexGroup, int indexOffset, int length, void* data) = 0;
  // The server object answers read requests through this slot and not through Read, so a sync sink
  // has to fill it and set readLength.
  virtual HRESULT ReadEx(int indexGroup, int indexOffset, int length, void* data,
                         int* readLength) = 0;
  virtual HRESULT ReadWrite(int indexGroup, int indexOffset, int readLength, void* readData,
                            int writeLength, void* writeData, int* returnedLength) = 0;
  virtual HRESULT WriteControl(int adsState, int deviceState, int length, void* data) = 0;
  // name is allocated by the callee and freed by the caller, with the length-prefixed string
  // functions on both sides.
  virtual HRESULT ReadDeviceInfo(char** name, AdsVersion* version) = 0;
  // The server object calls this with a length of 0 and null data, so an implementation must not
  // write through them unchecked.
  virtual HRESULT ReadState(int* adsState, int* deviceState, int* length, void** data) = 0;
  virtual HRESULT AddDeviceNotification(int indexGroup, int indexOffset,
                                        AdsNotificationAttrib* attrib, int user, int* handle) = 0;
  virtual HRESULT DelDeviceNotification(int handle) = 0;
  virtual HRESULT DeviceNotification(AmsAddr_* addr, int length, AdsNotificationStream* stream) = 0;
};

class IMvAdsSync2 : public IMvAdsSync {
 public:
  // Milliseconds, at least 1. The setting affects the blocking calls only.
  virtual HRESULT SetTimeout(int milliseconds) = 0;
  virtual HRESULT GetTimeout(int* milliseconds) = 0;
};
