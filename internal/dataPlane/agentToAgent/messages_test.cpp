/*
 * Checks the wire text of control messages, the consistency of the request table and what
 * DecodeRequest accepts or refuses. Most inbound messages are put together by hand from Raw and
 * B64 so that malformed ones can be written too, while the tests of the encoder and of a full
 * record go through EncodeCtlMsg. The size cases depend on base64 growing a payload by a third.
 */
#include "internal/dataPlane/agentToAgent/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "model/codec.h"
#include "model/json.h"

namespace vantle::dataplane::agenttoagent {
namespace {

std::string B64(std::string_view text) {
  return model::codec::EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// dataJson is inserted as it stands, so the caller passes null or a string with its quotes.
// Nothing is escaped, so the type must not contain quotes.
std::string Raw(std::string_view type, const std::string& dataJson) {
  return "{\"ctl_type\":\"" + std::string(type) + "\",\"data\":" + dataJson + ",\"error\":\"\"}";
}

TEST(CtlMsgTest, WrittenWithAllThreeKeys) {
  EXPECT_EQ(EncodeCtlMsg("GetExitNodeConfig", "", ""), R"({"ctl_type":"GetExitNodeConfig","data":null,"error":""})");
  const std::string m = EncodeCtlMsg("SetDHTConfigResponse", R"({"status":false})", "no");
  // The whole text is compared, which fixes the order of the keys as well as their values.
  EXPECT_EQ(m, R"({"ctl_type":"SetDHTConfigResponse","data":")" + B64(R"({"status":false})") + R"(","error":"no"})");
  auto back = ParseCtlMsg(m);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->CtlType, "SetDHTConfigResponse");
  EXPECT_EQ(std::string(back->Data.begin(), back->Data.end()), R"({"status":false})");
  EXPECT_EQ(back->Error, "no");
}

TEST(CtlMsgTest, EveryRequestTypeIsFoundAndNoReplyTypeIs) {
  ASSERT_EQ(RequestKinds().size(), 17u);
  for (const auto& k : RequestKinds()) {
    // Comparing addresses also catches a type listed twice: the lookup would return the first row
    // for the second one.
    EXPECT_EQ(FindRequestKind(k.type), &k);
    EXPECT_EQ(FindRequestKind(ReplyType(k.type)), nullptr) << k.type;
    // Only changes may signal; every change but the announcement carries a payload.
    if (k.trigger) {
      EXPECT_TRUE(k.changes) << k.type;
    }
    if (k.changes) {
      EXPECT_EQ(k.payload, Payload::Required) << k.type;
    }
  }
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  bool ok;
  // Follows the order of RequestPayload: 0 is monostate, 1 ServicesInput, 6 ExitNodeModeInput, 10
  // AgentToAgentInfo. Reordering the variant means changing these numbers.
  size_t payloadIndex = 0;  // the variant alternative when ok
};

TEST(DecodeRequestTest, Table) {
  const std::string info = R"({"id":"x","tunnel_mode":{"mode":"low_latency"}})";
  // 100 KiB becomes about 134 KiB in base64: above the 64 KiB message cap, well below the 1 MiB
  // announcement cap.
  const std::string bigInfo = R"({"id":")" + std::string(100 * 1024, 'a') + R"("})";
  // The 800 KiB fit under 1 MiB as plain text but not as base64, where they take about 1067 KiB.
  const std::string hugeInfo = R"({"id":")" + std::string(800 * 1024, 'a') + R"("})";
  // 60 KiB is below the message cap until base64 makes it 80 KiB, so this shows that the encoded
  // size counts.
  const std::string bigRename = R"({"device_name":")" + std::string(60 * 1024, 'a') + R"("})";
  const DecodeCase cases[] = {
      {"no payload", Raw("GetNATType", "null"), true, 0},
      {"payload of a none type is not read", Raw("GetTunnelMode", "\"" + B64("not json") + "\""), true, 0},
      {"optional absent", Raw("GetServices", "null"), true, 0},
      {"optional unreadable", Raw("GetServices", "\"" + B64("[1,2]") + "\""), true, 0},
      {"optional present", Raw("GetServices", "\"" + B64(R"({"refresh":true})") + "\""), true, 1},
      {"required present", Raw("SetExitNodeConfig", "\"" + B64(R"({"enable":true})") + "\""), true, 6},
      {"required null", Raw("SetExitNodeConfig", "null"), false},
      {"required not json", Raw("RenameConfig", "\"" + B64("{") + "\""), false},
      {"required of the wrong shape", Raw("SetDHTConfig", "\"" + B64(R"({"enable":"yes"})") + "\""), false},
      {"announcement", Raw("AgentToAgentInfo", "\"" + B64(info) + "\""), true, 10},
      {"announcement above the message cap", Raw("AgentToAgentInfo", "\"" + B64(bigInfo) + "\""), true, 10},
      {"announcement above its own cap", Raw("AgentToAgentInfo", "\"" + B64(hugeInfo) + "\""), false},
      {"request above the message cap", Raw("RenameConfig", "\"" + B64(bigRename) + "\""), false},
      {"reply type as request", Raw("GetNATTypeResponse", "null"), false},
      {"unknown type", Raw("Reboot", "null"), false},
      {"bad base64", Raw("SetExitNodeConfig", "\"!!!\""), false},
      {"not an object", "[]", false},
      {"not json", "hello", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeRequest(c.bytes);
    EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error().Message());
    // The payload is looked at only when decoding succeeded, as a failed result holds no request.
    // A mismatch has already been reported above.
    if (r.ok() && c.ok) {
      EXPECT_EQ(r->payload.index(), c.payloadIndex) << c.name;
    }
  }
}

TEST(DecodeRequestTest, PayloadCarriesTheRecord) {
  const std::string payload =
      R"({"enable":true,"exit_node":{"device_name":"home","ip":"100.64.0.2"},"dns":"1.1.1.1","subnets":["10.1.0.0/16"]})";
  auto r = DecodeRequest(EncodeCtlMsg("SetRouteToExitConfig", payload, ""));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // std::get throws when another alternative is held, so a wrong record type fails the test here.
  const auto& in = std::get<model::dataplane::RouteToExitInput>(r->payload);
  EXPECT_TRUE(in.Enable);
  EXPECT_EQ(in.ExitNode.IP, "100.64.0.2");
  EXPECT_EQ(model::Items(in.Subnets), std::vector<std::string>{"10.1.0.0/16"});
}

}  // namespace
}  // namespace vantle::dataplane::agenttoagent
