// The tray's way to a management token: the unix socket "vantle-agent-gui.sock" in the
// run directory (root's, mode 0666). The socket's peer credentials say who connects:
// uid 0, the daemon's own uid and members of the configured group get one JSON line
// {"token", "expires_in"} (an HS256 token with `user`, `uid`, `iat` and `exp` = now +
// 1 h); anyone else gets {"error": "user %s (uid %d) is not in group %s"}. Either way
// the connection is closed after the line.
//
// Thread safety: the server runs its own accept thread; the destructor stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::webserver {

inline constexpr std::string_view kGuiTokenSocket = "vantle-agent-gui.sock";
inline constexpr std::string_view kDefaultGuiGroup = "vantle-agent";
inline constexpr std::chrono::seconds kGuiTokenLifetime{3600};

// The line for a peer of `uid` (primary group `gid`), as the socket writes it (with
// its line end), signed at `now`.
std::string GuiTokenReply(std::uint32_t uid, std::uint32_t gid, const std::string& group,
                          std::span<const std::uint8_t> key, std::chrono::system_clock::time_point now);

class GuiTokenServer {
 public:
  static util::Result<std::unique_ptr<GuiTokenServer>> Start(const std::string& socket_path,
                                                             std::vector<std::uint8_t> key,
                                                             std::string group);
  ~GuiTokenServer();
  GuiTokenServer(const GuiTokenServer&) = delete;
  GuiTokenServer& operator=(const GuiTokenServer&) = delete;

  struct Impl;

 private:
  explicit GuiTokenServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantle::webserver
