/*
 * Builds the protobuf messages of a dial-back exchange, turns statuses into errors and text, and
 * sets a stream up against its resource limits. Peer IDs and addresses travel in their binary
 * form, not as text. A request comes from newDialMessage and its answer from one of the two
 * newDialResponse functions. Reservation ties reserved memory to an object's lifetime, so it must
 * be held while the stream's message is in use.
 */
#include "p2pstack/p2p/host/autonat/proto.h"

#include "util/log_sink.h"

namespace p2p::autonat {

namespace util = vantle::util;

const util::Logger& autonatLog() {
  static const util::Logger l("autonat");
  return l;
}

std::string String(ResponseStatus s) {
  switch (s) {
    case ResponseStatus::OK: return "OK";
    case ResponseStatus::E_DIAL_ERROR: return "E_DIAL_ERROR";
    case ResponseStatus::E_DIAL_REFUSED: return "E_DIAL_REFUSED";
    case ResponseStatus::E_BAD_REQUEST: return "E_BAD_REQUEST";
    case ResponseStatus::E_INTERNAL_ERROR: return "E_INTERNAL_ERROR";
  }
  // A number outside the enum, which a peer can send, is printed in decimal rather than lost.
  return std::to_string(static_cast<int32_t>(s));
}

std::string typeName(int32_t type) {
  if (type == pb::Message::DIAL) return "DIAL";
  if (type == pb::Message::DIAL_RESPONSE) return "DIAL_RESPONSE";
  return std::to_string(type);
}

std::string Error::Message() const { return fmt::format("AutoNAT error: {} ({})", Text, String(Status)); }

util::Error MakeError(ResponseStatus status, std::string text) {
  return util::MakeError<Error>(status, std::move(text));
}
// Null when the payload is absent or of another type. The pointer borrows from the error's payload
// and must not be kept beyond it.
const Error* AsError(const util::Error& err) { return dynamic_cast<const Error*>(err.payload()); }
bool IsDialError(const util::Error& err) {
  const auto* e = AsError(err);
  return e && e->IsDialError();
}
bool IsDialRefused(const util::Error& err) {
  const auto* e = AsError(err);
  return e && e->IsDialRefused();
}

// The order of addrs is kept, which matters because the service cuts an overlong list at its tail.
pb::Message newDialMessage(const peer::ID& self, std::span<const multiaddr::Multiaddr> addrs) {
  pb::Message m;
  m.set_type(pb::Message::DIAL);
  auto* pi = m.mutable_dial()->mutable_peer();
  const auto id = self.bytes();
  pi->set_id(std::string(reinterpret_cast<const char*>(id.data()), id.size()));
  for (const auto& a : addrs) {
    const auto b = a.bytes();
    pi->add_addrs(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  return m;
}

pb::Message::DialResponse newDialResponseOK(const multiaddr::Multiaddr& addr) {
  pb::Message::DialResponse r;
  r.set_status(static_cast<int32_t>(ResponseStatus::OK));
  const auto b = addr.bytes();
  r.set_addr(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  return r;
}

pb::Message::DialResponse newDialResponseError(ResponseStatus status, std::string text) {
  pb::Message::DialResponse r;
  r.set_status(static_cast<int32_t>(status));
  r.set_statustext(std::move(text));
  return r;
}

// Neither failure path creates a Reservation, so the destructor cannot release memory that was not
// reserved.
util::Result<std::unique_ptr<Reservation>> Reservation::Take(const std::shared_ptr<network::Stream>& s) {
  auto scope = s->Scope();
  if (auto st = scope->SetService(std::string(ServiceName)); !st.ok()) {
    autonatLog().Debugf("error attaching stream to autonat service: {}", st.error().Message());
    (void)s->Reset();
    return st.error();
  }
  if (auto st = scope->ReserveMemory(maxMsgSize, kPriorityAlways); !st.ok()) {
    autonatLog().Debugf("error reserving memory for autonat stream: {}", st.error().Message());
    (void)s->Reset();
    return st.error();
  }
  return std::unique_ptr<Reservation>(new Reservation(std::move(scope)));
}

// The amount must stay equal to what Take reserved, or the scope's accounting drifts.
Reservation::~Reservation() { scope_->ReleaseMemory(maxMsgSize); }

}  // namespace p2p::autonat
