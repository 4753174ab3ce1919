// A stored subscription of the client core: the options byte as sent in SUBSCRIBE and an owned
// copy of its MQTT 5 subscribe properties, so that it can be sent again after a reconnect.
#pragma once

#include "transport/mqtt/MqttTypes.h"

struct _MqttSubscription {
  uint8_t options = 0;  // QoS bits 0-1, no local bit 2, retain as published bit 3, handling 4-5
  uint8_t spare = 0;
  MqttSubscribeProperties* properties = nullptr;  // one allocation, null when none

  _MqttSubscription() = default;
  _MqttSubscription(const _MqttSubscription& other);
  _MqttSubscription& operator=(const _MqttSubscription& other);
  ~_MqttSubscription();
  // Frees any held copy, then copies `props` (null gives no copy; so does a failed allocation).
  void CopyProperties(const MqttSubscribeProperties* props);
};
