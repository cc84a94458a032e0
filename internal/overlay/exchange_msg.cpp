/*
 * Builds the message an agent sends to a relay and parses the one a relay sends back. The outgoing
 * side goes through JSON values and returns compact text. The incoming side builds no values:
 * NamesOnly receives the parser's events, keeps the top-level member names and stops the parse at
 * the first breach of a bound. ParseAddressMessage then reads the peer out of the first name
 * alone, so later names reach the caller unchecked.
 */
#include "internal/overlay/exchange_msg.h"

#include <nlohmann/json.hpp>

#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/multiaddr/multiaddr.h"

namespace vantle::overlay {

std::string MarshalExchangeData(const std::set<std::string>& own, const std::set<std::string>& neighbours) {
  // nlohmann's plain object is a std::map: its members come out in byte order.
  nlohmann::json addrs = nlohmann::json::object();
  for (const auto& a : own) addrs[a] = true;
  nlohmann::json peers = nlohmann::json::object();
  for (const auto& n : neighbours) peers[n] = nlohmann::json::object();
  // ordered_json keeps insertion order, so "Addrs" comes out ahead of "NeighborPeerId" by
  // assignment, not by sorting.
  nlohmann::ordered_json j;
  j["Addrs"] = std::move(addrs);
  j["NeighborPeerId"] = std::move(peers);
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw from dump.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Keeps the names of the top-level object and nothing else, so a hostile message costs
// no tree; nesting is bounded.
class NamesOnly final : public nlohmann::json::json_sax_t {
 public:
  std::vector<std::string> names;
  std::string failure;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override { return Open(); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return Fail("address message is not an object");
    return Open();
  }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    // Depth 1 is the inside of the top-level object; deeper names are skipped. A repeated name is
    // stored again and counts towards the bound, so the 257th name fails.
    if (depth_ == 1) {
      if (names.size() == kExchangeMaxAddrs) return Fail("too many addresses in address message");
      names.push_back(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) override {
    return Fail(e.what());
  }

 private:
  bool Value() { return depth_ == 0 ? Fail("address message is not an object") : true; }
  bool Open() {
    // The top-level object itself counts as level 1, so level 32 is accepted and level 33 ends the
    // parse.
    if (++depth_ > kExchangeMaxDepth) return Fail("address message nested too deeply");
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool Fail(std::string why) {
    // Only the first reason is kept, and returning false makes the parser stop.
    if (failure.empty()) failure = std::move(why);
    return false;
  }
  std::size_t depth_ = 0;
};

}  // namespace

util::Result<AddressMessage> ParseAddressMessage(std::string_view text) {
  NamesOnly sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax);
  } catch (const std::exception& e) {
    return util::Errorf("invalid address message: {}", e.what());
  }
  if (!ok) return util::Errorf("invalid address message: {}", sax.failure.empty() ? "not JSON" : sax.failure);
  if (sax.names.empty()) return util::Error::New("empty address message");
  auto first = p2p::multiaddr::NewMultiaddr(sax.names.front());
  if (!first) return util::Errorf("invalid address message: {}", first.error());
  auto id = p2p::peer::IDFromP2PAddr(*first);
  if (!id) return util::Errorf("invalid address message: no peer in {}", sax.names.front());
  return AddressMessage{std::move(sax.names), *id};
}

}  // namespace vantle::overlay
