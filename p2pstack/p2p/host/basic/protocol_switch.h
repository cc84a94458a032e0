// The host's protocol switch: multistream-select's responder with one host handler per
// registered protocol. Entries are asked in registration order, and a registration
// under a name that exists replaces it and moves it to the end. Safe from any thread;
// Negotiate and Handle block on the stream; Match does not.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "p2pstack/core/host/host.h"
#include "p2pstack/multistream/multistream.h"

namespace p2p::basichost {

class MultistreamSwitch final : public host::ProtocolSwitch {
 public:
  void AddHandler(const host::ProtocolID& proto, host::HandlerFunc handler) override;
  void AddHandlerWithFunc(const host::ProtocolID& proto, host::MatchFunc match, host::HandlerFunc handler) override;
  vantle::util::Status Handle(std::shared_ptr<manet::ReadWriteCloser> rwc) override;
  vantle::util::Result<Negotiated> Negotiate(std::shared_ptr<manet::ReadWriteCloser> rwc) override;
  std::vector<host::ProtocolID> Protocols() const override;
  void RemoveHandler(const host::ProtocolID& proto) override;
  // The handler that takes a proposed name, as Negotiate would choose it (never blocks).
  std::optional<host::HandlerFunc> Match(std::string_view name) const { return mux_.Match(name); }

 private:
  multistream::MultistreamMuxer<host::HandlerFunc> mux_;
};

}  // namespace p2p::basichost
