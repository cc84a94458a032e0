/*
 * Hands out signed tokens over a unix socket, judging a client by the credentials the kernel
 * reports and not by anything it sends. Start prepares the socket and launches one thread, whose
 * Loop accepts connections and passes each to Serve, which sends the line built by GuiTokenReply.
 * The key, group and path are set before the thread starts and not changed afterwards, so they
 * need no lock. The destructor wakes the thread, joins it and then removes the socket file.
 */
#include "internal/webServer/gui_token.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/logger/logger.h"
#include "internal/webServer/jwt.h"
#include "util/errno_text.h"
#include "util/fd.h"

namespace vantle::webserver {
namespace {

// Any local user may connect; GuiTokenReply decides who gets a token.
constexpr mode_t kSocketMode = 0666;

logger::Entry TokenLog() { return logger::With({{"module", "webserver"}, {"function", "gui_token"}}); }

// Falls back to the number as text when the user has no entry or the lookup fails. `pw_name`
// points into `buf`, so it is copied out on return.
std::string UserName(std::uint32_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw, *out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) == 0 && out) return pw.pw_name;
  return std::to_string(uid);
}

// Whether the user of `uid` (primary group `gid`) belongs to `group`.
bool InGroup(std::uint32_t uid, std::uint32_t gid, const std::string& group) {
  std::vector<char> buf(65536);
  struct group gr, *out = nullptr;
  // A failed lookup, an unknown group and an empty name all count as not being a member.
  if (group.empty() || ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &out) != 0 || !out) return false;
  if (gr.gr_gid == gid) return true;
  // A second buffer is needed because `gr` still points into the first one.
  std::vector<char> pbuf(16384);
  struct passwd pw, *pout = nullptr;
  if (::getpwuid_r(uid, &pw, pbuf.data(), pbuf.size(), &pout) != 0 || !pout) return false;
  // The account's primary group can differ from the gid the process runs with, and it is often not
  // repeated in the member list, so all three places are checked.
  if (pw.pw_gid == gr.gr_gid) return true;
  for (char** m = gr.gr_mem; m && *m; ++m) {
    if (std::strcmp(*m, pw.pw_name) == 0) return true;
  }
  return false;
}

}  // namespace

std::string GuiTokenReply(std::uint32_t uid, std::uint32_t gid, const std::string& group,
                          std::span<const std::uint8_t> key, std::chrono::system_clock::time_point now) {
  const std::string user = UserName(uid);
  nlohmann::json reply;
  // The uid tests come first, so root and the daemon's own user get a token even if the group does
  // not exist.
  if (uid == 0 || uid == ::getuid() || InGroup(uid, gid, group)) {
    const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Times are whole seconds since the epoch: an `iat` of 1000 gives an `exp` of 4600.
    nlohmann::json claims = {{"user", user}, {"uid", uid}, {"iat", iat}, {"exp", iat + kGuiTokenLifetime.count()}};
    reply = {{"token", jwt::SignHS256(claims.dump(), key)}, {"expires_in", kGuiTokenLifetime.count()}};
  } else {
    reply = {{"error", fmt::format("user {} (uid {}) is not in group {}", user, uid, group)}};
  }
  // Indent -1 keeps the JSON on one line, and line breaks inside strings are escaped, so the added
  // one marks the end of the reply.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

struct GuiTokenServer::Impl {
  util::UniqueFd listen_fd;
  util::UniqueFd stop_fd;
  std::vector<std::uint8_t> key;
  std::string group;
  std::string path;
  std::thread thread;

  void Serve(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // The kernel records these when the client connects. Without them there is no identity to
    // judge, so nothing is sent.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return;
    std::string line = GuiTokenReply(cred.uid, cred.gid, group, key, std::chrono::system_clock::now());
    // One short line into an empty socket buffer: a non-blocking send takes it whole.
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void Loop() {
    for (;;) {
      struct pollfd p[2] = {{listen_fd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before accepting, so a stop wins over waiting clients. The eventfd is never read
      // and therefore stays readable.
      if (p[1].revents) return;
      util::UniqueFd c(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (c) {
        // Clients are served one after another. Serve reads nothing from them, so a silent client
        // cannot hold up the loop.
        Serve(c.get());
      } else if (errno == EMFILE || errno == ENFILE) {
        ::poll(nullptr, 0, 100);  // out of descriptors: let some close first
      }
    }
  }
};

GuiTokenServer::GuiTokenServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

util::Result<std::unique_ptr<GuiTokenServer>> GuiTokenServer::Start(const std::string& socket_path,
                                                                    std::vector<std::uint8_t> key,
                                                                    std::string group) {
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  impl->group = std::move(group);
  impl->path = socket_path;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating null that the memcpy below includes.
  if (socket_path.size() >= sizeof addr.sun_path) return util::Errorf("socket path {} is too long", socket_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  struct stat st;
  // A socket file left from an earlier run would make bind fail, so it is removed; anything else
  // is kept and reported. lstat does not follow links, so a symlink to a socket is refused too.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return util::Errorf("{} exists and is not a socket", socket_path);
    ::unlink(socket_path.c_str());
  }
  impl->listen_fd = util::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listen_fd) return util::ErrnoError("socket", errno);
  if (::bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return util::ErrnoError("bind " + socket_path, errno);
  }
  // bind creates the file subject to the umask, so the mode is set explicitly. Mode and owner come
  // before listen, as connections are refused until then.
  if (::chmod(socket_path.c_str(), kSocketMode) != 0) return util::ErrnoError("chmod " + socket_path, errno);
  if (::geteuid() == 0 && ::chown(socket_path.c_str(), 0, 0) != 0) return util::ErrnoError("chown " + socket_path, errno);
  if (::listen(impl->listen_fd.get(), SOMAXCONN) != 0) return util::ErrnoError("listen " + socket_path, errno);
  impl->stop_fd = util::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!impl->stop_fd) return util::ErrnoError("eventfd", errno);
  // Moving the unique_ptr below does not move the Impl, and the destructor joins the thread before
  // the Impl is freed.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->Loop(); });
  TokenLog().WithFields({{"path", socket_path}}).Info("GUI token socket listening");
  return std::unique_ptr<GuiTokenServer>(new GuiTokenServer(std::move(impl)));
}

GuiTokenServer::~GuiTokenServer() {
  // An eventfd takes exactly eight bytes; a nonzero value makes it readable and ends the poll in
  // Loop.
  std::uint64_t one = 1;
  (void)::write(impl_->stop_fd.get(), &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  ::unlink(impl_->path.c_str());
}

}  // namespace vantle::webserver
