// Frame building, copying and answering of the AMS port base.
#include "ams/ports/AmsPort.h"

#include <cstring>

// Builds, copies and answers AMS frames on top of the memory and transport that a derived port
// supplies. An answer starts from the request's header: target and source are swapped, the
// response flag and an error code are set, and the frame goes to AmsSend. Frames returned by the
// allocating helpers come from AmsAlloc, so the caller releases them with AmsFree.
CAmsPort::CAmsPort()
    : m_connected(0), m_lastError(0), m_type(AMSPORT_TYPE_INVALID), m_flags(0) {
  std::memset(m_name, 0, sizeof(m_name));
}

CAmsPort::CAmsPort(uint16_t port, const char* name, AMSPORT_TYPE type, uint32_t flags)
    : CAmsPort() {
  SetOwnPort(port);
  m_type = type;
  m_flags = flags;
  // Copies at most 30 of the 31 bytes; the zeroing in the delegated constructor leaves the
  // terminator.
  if (name != nullptr) std::memcpy(m_name, name, strnlen(name, sizeof(m_name) - 1));
}

bool CAmsPort::AmsSend(AmsCmd*) { return false; }

void CAmsPort::AmsDispatch(AmsCmd* frame) {
  // Without this stop, two ports that both refuse would send the refusal back and forth endlessly.
  if (frame->head.errCode == AMSERR_NOT_HANDLED) return;
  AmsCmd* answer = AmsAlloc(sizeof(AmsHead));
  if (answer == nullptr) return;
  AmsCopyHeadAndSwitchTarget(answer, frame);
  answer->head.errCode = AMSERR_NOT_HANDLED;
  // The copied header still announces the request's data, but only a header was allocated; a send
  // sized by cbData would read past it.
  answer->head.cbData = 0;
  (void)AmsSend(answer);  // a refusal that cannot be sent is not refused again
  AmsFree(answer);
}

AmsCmd* CAmsPort::AmsAllocCopy(AmsCmd* src, int size) {
  if (size < static_cast<int>(sizeof(AmsHead))) return nullptr;
  AmsCmd* copy = AmsAlloc(size);
  if (copy == nullptr) return nullptr;
  uint64_t have = sizeof(AmsHead) + static_cast<uint64_t>(src->head.cbData);
  // The smaller length wins. With 10 source data bytes, room for 4 copies 4; room for 20 copies 10
  // and leaves the rest as AmsAlloc returned it.
  std::memcpy(copy, src, have < static_cast<uint64_t>(size) ? have : static_cast<size_t>(size));
  copy->head.cbData = static_cast<uint32_t>(size) - sizeof(AmsHead);
  return copy;
}

AmsCmd* CAmsPort::AmsAllocCopy(AmsCmd* src) {
  return AmsAllocCopy(src, static_cast<int>(sizeof(AmsHead) + src->head.cbData));
}

AmsCmd* CAmsPort::AmsAllocCopyHead(AmsCmd* src, int size) {
  if (size < static_cast<int>(sizeof(AmsHead))) return nullptr;
  AmsCmd* copy = AmsAlloc(size);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, src, sizeof(AmsHead));
  // Announces the whole data area although only the header was copied, so the caller fills it
  // before sending.
  copy->head.cbData = static_cast<uint32_t>(size) - sizeof(AmsHead);
  return copy;
}

void CAmsPort::AmsCopy(AmsCmd* dst, AmsCmd* src) {
  std::memcpy(dst, src, sizeof(AmsHead) + src->head.cbData);
}

// Here size includes the header, and the copied cbData is not adapted to a shorter copy.
void CAmsPort::AmsCopy(AmsCmd* dst, AmsCmd* src, int size) {
  if (size > 0) std::memcpy(dst, src, static_cast<size_t>(size));
}

void CAmsPort::AmsCopyHead(AmsCmd* dst, AmsCmd* src) { std::memcpy(dst, src, sizeof(AmsHead)); }

void CAmsPort::AmsSetAddr(AmsAddr_& addr) { SetOwnAddr(addr); }

// Turns the caller's frame into the answer in place; cbData stays, so the data now in the frame
// goes out with it.
bool CAmsPort::AmsResponse(AmsCmd* frame, int error) {
  AmsSwitchTarget(frame);
  frame->head.errCode = static_cast<uint32_t>(error);
  return AmsSend(frame);
}

bool CAmsPort::AmsIsResponseCommand(AmsCmd* frame) {
  return (frame->head.stateFlags & AMSCMDSF_RESPONSE) != 0;
}

AmsNetId_ CAmsPort::AmsGetNetId() { return OwnAddr().netId; }

uint16_t CAmsPort::AmsGetPort() { return OwnAddr().port; }

AmsAddr_ CAmsPort::AmsGetAddr() { return OwnAddr(); }

bool CAmsPort::AmsPortConnected() { return m_connected != 0; }

uint32_t CAmsPort::AmsGetLastError() { return m_lastError; }

void CAmsPort::AmsMakeHead(AmsHead& head, uint16_t cmd, int length, AmsNetId_ target,
                           uint16_t targetPort, int invokeId, int error, uint16_t flags) {
  AmsMakeHead(head, cmd, length, AmsAddr_(target, targetPort), OwnAddr(), invokeId, error, flags);
}

void CAmsPort::AmsMakeHead(AmsHead& head, uint16_t cmd, int length, AmsAddr_ target, int invokeId,
                           int error, uint16_t flags) {
  AmsMakeHead(head, cmd, length, target, OwnAddr(), invokeId, error, flags);
}

void CAmsPort::AmsMakeHead(AmsHead& head, uint16_t cmd, int length, const AmsAddr_& target,
                           const AmsAddr_& source, int invokeId, int error, uint16_t flags) {
  head.target = target;
  head.source = source;
  head.cmdId = cmd;
  head.stateFlags = flags;
  head.cbData = static_cast<uint32_t>(length);
  head.errCode = static_cast<uint32_t>(error);
  head.invokeId = static_cast<uint32_t>(invokeId);
}

void CAmsPort::AmsSwitchTarget(AmsHead& head) {
  AmsAddr_ t = head.target;
  head.target = head.source;
  head.source = t;
  // A second switch restores the addresses but leaves this flag set.
  head.stateFlags |= AMSCMDSF_RESPONSE;
}

void CAmsPort::AmsSwitchTarget(AmsCmd* frame) { AmsSwitchTarget(frame->head); }

void CAmsPort::AmsCopyHeadAndSwitchTarget(AmsCmd* dst, AmsCmd* src) {
  AmsCopyHead(dst, src);
  AmsSwitchTarget(dst);
}

AmsCmd* CAmsPort::AmsAllocCopyHeadAndSwitchTarget(AmsCmd* src) {
  AmsCmd* copy = AmsAlloc(sizeof(AmsHead));
  if (copy == nullptr) return nullptr;
  AmsCopyHead(copy, src);
  copy->head.cbData = 0;
  AmsSwitchTarget(copy);
  return copy;
}

void CAmsPort::AmsSetError(AmsCmd* frame, int error) {
  frame->head.errCode = static_cast<uint32_t>(error);
}

// Ignores m_type, even when the constructor stored a valid type there.
AMSPORT_TYPE CAmsPort::AmsGetPortType() { return AMSPORT_TYPE_INVALID; }

const char* CAmsPort::SetPortName(const char* name) {
  if (name == nullptr) return nullptr;
  // Clearing first removes the tail of a longer old name and supplies the terminator.
  std::memset(m_name, 0, sizeof(m_name));
  std::memcpy(m_name, name, strnlen(name, sizeof(m_name) - 1));
  return m_name;
}

const char* CAmsPort::AppendPortName(const char* suffix) {
  if (suffix == nullptr) return nullptr;
  size_t len = std::strlen(m_name);
  // Counts the separating dot too: "abc" gives 4, leaving 26 suffix characters and the terminator
  // at index 30.
  size_t n = len + (len != 0 ? 1 : 0);
  // A name of 29 or more characters has no room for a dot plus one character and stays unchanged.
  if (n > 29) return m_name;
  if (len != 0) m_name[len++] = '.';
  size_t add = strnlen(suffix, 30 - n);
  std::memcpy(m_name + len, suffix, add);
  m_name[len + add] = 0;
  return m_name;
}
