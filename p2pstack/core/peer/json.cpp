// The JSON forms of identifiers and address records (the one file that pulls in the
// JSON library).
#include <nlohmann/json.hpp>

#include "p2pstack/core/internal/catch/catch.h"
#include "p2pstack/core/peer/addr_info.h"
#include "p2pstack/core/peer/peer_id.h"

namespace p2p::peer {

using multiaddr::Multiaddr;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

// Going through the library's string type adds the quotes and any escaping.
std::string ID::MarshalJSON() const { return nlohmann::json(String()).dump(); }

Status ID::UnmarshalJSON(std::string_view json) {
  std::string text;
  try {
    auto j = nlohmann::json::parse(json);
    // This return and the one for malformed JSON leave the ID as it was, since nothing has been
    // assigned yet.
    if (!j.is_string()) return Error::New("json: cannot unmarshal non-string into a peer ID");
    text = j.get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return Errorf("json: {}", e.what());
  }
  auto id = Decode(text);
  if (!id) {
    // Text that does not decode empties the ID, so the old peer is not mistaken for the result.
    b_.clear();
    return id.error();
  }
  *this = std::move(*id);
  return {};
}

Result<std::string> AddrInfo::MarshalJSON() const {
  return p2p::internal::Guard("libp2p addr info marshal", [&]() -> Result<std::string> {
    nlohmann::json addrs = nlohmann::json::array();
    for (const auto& a : Addrs) addrs.push_back(a.String());
    // The object is joined by hand to put "ID" first: the library's default object type sorts its
    // keys and would write "Addrs" before it.
    return "{\"ID\":" + nlohmann::json(ID.String()).dump() + ",\"Addrs\":" + addrs.dump() + "}";
  });
}

Status AddrInfo::UnmarshalJSON(std::string_view json) {
  return p2p::internal::Guard("libp2p addr info unmarshal", [&]() -> Status {
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception& e) {
      return Errorf("json: {}", e.what());
    }
    if (!j.is_object()) return Error::New("json: cannot unmarshal non-object into an address record");
    // Everything is read into a separate record and moved over at the end, so any earlier return
    // leaves this one untouched.
    AddrInfo parsed;
    if (auto it = j.find("ID"); it != j.end()) {
      if (!it->is_string()) return Error::New("json: cannot unmarshal non-string into a peer ID");
      VTRY_ASSIGN(parsed.ID, Decode(it->get<std::string>()));
    }
    // Catches a missing "ID" key, which skips the block above and leaves the ID empty.
    VTRY(parsed.ID.Validate());
    // A null "Addrs" counts as absent and gives an empty list; any other non-array is an error.
    if (auto it = j.find("Addrs"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Error::New("json: cannot unmarshal non-array into addresses");
      for (const auto& a : *it) {
        if (!a.is_string()) return Error::New("json: cannot unmarshal non-string into a multiaddr");
        // One address that does not parse fails the whole record instead of being skipped.
        VTRY_ASSIGN(Multiaddr m, Multiaddr::FromString(a.get<std::string>()));
        parsed.Addrs.push_back(std::move(m));
      }
    }
    *this = std::move(parsed);
    return {};
  });
}

}  // namespace p2p::peer
