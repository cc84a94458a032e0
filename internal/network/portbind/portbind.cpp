/*
 * Binds a configured port and, when it turns out to be taken, asks the configuration for another
 * and tries again. BindWithRedraw reads the port through CurrentPort, passes it to the caller's
 * bind function and uses IsAddrInUse to decide whether a failure is worth another draw. The
 * configuration is both input and output: each redraw updates it and then reads the port back from
 * it.
 */
#include "internal/network/portbind/portbind.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <string>

#include "internal/config/config.h"
#include "internal/logger/logger.h"
#include "platform/net_config.h"

namespace vantle::network {
namespace {

std::string& Field(config::ConfigOutput& c, PlanePort which) {
  switch (which) {
    case PlanePort::ControlPlane: return c.ControlPlaneTunPort;
    case PlanePort::DataPlane: return c.DataPlaneTunPort;
    case PlanePort::MgmtHttp: return c.MgmtPortHttp;
    default: return c.MgmtPortHttps;
  }
}

const char* Name(PlanePort which) {
  switch (which) {
    case PlanePort::ControlPlane: return "controlplane_port";
    case PlanePort::DataPlane: return "dataplane_port";
    case PlanePort::MgmtHttp: return "http_port";
    default: return "https_port";
  }
}

util::Result<int> CurrentPort(PlanePort which) {
  config::ConfigOutput cur = config::VANTLEAGENTCFG();
  const std::string& v = Field(cur, which);
  int port = 0;
  // The whole text must parse and lie in range, so "80a", an empty text and "0" are all errors.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec != std::errc() || end != v.data() + v.size() || port < 1 || port > 65535) {
    return util::Errorf("port {:?} of {} is not a number", v, Name(which));
  }
  return port;
}

}  // namespace

bool IsAddrInUse(const util::Error& err) {
  if (!err) return false;
  if (platform::ErrnoOf(err) == EADDRINUSE) return true;
  // An error that carries no such errno is still recognised by its text, in any letter case.
  std::string m = err.Message();
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m.find("address already in use") != std::string::npos;
}

util::Result<int> BindWithRedraw(PlanePort which, const std::function<util::Status(int)>& bind) {
  VTRY_ASSIGN(int port, CurrentPort(which));
  util::Status st = bind(port);
  // Any other bind error ends the loop, and bind runs at most kMaxPortRedraws + 1 times.
  for (int draw = 0; !st.ok() && IsAddrInUse(st.error()) && draw < kMaxPortRedraws; ++draw) {
    // Only a port left to the draw may move.
    config::ConfigOutput file = config::LoadConfig().config;
    if (Field(file, which) != "0") break;
    config::ConfigOutput again = config::VANTLEAGENTCFG();
    Field(again, which).assign(1, '0');  // the other ports stay excluded from the draw
    config::UpdateVantleAgentPortCfg(again);
    auto next = CurrentPort(which);
    // The same port again is no progress; the caller then gets the last bind error, not the
    // draw's.
    if (!next.ok() || *next == port) break;  // the draw failed
    logger::With({{"module", "network"}, {"fn", "bind_with_redraw"}, {"port", Name(which)}})
        .Infof("Port {} was taken before it was bound; using {}", port, *next);
    port = *next;
    st = bind(port);
  }
  if (!st.ok()) return st.error();
  return port;
}

}  // namespace vantle::network
