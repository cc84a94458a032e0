// Binding with a new draw, on real UDP ports, under a temporary VANTLE_AGENT_ROOT.
#include "internal/network/portbind/portbind.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/config/config.h"
#include "internal/network/free_port.h"
#include "platform/net_config.h"
#include "platform/testing/temp_root.h"
#include "util/fd.h"

namespace vantle::network {
namespace {

// A UDP socket bound to 0.0.0.0:port, closed with the object.
struct Udp {
  // Empty until Bind succeeds, and empty again after a failed one, so valid() tells whether this
  // object holds a port.
  util::UniqueFd fd;
  util::Status Bind(int port) {
    // No address-reuse option is set, so a second socket on the same port fails with EADDRINUSE,
    // which these tests depend on. Resetting the descriptor first lets one object try several
    // ports in turn.
    fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return {};
    // Kept before reset() closes the socket, since the close may overwrite errno.
    const int err = errno;
    fd.reset();
    return util::Errorf("listen udp :{}: {}", port, platform::MakeSysError(err));
  }
};

class PortBindTest : public ::testing::Test {
 protected:
  // A file that cannot be opened reads as "", so a search for an expected port then fails.
  static std::string Runtime() {
    std::ifstream in(config::RuntimeFilePath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  platform::testing::TempRoot root_{"vantle-portbind"};
};

TEST_F(PortBindTest, DrawnPortTakenMeanwhileIsDrawnAgain) {
  config::LoadedConfig loaded = config::LoadConfig();  // a first start: every port "0"
  ASSERT_FALSE(loaded.error) << loaded.error.Message();
  // The loaded result has to become the current configuration first, because BindWithRedraw takes
  // its port from there.
  config::UpdateVantleAgentCfg(loaded.config);
  // A copy of its own, so the later redraw cannot change what the test compares against.
  const config::ConfigOutput before = config::VANTLEAGENTCFG();
  const int drawn = std::stoi(before.DataPlaneTunPort);

  Udp squatter;  // someone else takes the port before the plane binds
  ASSERT_TRUE(squatter.Bind(drawn).ok());

  Udp plane;
  // The first call gets the drawn port and fails on the squatter's socket; a later call gets the
  // newly drawn one.
  auto port = BindWithRedraw(PlanePort::DataPlane, [&](int p) { return plane.Bind(p); });
  ASSERT_TRUE(port.ok()) << port.error().Message();
  EXPECT_NE(*port, drawn);
  EXPECT_TRUE(plane.fd.valid());

  const config::ConfigOutput after = config::VANTLEAGENTCFG();
  EXPECT_EQ(after.DataPlaneTunPort, std::to_string(*port));
  // The other ports are unchanged and still different from the new one.
  EXPECT_EQ(after.ControlPlaneTunPort, before.ControlPlaneTunPort);
  EXPECT_EQ(after.MgmtPortHttp, before.MgmtPortHttp);
  EXPECT_NE(after.ControlPlaneTunPort, after.DataPlaneTunPort);
  EXPECT_NE(Runtime().find(std::to_string(*port)), std::string::npos) << Runtime();
  EXPECT_EQ(Runtime().find(std::to_string(drawn)), std::string::npos) << Runtime();
}

TEST_F(PortBindTest, PortSetByTheUserIsNeverMoved) {
  // A failed draw becomes 0 and is stopped by the assertion below, so the test cannot go on with
  // "0", which would mean a drawn port.
  const int fixed = RandomPort("udp").value_or(0);
  ASSERT_GT(fixed, 0);
  // The last argument is the data plane's port, as the next check shows; the other three stay "0".
  ASSERT_TRUE(config::SaveConfig("", "host", false, false, "0", "0", "0", std::to_string(fixed)).ok());
  ASSERT_EQ(config::VANTLEAGENTCFG().DataPlaneTunPort, std::to_string(fixed));

  Udp squatter;
  ASSERT_TRUE(squatter.Bind(fixed).ok());
  Udp plane;
  auto port = BindWithRedraw(PlanePort::DataPlane, [&](int p) { return plane.Bind(p); });
  ASSERT_FALSE(port.ok());
  EXPECT_TRUE(IsAddrInUse(port.error())) << port.error().Message();
  EXPECT_EQ(config::VANTLEAGENTCFG().DataPlaneTunPort, std::to_string(fixed));
}

TEST_F(PortBindTest, OtherBindErrorsAreReturnedAsTheyAre) {
  config::UpdateVantleAgentCfg(config::LoadConfig().config);
  int calls = 0;
  // No socket is opened here: the count alone shows whether another port was tried.
  auto port = BindWithRedraw(PlanePort::ControlPlane, [&](int) {
    ++calls;
    return util::Status(util::Error::New("permission denied"));
  });
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().Message(), "permission denied");
  EXPECT_EQ(calls, 1);
  // This error carries no errno, so it has to be recognised by its text.
  EXPECT_TRUE(IsAddrInUse(util::Error::New("bind: Address already in use")));
}

}  // namespace
}  // namespace vantle::network
