// The user-server controllers behind IMvServer. CMvUserSrvBase owns the implementation of one
// channel kind (CMvUserSrvImpl), built by the derived class's Create once the child program is
// known to exist; the implementation starts the child and carries the lifecycle messages.
// Each controller is driven by one thread at a time; the ADS kinds also receive indications on
// their port's receive thread.
#pragma once

#include "adsapi/MvComObject.h"
#include "adsapi/MvServer.h"

class CMvUserSrvImpl {
 public:
  virtual ~CMvUserSrvImpl() = default;
  virtual HRESULT SendMessageToServer(unsigned id) = 0;
  virtual HRESULT Initialize() = 0;
  virtual HRESULT StartProcess(const char* startParam, const char* workDir) = 0;
  virtual const char* GetName() = 0;
  virtual void SetServerPort(unsigned short port) {}
};

class CMvUserSrvBase : public CComObjectRootEx<CComMultiThreadModel>, public IMvServer {
 public:
  ~CMvUserSrvBase() override;

  void* InternalQuery(const _GUID& iid);

  HRESULT Init(tagVARIANT) override;
  HRESULT Start(tagVARIANT) override;
  HRESULT Shutdown(tagVARIANT) override;
  HRESULT Stop(tagVARIANT) override;
  HRESULT Reset(tagVARIANT) override { return S_OK; }
  HRESULT LoadConfig(IStorage*) override { return S_OK; }
  HRESULT SaveConfig(IStorage*) override { return S_OK; }
  HRESULT OnMvSysStart() override { return S_OK; }
  HRESULT OnMvSysStop() override { return S_OK; }

  // Builds the implementation and starts the child.
  HRESULT StartProcess(const char* path, const char* startParam, const char* workDir);
  void SetServerPort(unsigned short port);

 protected:
  virtual CMvUserSrvImpl* Create(const char* path, const char* name) = 0;

 private:
  HRESULT Send(unsigned id);
  CMvUserSrvImpl* m_impl = nullptr;
};

class CMvUserSrv : public CMvUserSrvBase {
 protected:
  CMvUserSrvImpl* Create(const char* path, const char* name) override;
};

class CMvUserSrvAdsQueue : public CMvUserSrvBase {
 protected:
  CMvUserSrvImpl* Create(const char* path, const char* name) override;
};

class CMvUserSrvAdsControl : public CMvUserSrvBase {
 protected:
  CMvUserSrvImpl* Create(const char* path, const char* name) override;
};

// The controllers' log writer (see MvUserSrvSetLogSink).
void MvUserSrvLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
