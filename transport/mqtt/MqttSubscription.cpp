// Stored subscription: the properties copy is one block holding the record, the user-property
// array and the NUL-terminated names and values one after another.
#include "transport/mqtt/MqttSubscription.h"

#include <cstring>

// Gives each subscription its own deep copy of the properties, so copies never share a block.
// Copying, assignment and destruction all go through CopyProperties, which frees the old block
// before building the new one; a new object starts with a null pointer, so nothing is freed then.
_MqttSubscription::_MqttSubscription(const _MqttSubscription& other)
    : options(other.options), spare(other.spare) {
  CopyProperties(other.properties);
}

_MqttSubscription& _MqttSubscription::operator=(const _MqttSubscription& other) {
  // Self-assignment must stop here, since CopyProperties would free the block it is about to read.
  if (this != &other) {
    options = other.options;
    spare = other.spare;
    CopyProperties(other.properties);
  }
  return *this;
}

_MqttSubscription::~_MqttSubscription() { CopyProperties(nullptr); }

void _MqttSubscription::CopyProperties(const MqttSubscribeProperties* props) {
  if (properties) {
    delete[] reinterpret_cast<uint8_t*>(properties);
    properties = nullptr;
  }
  if (!props) return;
  uint16_t count = props->userProperties ? props->userPropertyCount : 0;
  // With 8-byte pointers, one pair "a"/"bc" takes 24 + 16 + 3 + 2 = 45 bytes.
  size_t size = MqttAlign8(sizeof(MqttSubscribeProperties)) + count * sizeof(MqttUserProperty);
  for (uint16_t i = 0; i < count; i++)
    size += strlen(props->userProperties[i].name) + strlen(props->userProperties[i].value) + 2;
  uint8_t* block = new (std::nothrow) uint8_t[size];
  if (!block) return;
  auto* copy = new (block) MqttSubscribeProperties{};
  copy->subscriptionId = props->subscriptionId;
  copy->noLocal = props->noLocal;
  copy->retainAsPublished = props->retainAsPublished;
  copy->retainHandling = 0;  // travels in the options byte
  copy->userPropertyCount = count;
  auto* pairs =
      reinterpret_cast<MqttUserProperty*>(block + MqttAlign8(sizeof(MqttSubscribeProperties)));
  char* text = reinterpret_cast<char*>(pairs + count);
  for (uint16_t i = 0; i < count; i++) {
    size_t n = strlen(props->userProperties[i].name) + 1;
    memcpy(text, props->userProperties[i].name, n);
    // Points into the new block, so the caller's strings need not outlive the call and one
    // delete[] frees everything.
    pairs[i].name = text;
    text += n;
    n = strlen(props->userProperties[i].value) + 1;
    memcpy(text, props->userProperties[i].value, n);
    pairs[i].value = text;
    text += n;
  }
  copy->userProperties = count ? pairs : nullptr;
  properties = copy;
}
