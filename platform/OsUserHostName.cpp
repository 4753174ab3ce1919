// Host name and name resolution over gethostname and getaddrinfo.
#include "platform/OsUserHostName.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

// Reads the host name and resolves names through getaddrinfo, freeing each result list before
// returning; on failure the caller's name is left unchanged.
bool OsUserGetHostName(std::string& name, bool canonical) {
  char host[HOST_NAME_MAX + 1] = {};
  // The zeroed buffer is offered one byte short, so the text stays terminated even where
  // gethostname cuts a long name without a terminator.
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return false;
  if (!canonical) {
    name = host;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_canonname && a->ai_canonname[0]) {
      name = a->ai_canonname;
      found = true;
      break;
    }
  }
  freeaddrinfo(list);
  return found;
}

uint32_t OsUserGetIpAddrByName(const char* name) {
  if (!name || !name[0]) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return 0;
  uint32_t addr = 0;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      addr = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(list);
  return addr;
}
