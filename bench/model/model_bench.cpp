// The cost of reading controller documents with keys matched without case: a 64 KiB
// inventory-report reply (relay lists, the data plane with its neighbours, the device
// decision) decoded with exact keys and without case, from the same text; and, for
// scale, the same reply with every key upper-cased, which only the second can read.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "model/controller.h"
#include "model/json.h"

namespace vantle::model {
namespace {

namespace ctl = controller;

std::string Reply() {
  ctl::InventoryReportResponse r;
  r.ReportMode = "auto";
  r.LogPrograms = std::vector<std::string>{"daemon", "gui"};
  r.DataPlaneRelay = ctl::DataPlaneRelay{std::vector<std::string>{"/ip4/203.0.113.1/udp/4002/quic-v1/p2p/relay-a"},
                                         std::vector<std::string>{}, 8};
  r.ControlPlaneRelay = ctl::ControlPlaneRelay{std::vector<std::string>{"/ip4/203.0.113.2/udp/4002/quic-v1/p2p/relay-b"},
                                               std::vector<std::string>{}, 8};
  r.DataPlane.emplace();
  r.DataPlane->Id = "12D3KooWSelf";
  r.DataPlane->Neighbors.emplace();
  for (int i = 0; ToJson(r).size() < 64 * 1024; ++i) {
    dataplane::Node n;
    n.IpAddr = "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "/16";
    n.Id = "12D3KooWPeer" + std::to_string(i);
    n.DeviceName = "host-" + std::to_string(i);
    n.OS = "Linux";
    n.LAN = std::vector<std::string>{"192.168." + std::to_string(i % 250) + ".0/24"};
    n.ExpireTime = "2030-01-01 00:00:00 +0000 UTC";
    r.DataPlane->Neighbors->push_back(n);
  }
  r.DeviceAuth = ctl::DeviceAuthDecision{1, true, "session", "verified", true, "", 0, "", ""};
  return ToJson(r);
}

// Every key of the text in upper case (the keys of this reply hold no escapes).
std::string UpperKeys(std::string text) {
  bool inString = false, key = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') {
      if (inString && key) text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
      continue;
    }
    if (!inString) {
      std::size_t end = text.find('"', i + 1);
      key = end != std::string::npos && end + 1 < text.size() && text[end + 1] == ':';
    }
    inString = !inString;
  }
  return text;
}

void Decode(benchmark::State& state, const std::string& text, codec::DecodeOptions options) {
  for (auto _ : state) {
    ctl::InventoryReportResponse r;
    if (!FromJson(text, r, options).ok()) std::abort();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReplyExactKeys(benchmark::State& state) { Decode(state, Reply(), {}); }
void BM_ReplyKeysWithoutCase(benchmark::State& state) { Decode(state, Reply(), kControllerDocument); }
void BM_ReplyUpperKeysWithoutCase(benchmark::State& state) { Decode(state, UpperKeys(Reply()), kControllerDocument); }

BENCHMARK(BM_ReplyExactKeys)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyKeysWithoutCase)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReplyUpperKeysWithoutCase)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantle::model

BENCHMARK_MAIN();
