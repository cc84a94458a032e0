// The client's reading of a server's reply over arbitrary stream bytes: only an
// explicit OK status may count as success.
#include <cstdint>
#include <cstdlib>

#include "p2pstack/msgio/delimited.h"
#include "p2pstack/p2p/host/autonat/proto.h"
#include "p2pstack/testing/fake_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto [near, far] = p2p::testing::FakeStream::Pair();
  (void)far->Write(std::span<const uint8_t>(data, size));
  (void)far->CloseWrite();
  const auto st = p2p::autonat::readDialResponse(*near, nullptr);

  // The same bytes read again by hand: success needs a DIAL_RESPONSE with status OK.
  auto [a, b] = p2p::testing::FakeStream::Pair();
  (void)b->Write(std::span<const uint8_t>(data, size));
  (void)b->CloseWrite();
  p2p::msgio::DelimitedReader r(*a, p2p::autonat::maxMsgSize);
  p2p::autonat::pb::Message m;
  const bool ok = r.ReadMsg(m).ok() && m.type() == p2p::autonat::pb::Message::DIAL_RESPONSE &&
                  m.has_dialresponse() && m.dialresponse().has_status() && m.dialresponse().status() == 0;
  if (st.ok() != ok) std::abort();
  return 0;
}
