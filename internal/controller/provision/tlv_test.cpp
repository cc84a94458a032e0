/*
 * Checks the element encoding of the discovery records against exact bytes, the decoding of
 * requests against whole and cut-short datagrams, and the reading of a controller's ID out of a
 * provision key. Datagrams and expected bytes are written as hex text, which one helper turns into
 * buffers, so a wrong tag, length or order shows as a byte difference. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/controller/provision/provision_key.h"
#include "internal/controller/provision/tlv.h"

namespace vantle::provision {
namespace {

// Takes two digits at a time, so "00c9" gives 0x00 and 0xc9. The i + 1 bound drops a lone last
// digit, and an empty text gives an empty buffer.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Tlv, DescriptionHasItsTenElementsInTagOrder) {
  model::controller::DiscoverResponse r;
  r.Name = "n1";
  r.SN = "S";
  r.Model = "VantleAgent";
  r.Version = "1.1.10";
  r.IP = "10.0.0.2";
  r.Status = "3";
  r.DataPlaneNodeID = "12D";
  r.OS = "macOS";
  auto bytes = EncodeDiscoverResponse(r);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Tags 201-208, 214, 215; 207 (ID) and 208 (NodeID) of length 0.
  EXPECT_EQ(*bytes, FromHex("00c900026e3100ca00015300cb000b56616e746c654167656e7400cc0006312e312e313000cd000831302e302e30"
                            "2e3200ce00013300cf000000d0000000d6000331324400d700056d61634f53"));

  // 70000 bytes do not fit a 2-byte length, which ends at 65535. The whole encoding has to fail,
  // since a wrapped length of 4464 would make a reader take text for headers.
  r.Name.assign(70000, 'x');
  EXPECT_FALSE(EncodeDiscoverResponse(r));
}

TEST(Tlv, ControllerRequestDecoding) {
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    std::string id;
    uint32_t ip;
  };
  // The first row reads as tag 0x0065, length 2, "c1", then tag 0x0130, length 4, and the number
  // 0x64400001. An element that is absent leaves its field empty or 0.
  const Case cases[] = {
      {"both, id first", "0065000263310130000464400001", true, "c1", 0x64400001},
      {"both, ip first", "0130000464400001006500026331", true, "c1", 0x64400001},
      {"unknown tags skipped", "0001000378797a006500026331", true, "c1", 0},
      {"ip of 6 bytes read from its first 4", "01300006644000010203", true, "", 0x64400001},
      {"empty datagram", "", true, "", 0},
      {"ip of 2 bytes", "013000026440", false, "", 0},
      {"header without its value", "00650002", false, "", 0},
      {"value cut short", "0065000263", false, "", 0},
      {"header cut short", "006500", false, "", 0},
  };
  for (const auto& c : cases) {
    auto d = DecodeControllerDiscover(FromHex(c.hex));
    ASSERT_EQ(d.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(d->ID, c.id) << c.name;
    EXPECT_EQ(d->IP, c.ip) << c.name;
  }
}

TEST(ProvisionKey, PayloadInAnyOfTheFourAlphabets) {
  const std::string payload =
      "eyJwcm92aXNpb25fa2V5IjoiMTJEM0tvb1dDdGwiLCJyZWxheV9hZGRyZXNzZXMiOlsiL2lwNC8xOTIuMC4yLjEvdGNwLzQwMDIvcDJwL1IxIiwiL2l"
      "wNC8xOTIuMC4yLjIvdWRwLzQwMDIvcXVpYy12MS9wMnAvUjJ";
  // The keys differ only in '+' against '-' and in the closing '=', so the same payload has to
  // come out of each.
  const std::vector<std::string> keys = {payload + "+fn4iXX0=", payload + "+fn4iXX0", payload + "-fn4iXX0=",
                                         payload + "-fn4iXX0"};
  for (const auto& key : keys) {
    auto p = decodeProvisionKeyPayload(key);
    ASSERT_TRUE(p) << key;
    EXPECT_EQ(p->Controller, "12D3KooWCtl");
    EXPECT_EQ(p->Relays, (std::vector<std::string>{"/ip4/192.0.2.1/tcp/4002/p2p/R1",
                                                   "/ip4/192.0.2.2/udp/4002/quic-v1/p2p/R2~~~"}));
    EXPECT_EQ(ProvisionController(key), "12D3KooWCtl");
  }
  // A payload without a controller, and a plain peer ID: the whole key names it.
  const std::string empty = "eyJwcm92aXNpb25fa2V5IjoiIiwicmVsYXlfYWRkcmVzc2VzIjpbXX0";
  EXPECT_FALSE(decodeProvisionKeyPayload(empty));
  EXPECT_EQ(ProvisionController(empty), empty);
  const std::string id = "12D3KooWGRUVh8ZbWqg2ZPbAnEdmWBWGWyYTF7fNaYBsEzwiLVQ2";
  EXPECT_FALSE(decodeProvisionKeyPayload(id));
  EXPECT_EQ(ProvisionController(id), id);
  EXPECT_EQ(ProvisionController(""), "");
}

}  // namespace
}  // namespace vantle::provision
