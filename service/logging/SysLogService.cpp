// The logger server built for the system service object: its event sink and kernel-image
// version come from the service. Kept apart so that users of the logger without a service
// object do not need one.
#include "service/logging/SysLog.h"
#include "service/sysserver/SysServiceSinks.h"

CSysLog::CSysLog(CSysService* service) : CSysLog(static_cast<ISysLogOwner*>(nullptr)) {
  if (service) {
    m_serviceLink.reset(new CSysServiceSinks(*service));
    m_service = m_serviceLink.get();
  }
}
