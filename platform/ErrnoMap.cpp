// Translation between this machine's errno values and the BSD numbering of the controller.
#include "platform/ErrnoMap.h"

#include <cerrno>

namespace {
struct Pair {
  int lnx;
  int bsd;
};

// Values 1 to 34 are the same on both systems but for EAGAIN and EDEADLK, which swap 11 and 35.
constexpr Pair kMap[] = {
    {EDEADLK, 11},         {EAGAIN, 35},          {EINPROGRESS, 36},     {EALREADY, 37},
    {ENOTSOCK, 38},        {EDESTADDRREQ, 39},    {EMSGSIZE, 40},        {EPROTOTYPE, 41},
    {ENOPROTOOPT, 42},     {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44}, {EOPNOTSUPP, 45},
    {EPFNOSUPPORT, 46},    {EAFNOSUPPORT, 47},    {EADDRINUSE, 48},      {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},        {ENETUNREACH, 51},     {ENETRESET, 52},       {ECONNABORTED, 53},
    {ECONNRESET, 54},      {ENOBUFS, 55},         {EISCONN, 56},         {ENOTCONN, 57},
    {ESHUTDOWN, 58},       {ETOOMANYREFS, 59},    {ETIMEDOUT, 60},       {ECONNREFUSED, 61},
    {ELOOP, 62},           {ENAMETOOLONG, 63},    {EHOSTDOWN, 64},       {EHOSTUNREACH, 65},
    {ENOTEMPTY, 66},       {EUSERS, 68},          {EDQUOT, 69},          {ESTALE, 70},
    {EREMOTE, 71},         {ENOLCK, 77},          {ENOSYS, 78},          {EIDRM, 82},
    {ENOMSG, 83},          {EOVERFLOW, 84},       {ECANCELED, 85},       {EILSEQ, 86},
    {EBADMSG, 89},         {EMULTIHOP, 90},       {ENOLINK, 91},         {EPROTO, 92},
    {ENOTRECOVERABLE, 95}, {EOWNERDEAD, 96},
};
}  // namespace

int MvBsdErrno(int e) {
  for (const Pair& p : kMap)
    if (p.lnx == e) return p.bsd;
  return e;
}

int MvLinuxErrno(int e) {
  for (const Pair& p : kMap)
    if (p.bsd == e) return p.lnx;
  return e;
}
