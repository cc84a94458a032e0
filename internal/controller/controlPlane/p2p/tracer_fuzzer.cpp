// Hole-punching payloads carrying texts from peers and sockets (error texts, remote
// addresses): their JSON form always reads back as an object, and the logged map text
// is always made.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/controller/controlPlane/p2p/tracer.h"
#include "p2pstack/p2p/protocol/holepunch/event_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hp = ::p2p::holepunch;
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto n = static_cast<int64_t>(text.size()) * 0x9E3779B97F4A7C15ll;
  hp::Event e;
  switch (data[0] % 5) {
    case 0: e.Evt = hp::DirectDialEvt{bool(data[0] & 8), vantle::util::Duration(n), text}; break;
    case 1: e.Evt = hp::EndHolePunchEvt{bool(data[0] & 8), vantle::util::Duration(n), text}; break;
    case 2: e.Evt = hp::ProtocolErrorEvt{text}; break;
    case 3: e.Evt = hp::StartHolePunchEvt{{text, text.substr(0, text.size() / 2)}, vantle::util::Duration(n)}; break;
    default: e.Evt = hp::HolePunchAttemptEvt{static_cast<int>(n)}; break;
  }
  auto j = nlohmann::json::parse(hp::EvtJSON(e.Evt), nullptr, false);
  if (!j.is_object()) std::abort();
  const auto line = vantle::controlplane::overlay::PayloadMapText(e);
  if (line.rfind("map[", 0) != 0 || line.back() != ']') std::abort();
  return 0;
}
