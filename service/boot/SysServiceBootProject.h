// CSysServiceBootProject: the boot-project family of port 10000, index groups 147 (copy of the
// boot project to the redundancy partner) and 148 (the boot-project archive). Each request runs
// on a worker thread of its own (a TAmsReq), which answers it through the server's ISysAnswer;
// workers of both groups run one at a time.
#pragma once

#include <cstdint>

#include "ams/defs/AmsDef.h"
#include "service/base/SysAnswer.h"
#include "service/base/SysServiceDispatchTable.h"
#include "service/base/SysWorkerRequest.h"

// What the boot-project family needs of the system ADS server.
class ISysBootProjectHost {
 public:
  // 0 without redundancy, 1 on the first and 2 on the second controller of a pair.
  virtual int32_t RedundancyMode() = 0;
  virtual AmsNetId_ OwnNetId() = 0;

 protected:
  ~ISysBootProjectHost() = default;
};

class CSysServiceBootProject {
 public:
  CSysServiceBootProject(ISysAnswer& answer, ISysBootProjectHost& host)
      : m_answer(answer), m_host(host) {}

  // Index groups 147 and 148 (read-write): checks the request and hands it to a worker thread.
  void StartRequest(const sysdispatch::Request& request);

  // The workers' procedures: each answers its request and frees the record.
  void RdCopyBootProject(TAmsReq* request);
  void ZipBootProject(TAmsReq* request);
  static void _sRdCopyBootProject(TAmsReq* request);
  static void _sZipBootProject(TAmsReq* request);

 private:
  ISysAnswer& m_answer;
  ISysBootProjectHost& m_host;
};
