// The JSON form of a scope's class: what kind of scope a name names, and its parts.
#include <nlohmann/json.hpp>

#include "p2pstack/p2p/host/resource-manager/trace.h"

namespace p2p::rcmgr {
namespace {

constexpr std::string_view kSpanMark = ".span-";
constexpr std::string_view kPeerMark = "peer:";

// The parts of a scope name; empty parts are left out of the JSON form.
struct scopeParts {
  // Each part views the text passed to classify, while cls views a string literal, so the parts
  // are usable only as long as that text lives.
  std::string_view cls{};
  std::string_view conn{}, stream{}, peer{}, service{}, protocol{};
};

// The text before the "peer:" of a per-peer sub-scope, without the joining ".".
std::string_view beforePeer(std::string_view rest, size_t peerAt) {
  // With "foo.peer:X", peerAt is 4 and the result is "foo". At 0 nothing precedes the mark, and
  // peerAt - 1 would wrap around to a huge length.
  return peerAt == 0 ? std::string_view() : rest.substr(0, peerAt - 1);
}

std::optional<scopeParts> classify(std::string_view n) {
  for (std::string_view whole : {"system", "transient", "allowlistedSystem", "allowlistedTransient"}) {
    if (n == whole) return scopeParts{.cls = whole};
  }
  if (n.starts_with("conn-")) return scopeParts{.cls = "conn", .conn = n.substr(5)};
  if (n.starts_with("stream-")) return scopeParts{.cls = "stream", .stream = n.substr(7)};
  if (n.starts_with(kPeerMark)) return scopeParts{.cls = "peer", .peer = n.substr(kPeerMark.size())};
  for (auto [prefix, cls, sub] : {std::tuple{std::string_view("service:"), "service", "service-peer"},
                                  std::tuple{std::string_view("protocol:"), "protocol", "protocol-peer"}}) {
    if (!n.starts_with(prefix)) continue;
    std::string_view rest = n.substr(prefix.size());
    scopeParts p;
    std::string_view* id = prefix == "service:" ? &p.service : &p.protocol;
    // The first "peer:" splits the rest: "service:foo.peer:X" gives class "service-peer", service
    // "foo" and peer "X", while "service:foo" stays a plain "service".
    if (size_t at = rest.find(kPeerMark); at != std::string_view::npos) {
      p.cls = sub;
      *id = beforePeer(rest, at);
      p.peer = rest.substr(at + kPeerMark.size());
    } else {
      p.cls = cls;
      *id = rest;
    }
    return p;
  }
  return std::nullopt;
}

}  // namespace

vantle::util::Result<std::string> scopeClass::MarshalJSON() const {
  std::string_view owner = name, span;
  // Cut at the first mark, so a nested span is classed by its outermost owner:
  // "system.span-1.span-2" gives owner "system" and span "1.span-2".
  if (size_t at = name.find(kSpanMark); at != std::string_view::npos) {
    owner = name.substr(0, at);
    span = name.substr(at + kSpanMark.size());
  }
  auto p = classify(owner);
  if (!p) return vantle::util::Errorf("unrecognized scope: {}", name);
  // The ordered type keeps insertion order, so "Class" comes first and the other keys follow in
  // the order of the list below.
  nlohmann::ordered_json o;
  o["Class"] = p->cls;
  for (auto [key, v] : {std::pair{"Conn", p->conn}, std::pair{"Stream", p->stream}, std::pair{"Service", p->service},
                        std::pair{"Protocol", p->protocol}, std::pair{"Peer", p->peer}, std::pair{"Span", span}}) {
    if (!v.empty()) o[key] = v;
  }
  try {
    // dump throws when a string is not valid UTF-8, which a name's parts may not be; the caller
    // then gets an error instead of an exception.
    return o.dump();
  } catch (const nlohmann::json::exception& e) {
    return vantle::util::Errorf("json: {}", e.what());
  }
}

}  // namespace p2p::rcmgr
