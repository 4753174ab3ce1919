// Event-message texts of the logger server: messages with flag 0x0400 carry an event class GUID
// and an event id instead of a text; the text comes from the boot project's
// "CurrentEventMessages.xml", its "{k}" placeholders are rewritten into printf conversions of the
// message's argument list, and "[E<id>]" and "[S{GUID}E<id>]" references are replaced by the texts
// of those events.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "service/logging/SysLog.h"
#include "sysutil/adslogtext/AdsLogStringEx.h"

namespace {

// Builds the text of an event message from an XML document of event texts. EventMessageText loads
// the document when it is empty, splits the payload into argument list and packed arguments, and
// finds the text with SearchEvent. That text passes through EscapePercent, RewritePlaceholders and
// the formatter, in this order, and ReplaceSubMessages inserts the referenced events last. The
// document stays loaded between messages until it is reset.
std::string GuidText(const _GUID& g) {
  // The braced GUID takes 38 characters and the NUL one more.
  char buf[40];
  snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
           g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
           g.Data4[6], g.Data4[7]);
  return buf;
}

// '%' of an event text is literal text, not a conversion.
std::string EscapePercent(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    // Must run before RewritePlaceholders puts in real conversions: "{0} at 5%" becomes "{0} at
    // 5%%" first and "%d at 5%%" afterwards.
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

std::string CSysLog::SearchEvent(const pugi::xml_document& doc, const _GUID& guid, uint32_t eventId,
                                 uint32_t language) {
  std::string query =
      "//MvEventSources/Source[translate(GUID,'abcdef', 'ABCDEF') = '" + GuidText(guid) + "']";
  pugi::xml_node source;
  try {
    source = doc.select_node(query.c_str()).node();
    if (!source) return {};
    char q[64];
    pugi::xml_node event;
    // The id is compared as text, so each spelling needs its own query: 171 is looked for as
    // "171", "#xab" and "#xAB". Mixed case or leading zeros do not match.
    const char* forms[] = {"Event[Id = \"%u\"]", "Event[Id = \"#x%x\"]", "Event[Id = \"#x%X\"]"};
    for (const char* f : forms) {
      snprintf(q, sizeof(q), f, eventId);
      event = source.select_node(q).node();
      if (event) break;
    }
    if (!event) return {};
    snprintf(q, sizeof(q), "Message[LcId = '%u']", language);
    pugi::xml_node message = event.select_node(q).node();
    // Without a message in the wanted language, the first one in any language is used.
    if (!message) message = event.child("Message");
    if (!message) return {};
    // An event whose message is empty looks the same to the callers as one that was not found.
    return message.text().get();
  } catch (const pugi::xpath_exception&) {
    return {};
  }
}

void CSysLog::ReplaceSubMessages(std::string& text, const pugi::xml_document& doc,
                                 const _GUID& guid, uint32_t language) {
  // Counted across both loops. The limit ends the work when events refer to each other in a
  // circle.
  int expansions = 0;
  // The search goes on one character after the start of the inserted text, so references further
  // inside that text are expanded too.
  for (size_t pos = text.find("[E"); pos != std::string::npos && expansions < kMaxSubMessages;
       pos = text.find("[E", pos + 1)) {
    int id = 0, used = 0;
    // sscanf returns 1 even when the closing bracket is missing; %n is reached only after the
    // bracket, so used stays 0 in that case.
    if (sscanf(text.c_str() + pos, "[E%d]%n", &id, &used) != 1 || used == 0) continue;
    std::string sub = SearchEvent(doc, guid, static_cast<uint32_t>(id), language);
    if (sub.empty()) continue;
    int printed = snprintf(nullptr, 0, "[E%d]", id);
    text.replace(pos, static_cast<size_t>(printed), sub);
    ++expansions;
  }
  // Starts again at the front, so references of this form brought in by the first loop are found
  // as well.
  for (size_t pos = text.find("[S{"); pos != std::string::npos && expansions < kMaxSubMessages;
       pos = text.find("[S{", pos + 1)) {
    std::string rest = text.substr(pos);
    // Works on an upper-case copy so that a lower-case "e" before the id matches too; positions
    // are the same in both strings.
    for (char& c : rest) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    _GUID g{};
    unsigned int d1 = 0;
    unsigned short d2 = 0, d3 = 0;
    unsigned char b[8] = {};
    int id = 0, used = 0;
    int fields =
        sscanf(rest.c_str(),
               "[S{%08X-%04hX-%04hX-%02hhX%02hhX-%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX}E%d]%n", &d1,
               &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &id, &used);
    // Eleven parts of the GUID and the id make twelve fields.
    if (fields != 12 || used == 0) continue;
    g.Data1 = d1;
    g.Data2 = d2;
    g.Data3 = d3;
    memcpy(g.Data4, b, 8);
    std::string sub = SearchEvent(doc, g, static_cast<uint32_t>(id), language);
    if (sub.empty()) continue;
    // The 38 stands for the braced GUID: for id 7, "[SE7]" has 5 characters, which makes 43 for
    // the whole reference.
    size_t length = static_cast<size_t>(snprintf(nullptr, 0, "[SE%d]", id)) + 38;
    text.replace(pos, length, sub);
    ++expansions;
  }
}

bool CSysLog::RewritePlaceholders(std::string& format, const std::string& arguments) {
  // No arguments: the text stays unchanged, with any braces in it.
  if (arguments.size() < 2) return true;
  size_t pairs = arguments.size() / 2;
  // Here i counts pairs of characters in the list and k counts placeholders. They drift apart at
  // "%lld", which fills two pairs but belongs to one placeholder.
  for (size_t i = 0, k = 0; i < pairs; ++k) {
    std::string mark = "{" + std::to_string(k);
    size_t pos = format.find(mark);
    // A false result makes EventMessageText drop the message, so it is neither logged nor
    // published.
    if (pos == std::string::npos || arguments[2 * i] != '%') return false;
    format.erase(pos, mark.size());
    std::string width, conversion;
    // With the list "%d%d", "Axis {0} at {1,x4}" becomes "Axis %d at %04x": the letter replaces
    // the argument's own conversion, and the digit becomes a zero-padded width.
    if (pos < format.size() && format[pos] == ',') {
      format.erase(pos, 1);
      if (pos < format.size() && (format[pos] == 'x' || format[pos] == 'X')) {
        conversion = format[pos];
        format.erase(pos, 1);
      }
      if (pos < format.size() && format[pos] >= '1' && format[pos] <= '9') {
        width = std::string("0") + format[pos];
        format.erase(pos, 1);
      }
    }
    if (pos < format.size()) format.erase(pos, 1);  // the closing brace
    format.insert(pos, 1, '%');
    size_t at = pos + 1;
    if (2 * i + 2 < arguments.size() && arguments[2 * i + 1] == 'l' &&
        arguments[2 * i + 2] == 'l') {
      format.insert(at, "ll");
      at += 2;
      // Steps to the second pair, so that for "%lld" the conversion below is read from index 3,
      // the 'd'.
      ++i;
    }
    // A width without a conversion takes the argument's own conversion.
    if (conversion.empty()) conversion = 2 * i + 1 < arguments.size() ? arguments[2 * i + 1] : 'd';
    format.insert(at, width + conversion);
    ++i;
  }
  return true;
}

bool CSysLog::EventMessageText(const AdsLogHeader& header, const uint8_t* payload,
                               uint32_t payloadLength, std::string& text) {
  if (!m_eventMsgDoc.document_element()) {
    std::string file = m_bootDir + "CurrentEventMessages.xml";
    if (m_bootDir.empty() || !m_eventMsgDoc.load_file(file.c_str())) {
      // Without the boot project's messages the event is still logged and published, empty.
      m_eventMsgDoc.reset();
      text.clear();
      return true;
    }
  }
  // The format text (bounded by the payload), then the packed arguments.
  const char* fmt = reinterpret_cast<const char*>(payload);
  size_t fmtLength = strnlen(fmt, payloadLength);
  std::string format(fmt, fmtLength);
  // If no NUL is found, the offset is the payload length and no arguments remain, so the
  // subtraction below cannot wrap.
  uint32_t argOffset =
      fmtLength < payloadLength ? static_cast<uint32_t>(fmtLength) + 1 : payloadLength;
  const uint8_t* args = payload + argOffset;
  uint32_t argLength = payloadLength - argOffset;

  uint32_t flags = header.msgCtrl;
  std::string prefix;
  size_t consumed = 0;
  auto starts = [&](const char* s) { return format.compare(0, strlen(s), s) == 0; };
  // The longest form is tested first, since "%s%d" also starts with "%s". A list "%s%d%f" gives
  // the prefix "%s (%d): " and leaves "%f" for the placeholders.
  if ((flags & ADSLOG_EVENT_SOURCE_NAME) && (flags & ADSLOG_EVENT_SOURCE_ID) &&
      (starts("%s%d") || starts("%s%x"))) {
    prefix = format[3] == 'x' ? "%s (0x%08x): " : "%s (%d): ";
    consumed = 4;
  } else if ((flags & ADSLOG_EVENT_SOURCE_NAME) && starts("%s")) {
    prefix = "%s: ";
    consumed = 2;
  } else if ((flags & ADSLOG_EVENT_SOURCE_ID) && (starts("%d") || starts("%x"))) {
    prefix = format[1] == 'x' ? "0x%08x: " : "%d: ";
    consumed = 2;
  }
  // Only the list is shortened. The packed arguments keep their start, because the prefix
  // conversions take the first values when the text is formatted.
  std::string arguments = format.substr(consumed);

  _GUID guid;
  static_assert(sizeof(guid) == sizeof(header.deviceName));
  // For event messages the device name field carries the GUID of the event class as raw bytes.
  memcpy(&guid, header.deviceName, sizeof(guid));
  std::string eventText = SearchEvent(m_eventMsgDoc, guid, header.msgId, kLanguage);

  CAdsLogStringEx out;
  if (eventText.empty()) {
    // The source is still printed, which uses up its own arguments, and the error follows it; the
    // message goes on to be logged and published.
    if (!prefix.empty()) {
      out.FormatLogMessage(prefix.c_str(), argLength, args);
      text = out.GetBuffer();
    }
    char tail[128];
    snprintf(tail, sizeof(tail), "Logger error: EventID (%u, %s) not found", header.msgId,
             GuidText(guid).c_str());
    text += tail;
    return true;
  }

  // The prefix stays unescaped because its conversions have to work.
  std::string working = prefix + EscapePercent(eventText);
  if (!RewritePlaceholders(working, arguments)) return false;
  out.FormatLogMessage(working.c_str(), argLength, args);
  text = out.GetBuffer();
  // Done after formatting, so a '%' in an inserted text stays literal and its own placeholders are
  // not filled.
  ReplaceSubMessages(text, m_eventMsgDoc, guid, kLanguage);
  return true;
}
