// The agent-to-agent wire format: one JSON control message per direction on a stream
// of "/dataplane/v1/agenttoagent", {"ctl_type","data","error"} with the payload's own
// JSON document as base64 in "data" (null when there is none). The end of a message is
// the end of the sender's write direction.
//
// The request table names, for each of the 17 request types, whether it carries a
// payload, whether it changes the answering agent (then only its administrators may
// send it), and whether serving it signals the announcement trigger. DecodeRequest is
// the whole parsing of an inbound message: what it accepts the handler may act on;
// what it refuses resets the stream.
//
// Thread safety: the table is immutable; every function is reentrant.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"
#include "model/dataplane.h"

namespace vantle::dataplane::agenttoagent {

namespace md = vantle::model::dataplane;

inline constexpr std::string_view kProtocol = "/dataplane/v1/agenttoagent";
// One exchange, either side, from opening the stream to the end of the reply. A NAT
// type answer waits for the peer's detection, which may take its full 60 s.
inline constexpr std::chrono::seconds kExchangeLimit{10};
inline constexpr std::chrono::seconds kNATExchangeLimit{75};
// Past these sizes a message is not read on: the stream is reset.
inline constexpr size_t kMessageCap = 64 * 1024;
inline constexpr size_t kAnnouncementCap = 1024 * 1024;

inline constexpr std::string_view kAnnouncementType = "AgentToAgentInfo";
inline constexpr std::string_view kResponseSuffix = "Response";

enum class Payload { None, Required, Optional };

struct RequestKind {
  std::string_view type;
  Payload payload;
  bool changes;  // changes the answering agent: administrators only
  bool trigger;  // a served success signals the announcement trigger
};

// The 17 request types, the announcement last.
std::span<const RequestKind> RequestKinds();
// Null for a type that is not a request (a reply type included).
const RequestKind* FindRequestKind(std::string_view type);
std::string ReplyType(std::string_view requestType);

// The message as written: all three keys, data null when empty.
std::string EncodeCtlMsg(std::string_view type, std::string_view data, std::string_view error);
// A message as read. Errors: not JSON, not an object, a member of the wrong type, bad
// base64.
util::Result<md::CtlMsg> ParseCtlMsg(std::string_view bytes);

// The payload record of each request type (monostate: none, or an optional one that
// was absent or unreadable).
using RequestPayload =
    std::variant<std::monostate, md::ServicesInput, md::Service, md::DHTConfigInput, md::RenameInput,
                 md::TunnelModeInput, md::ExitNodeModeInput, md::ServiceWhitelistInput, md::RouteToExitInput,
                 md::LANSubnetSharingInput, md::AgentToAgentInfo>;

struct Request {
  const RequestKind* kind = nullptr;
  RequestPayload payload;
};

// Parses an inbound message: the message, a type of the table, and a required payload
// that decodes into its record; a message above kMessageCap must be an announcement.
// A payload marked none is not looked at; an optional one that does not decode reads
// as absent.
util::Result<Request> DecodeRequest(std::string_view bytes);

}  // namespace vantle::dataplane::agenttoagent
