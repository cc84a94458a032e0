// Arbitrary bodies through the decoding of every input record of the data-plane
// routes and the value rules behind it: no input may crash them, a decoded record must
// survive its own encoding, and a route-to-exit input that passes carries a bare IPv4
// exit address. The control-plane routes decode the same DHT and relay records (the
// relay body through DecodeRelayAddrs); the traffic-statistics socket's messages must
// give a request of 1 to 6000 samples or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/features/dataplane/inputs.h"
#include "api/features/network/statistics.h"
#include "model/controller.h"
#include "model/management.h"
#include "model/json.h"

namespace {

namespace md = vantle::model::dataplane;
namespace dpf = vantle::api::features::dataplane;

namespace codec = vantle::model::codec;

// The body is parsed once; each record decodes from the same document, as each route
// would decode it from its own parse.
const codec::Value* g_root = nullptr;

template <class T>
bool Decode(std::string_view, T& out) {
  codec::Decoder d;
  if (!g_root || !codec::Decode(*g_root, out, d)) return false;
  const std::string once = vantle::model::ToJson(out);
  T again{};
  if (!vantle::model::FromJson(once, again) || vantle::model::ToJson(again) != once) std::abort();
  return true;
}

template <class T>
void DecodeOnly(std::string_view body) {
  T v{};
  (void)Decode(body, v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto doc = codec::Document::Parse(body);
  const codec::Value root = doc ? doc->root() : codec::Value();
  g_root = doc ? &root : nullptr;

  if (md::SetNodeInput in{}; Decode(body, in)) (void)dpf::CheckNode(in.Node);
  if (md::AddNeighborInput in{}; Decode(body, in)) (void)dpf::CheckNodes(vantle::model::Items(in.Neighbor));
  if (md::EditNeighborInput in{}; Decode(body, in)) (void)dpf::CheckNode(in.Neighbor);
  if (md::RouteSubnetToExitInput in{}; Decode(body, in)) (void)dpf::CheckSubnets(vantle::model::Items(in.Subnet));
  if (md::MTUInput in{}; Decode(body, in)) {
    const int v = dpf::MTUValue(in.MTU);
    if ((in.MTU >= 0) != (v >= 0)) std::abort();
  }
  if (md::RenameInput in{}; Decode(body, in)) (void)md::Validate(in);
  if (md::RouteToExitInput in{}; Decode(body, in)) {
    if (dpf::PrepareRouteToExit(in) && in.ExitNode.IP.find('/') != std::string::npos) std::abort();
  }
  if (auto r = dpf::DecodeRelayAddrs(body)) {
    md::SelfOwnRelayAddrsInput plain{};
    if (!Decode(body, plain) || vantle::model::ToJson(plain) != vantle::model::ToJson(r->in)) std::abort();
    if (!r->hasRateLimit && r->in.RateLimitMbps != 0) std::abort();
  }
  DecodeOnly<md::Link>(body);
  DecodeOnly<md::Service>(body);
  DecodeOnly<md::ServiceWhitelistInput>(body);
  DecodeOnly<md::ExitNodeModeInput>(body);
  DecodeOnly<md::LANSubnetSharingInput>(body);
  DecodeOnly<md::TunnelModeInput>(body);
  DecodeOnly<md::DHTConfigInput>(body);
  DecodeOnly<vantle::model::controller::DHTConfigInput>(body);
  if (vantle::model::network::GetStatisticsInput in{}; Decode(body, in)) {
    auto r = vantle::api::features::network::ParseStatisticsRequest(body);
    if (!r || r->samples < 1 || r->samples > 6000) std::abort();
  } else if (vantle::api::features::network::ParseStatisticsRequest(body)) {
    std::abort();
  }
  (void)dpf::RefreshFlag(body);
  (void)dpf::CheckStatusValue(body);
  g_root = nullptr;
  return 0;
}
