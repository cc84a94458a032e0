// The in-memory peer store and its books.
//
// The store forwards each operation to the one book that holds the data: the address
// book (addr_book.h), the key book, the proto book (256 independently locked segments
// chosen by the last byte of the peer ID, at most max_protos protocols per peer), the
// metadata book and the latency averages. Each book has its own reader-writer lock
// and no operation holds two, so the store needs no lock order. Only the address
// book's collection runs in the background; Close stops it and the store stays
// usable. Keys, protocols, metadata and latencies live until RemovePeer.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "p2pstack/p2p/host/peerstore/addr_book.h"
#include "p2pstack/p2p/host/peerstore/peerstore.h"

namespace p2p::peerstore {

// The weight of a new sample in the latency average.
inline constexpr double LatencySmoothing = 0.1;

extern const vantle::util::Error& ErrTooManyProtocols;  // "too many protocols"

struct ProtoBookConfig {
  std::size_t max_protos = 128;
};
// Changes the proto book's configuration; an error stops its construction.
using ProtoBookOption = std::function<vantle::util::Status(ProtoBookConfig&)>;
ProtoBookOption WithMaxProtocols(std::size_t n);

// An option of NewPeerstore: for the address book or for the proto book.
using Option = std::variant<AddrBookOption, ProtoBookOption>;

// Builds the store (its address book's collection starts). An empty option fails
// with "unexpected peer store option: <nil>"; a failing proto-book option's error is
// returned.
vantle::util::Result<std::shared_ptr<Peerstore>> NewPeerstore(std::vector<Option> opts = {});

std::shared_ptr<KeyBook> NewKeyBook();
vantle::util::Result<std::shared_ptr<ProtoBook>> NewProtoBook(std::vector<ProtoBookOption> opts = {});
std::shared_ptr<PeerMetadata> NewPeerMetadata();
std::shared_ptr<Metrics> NewMetrics();

}  // namespace p2p::peerstore
