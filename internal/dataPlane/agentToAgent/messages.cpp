/*
 * Turns control messages into JSON text and back and decides which inbound requests are accepted.
 * DecodeRequest checks the size, parses the envelope, looks the type up in one constant table,
 * checks the size again for that type and then decodes the payload; the request it returns points
 * into the table. Replies are not looked up: callers parse them with ParseCtlMsg and compare the
 * type with ReplyType. A new request type with a payload needs both a table row and a branch in
 * DecodePayload.
 */
#include "internal/dataPlane/agentToAgent/messages.h"

#include <array>

#include "model/json.h"

namespace vantle::dataplane::agenttoagent {
namespace {

// The count is written by hand: one row too many does not compile, while one too few leaves a
// blank last entry that would match an empty type.
constexpr std::array<RequestKind, 17> kRequestKinds{{
    {"GetNATType", Payload::None, false, false},
    {"GetServices", Payload::Optional, false, false},
    {"EditService", Payload::Required, true, true},
    {"GetDHTConfig", Payload::None, false, false},
    {"SetDHTConfig", Payload::Required, true, false},
    {"RenameConfig", Payload::Required, true, false},
    {"GetTunnelMode", Payload::None, false, false},
    {"SetTunnelMode", Payload::Required, true, true},
    {"GetExitNodeConfig", Payload::None, false, false},
    {"SetExitNodeConfig", Payload::Required, true, true},
    {"SetServiceWhitelist", Payload::Required, true, true},
    {"GetRouteToExitConfig", Payload::None, false, false},
    {"SetRouteToExitConfig", Payload::Required, true, true},
    {"GetTransportCapability", Payload::None, false, false},
    {"GetLANSubnetSharingConfig", Payload::None, false, false},
    {"SetLANSubnetSharingConfig", Payload::Required, true, true},
    // A neighbour's own settings, stored as its copy: it changes nothing of this agent.
    {kAnnouncementType, Payload::Required, false, false},
}};

// The variant alternative follows from T, so each record type may appear just once in
// RequestPayload.
template <class T>
util::Result<RequestPayload> As(std::string_view text) {
  T rec{};
  VTRY(model::FromJson(text, rec));
  return RequestPayload(std::move(rec));
}

// The final return yields monostate as a success. DecodeRequest returns before this call for types
// without a payload, so a type that has one must get its own branch here.
util::Result<RequestPayload> DecodePayload(std::string_view type, std::string_view text) {
  if (type == "GetServices") return As<md::ServicesInput>(text);
  if (type == "EditService") return As<md::Service>(text);
  if (type == "SetDHTConfig") return As<md::DHTConfigInput>(text);
  if (type == "RenameConfig") return As<md::RenameInput>(text);
  if (type == "SetTunnelMode") return As<md::TunnelModeInput>(text);
  if (type == "SetExitNodeConfig") return As<md::ExitNodeModeInput>(text);
  if (type == "SetServiceWhitelist") return As<md::ServiceWhitelistInput>(text);
  if (type == "SetRouteToExitConfig") return As<md::RouteToExitInput>(text);
  if (type == "SetLANSubnetSharingConfig") return As<md::LANSubnetSharingInput>(text);
  if (type == kAnnouncementType) return As<md::AgentToAgentInfo>(text);
  return RequestPayload();
}

}  // namespace

std::span<const RequestKind> RequestKinds() { return kRequestKinds; }

// The match is exact, case included. The pointer goes into the static table and stays valid for
// the life of the program.
const RequestKind* FindRequestKind(std::string_view type) {
  for (const auto& k : kRequestKinds) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

std::string ReplyType(std::string_view requestType) {
  std::string out(requestType);
  out += kResponseSuffix;
  return out;
}

std::string EncodeCtlMsg(std::string_view type, std::string_view data, std::string_view error) {
  md::CtlMsg m;
  m.CtlType = std::string(type);
  // Data takes the plain bytes; the JSON writer does the base64, so callers must not encode
  // beforehand.
  m.Data.assign(data.begin(), data.end());
  m.Error = std::string(error);
  return model::ToJson(m);
}

util::Result<md::CtlMsg> ParseCtlMsg(std::string_view bytes) { return model::ParseJson<md::CtlMsg>(bytes); }

util::Result<Request> DecodeRequest(std::string_view bytes) {
  // The type is not known before parsing, so the larger cap is applied first and bounds what the
  // parser is given.
  if (bytes.size() > kAnnouncementCap) return util::Error::New("control message too large");
  VTRY_ASSIGN(md::CtlMsg msg, ParseCtlMsg(bytes));
  Request req;
  req.kind = FindRequestKind(msg.CtlType);
  if (!req.kind) return util::Errorf("unknown control message type {:?}", msg.CtlType);
  // The cap counts the encoded message, not the payload: 48 KiB of payload is already 64 KiB of
  // base64, so a request's payload must stay below that.
  if (bytes.size() > kMessageCap && req.kind->type != kAnnouncementType) {
    return util::Error::New("control message too large");
  }
  // The payload's content is ignored here, but "data" that is not valid base64 has already failed
  // in ParseCtlMsg.
  if (req.kind->payload == Payload::None) return req;
  if (msg.Data.empty()) {
    if (req.kind->payload == Payload::Required) return util::Errorf("{} without payload", msg.CtlType);
    return req;
  }
  const std::string_view text(reinterpret_cast<const char*>(msg.Data.data()), msg.Data.size());
  auto payload = DecodePayload(req.kind->type, text);
  if (!payload) {
    if (req.kind->payload == Payload::Required) {
      return util::Errorf("{} payload: {}", msg.CtlType, payload.error().Message());
    }
    return req;
  }
  req.payload = std::move(*payload);
  return req;
}

}  // namespace vantle::dataplane::agenttoagent
