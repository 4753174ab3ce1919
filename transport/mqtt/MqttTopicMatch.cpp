// Topic-filter matching: whether a topic name falls under a subscription filter with the
// single-level '+' and multi-level '#' wildcards; the levels of a topic.
#include <cstring>

#include "transport/mqtt/MqttCodec.h"

static bool HasWildcard(const char* t) { return strpbrk(t, "+#") != nullptr; }

HRESULT MqttTopicMatchesSubscription(const char* filter, const char* topic) {
  if (!filter || !*filter || !topic || !*topic) return MQTT_E_INVALID_PARAM;
  const char* f = filter;
  const char* t = topic;
  while (*f) {
    bool levelStart = f == filter || f[-1] == '/';
    if (*f == '+') {
      if (!levelStart || (f[1] && f[1] != '/')) return MQTT_E_NOT_FOUND;
      for (; *t && *t != '/'; t++)
        if (*t == '+' || *t == '#') return MQTT_E_NOT_FOUND;
      f++;
      continue;
    }
    if (*f == '#') {
      if (!levelStart || f[1]) return MQTT_E_NOT_FOUND;
      return HasWildcard(t) ? MQTT_E_NOT_FOUND : 0;
    }
    if (*t == '+' || *t == '#') return MQTT_E_NOT_FOUND;
    if (*f != *t) {
      // "a/#" also matches the parent level "a".
      if (!*t && f[0] == '/' && f[1] == '#' && !f[2]) return 0;
      return MQTT_E_NOT_FOUND;
    }
    f++;
    t++;
  }
  return *t ? MQTT_E_NOT_FOUND : 0;
}

std::vector<std::string> MqttTopicLevels(const char* topic) {
  const char* rest = *topic == '/' ? topic + 1 : topic;
  std::vector<std::string> levels;
  const char* start = rest;
  for (const char* p = rest;; p++) {
    if (*p == '/' || *p == 0) {
      levels.emplace_back(start, p);
      if (*p == 0) break;
      start = p + 1;
    }
  }
  return levels;
}
