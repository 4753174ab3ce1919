// The connection owner's administrator check (TLS routes added with a password): the same check
// as discovery's, an existing administrator group, membership in it and PAM's acceptance of the
// password.
#include "service/daemon/SysServ.h"
#include "service/discovery/UdpDiscoSocket.h"

bool CSysServiceImpl::CLink::CheckAdministrator(const char* user, const char* password,
                                                const std::vector<std::string>& groups) {
  return user && password && CUdpDiscoSocket::UserGroupIsAvailable(groups) &&
         CUdpDiscoSocket::UserIsMemberOf(user, password, groups);
}
