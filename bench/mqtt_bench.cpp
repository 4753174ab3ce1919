// Publish throughput of the system's MQTT client core through a mosquitto broker started here,
// beside mosquitto_pub publishing the same messages in the same run. Each iteration sends a batch
// of messages and ends when a subscriber (our client) has received all of them from the broker,
// so both publishers are timed through the broker alike; mosquitto_pub's time includes its
// process start.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "tests/transport/MosquittoBroker.h"
#include "tests/transport/MqttTcpTestClient.h"

namespace {

constexpr int kMessages = 5000;
constexpr size_t kPayload = 100;

struct Setup {
  CMosquittoBroker broker;
  std::unique_ptr<CMqttTcpTestClient> subscriber;
  size_t received = 0;  // messages the subscriber has seen so far
  bool ok = false;

  Setup() {
    broker.AddConfig("max_queued_messages 0");
    if (!broker.Start()) return;
    subscriber = std::make_unique<CMqttTcpTestClient>(4, "bench-sub");
    if (subscriber->Connect(broker.Port()) != 0) return;
    if (subscriber->Subscribe("bench/#", 1, true) < 0 || !subscriber->WaitAcknowledged(5000))
      return;
    ok = true;
  }
  bool WaitAll() {
    received += kMessages;
    return subscriber->WaitMessages(received, 60000);
  }
};

Setup& Shared() {
  static Setup s;
  return s;
}

std::string Payload() { return std::string(kPayload, 'p'); }

void BM_MvClientPublish(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("mosquitto not available");
  const uint8_t qos = uint8_t(state.range(0));
  CMqttTcpTestClient pub(4, "bench-pub");
  if (pub.Connect(s.broker.Port()) != 0) return state.SkipWithError("connect failed");
  const std::string payload = Payload();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; i++)
      if (pub.Publish("bench/mv", payload, qos) < 0) return state.SkipWithError("publish failed");
    if (!s.WaitAll()) return state.SkipWithError("messages missing");
    if (qos && !pub.WaitAcknowledged(60000)) return state.SkipWithError("acks missing");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  pub.Disconnect();
}

void BM_MosquittoPub(benchmark::State& state) {
  Setup& s = Shared();
  if (!s.ok) return state.SkipWithError("mosquitto not available");
  const std::string qos = std::to_string(state.range(0));
  std::string lines;
  for (int i = 0; i < kMessages; i++) lines += Payload() + "\n";
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CChildProcess pub;
    if (!pub.Start({"mosquitto_pub", "-p", s.broker.PortText(), "-q", qos, "-t", "bench/mp", "-l"},
                   false, s.broker.Log(), &lines))
      return state.SkipWithError("mosquitto_pub did not start");
    if (!s.WaitAll()) return state.SkipWithError("messages missing");
    if (pub.Wait(60000) != 0) return state.SkipWithError("mosquitto_pub failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

}  // namespace

BENCHMARK(BM_MvClientPublish)
    ->ArgName("qos")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MosquittoPub)
    ->ArgName("qos")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
