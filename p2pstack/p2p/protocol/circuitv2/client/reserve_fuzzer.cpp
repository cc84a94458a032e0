// Reserve fed arbitrary bytes as the relay's reply: it never returns a reservation the
// checks would refuse (an expiry in the past, a voucher not from the relay or not for
// this node), and every failure is a ReservationError.
#include <cstdint>
#include <cstdlib>

#include "util/clock.h"
#include "p2pstack/p2p/protocol/circuitv2/client/client.h"
#include "p2pstack/p2p/protocol/circuitv2/proto/voucher.h"
#include "p2pstack/p2p/protocol/circuitv2/testing/fake_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace p2p::circuitv2;
  static auto* host = new p2p::circuitv2::testing::FakeHost;
  host->SetNextInput(std::vector<uint8_t>(data, data + size));
  const uint64_t before = proto::ToUnixSeconds(vantle::util::SystemClock().WallNow());
  auto res = client::Reserve(vantle::util::Background(), *host, p2p::peer::AddrInfo{host->Relay(), {}});
  if (!res) {
    if (res.error().As<client::ReservationError>() == nullptr) std::abort();
    return 0;
  }
  if (proto::ToUnixSeconds(res->Expiration) < before) std::abort();
  if (res->Voucher && (res->Voucher->Relay != host->Relay() || res->Voucher->Peer != host->ID())) std::abort();
  return 0;
}
