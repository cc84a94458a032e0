/*
 * Performs one blocking request and reply over a unix stream socket. SendEventWithTimeout fixes an
 * absolute deadline once and hands it to Connect, WriteAll and ReadObject, so time spent in one
 * step is taken from the next. The socket stays blocking for the connect and is then made
 * non-blocking, after which waiting happens in WaitReady. Member values stay JSON text in both
 * directions: Marshal checks and joins them, Unmarshal splits the reply again.
 */
#include "internal/eventSender/event_sender.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/eventSender/json_framing.h"
#include "model/codec.h"
#include "platform/net_config.h"
#include "platform/paths.h"
#include "util/fd.h"
#include "util/file.h"

namespace vantle::eventsender {
namespace {

using Clock = std::chrono::steady_clock;

const util::Error& ErrIOTimeout = util::Error::Sentinel("i/o timeout", true, true);

// Zero is reserved for "deadline passed", and the callers test for it. With 250.7 ms left the cast
// gives 250 and the result is 251; with 0.4 ms left the result is 0. The cap of 1 << 30 ms, about
// 12 days, keeps the value within int, and WaitReady simply polls again if more time remains.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  // Round up so the wait never ends just before the deadline.
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

// Waits until `fd` is ready for `events`; false when the deadline passed.
util::Status WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = MillisLeft(deadline);
    if (ms == 0) return ErrIOTimeout;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    // A hang-up or socket error also makes poll return a positive count. That counts as ready, and
    // the send or recv that follows reports the actual condition.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return platform::MakeSysError(errno);
  }
}

util::Status Connect(int fd, const std::string& path, Clock::time_point deadline) {
  // A unix-socket connect waits for room in the listener's backlog for up to the
  // send time-out, so the deadline bounds it too.
  int ms = MillisLeft(deadline);
  // This return also protects the setting below, since a zero SO_SNDTIMEO means no time-out at
  // all. 2500 ms becomes {2, 500000}, seconds and microseconds.
  if (ms == 0) return ErrIOTimeout;
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path so that one zero byte of the cleared struct remains as
  // its terminator.
  if (path.size() >= sizeof addr.sun_path) return platform::MakeSysError(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR && MillisLeft(deadline) > 0);
  if (r == 0) return {};
  // EAGAIN is how a unix connect reports that the send time-out ran out on a full backlog. EINTR
  // gets here only when the loop stopped because no time was left.
  if (errno == EAGAIN || errno == EINTR) return ErrIOTimeout;
  return platform::MakeSysError(errno);
}

// Sends first and waits only when the socket buffer is full, so a small request normally needs no
// poll. MSG_NOSIGNAL makes a closed peer show up as an EPIPE error instead of a SIGPIPE that could
// end the process.
util::Status WriteAll(int fd, std::string_view data, Clock::time_point deadline) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return platform::MakeSysError(errno);
    VTRY(WaitReady(fd, POLLOUT, deadline));
  }
  return {};
}

// Reads until one whole JSON object has arrived.
util::Result<std::string> ReadObject(int fd, Clock::time_point deadline) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      // A positive length means the object is complete, a negative one that the text cannot be an
      // object, and zero that more bytes are needed. Bytes after the object are dropped: for
      // {"status":true} plus a newline, 16 bytes arrive and 15 are returned.
      long len = CompleteObjectLength(buf);
      if (len > 0) return buf.substr(0, static_cast<size_t>(len));
      if (len < 0) return util::Error::New("reply is not a JSON object");
      if (buf.size() > kMaxReplyBytes) return util::Error::New("reply too large");
      continue;
    }
    if (n == 0) {
      // Separates a server that closed without answering (nothing or only white space received)
      // from one that stopped in the middle of an object.
      bool blank = buf.find_first_not_of(" \t\r\n") == std::string::npos;
      return util::Error::New(blank ? "EOF" : "unexpected EOF");
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return platform::MakeSysError(errno);
    VTRY(WaitReady(fd, POLLIN, deadline));
  }
}

util::Result<std::string> Marshal(const JsonMembers& request) {
  std::string out = "{";
  for (const auto& [key, value] : request) {
    auto doc = model::codec::Document::Parse(value);
    if (!doc) return util::Errorf("json: invalid value for key {:?}: {}", key, doc.error());
    // Only the opening brace has been written before the first member, so a longer text means a
    // comma is due.
    if (out.size() > 1) out += ',';
    model::codec::Writer w;
    w.String(key);
    out += w.Take();
    out += ':';
    // The parse above succeeded, so the value has at least one character that is not white space
    // and both searches find a position. For "  true " they give 2 and 5, and 4 characters are
    // copied. The rest of the value is left untouched, so its escapes reach the server as the
    // caller wrote them.
    auto first = value.find_first_not_of(" \t\r\n");
    auto last = value.find_last_not_of(" \t\r\n");
    out.append(value, first, last - first + 1);
  }
  out += '}';
  return out;
}

util::Result<JsonMembers> Unmarshal(std::string_view text) {
  VTRY_ASSIGN(auto doc, model::codec::Document::Parse(text));
  JsonMembers out;
  util::Status st;
  doc.root().ForEachMember([&](std::string_view key, const model::codec::Value& v) {
    model::codec::Writer w;
    // The callback can return only a bool, so a write failure is kept in st and returned after the
    // walk.
    st = model::codec::WriteValue(w, v);
    if (!st) return false;
    out.emplace(std::string(key), w.Take());
    return true;
  });
  VTRY(st);
  return out;
}

}  // namespace

std::string EventSocketPath() { return platform::RunDir() + std::string(kEventSocketName); }

// The event name is quoted and escaped here, while data_json must already be JSON; Marshal checks
// it when the request is sent.
JsonMembers EventRequest(std::string_view event, std::string data_json) {
  model::codec::Writer w;
  w.String(event);
  return JsonMembers{{"data", std::move(data_json)}, {"event", w.Take()}};
}

EventReply SendEventWithTimeout(const JsonMembers& request, util::Duration timeout) {
  if (timeout <= util::Duration::zero()) timeout = kDefaultEventTimeout;
  const auto deadline = Clock::now() + timeout;
  const std::string path = EventSocketPath();
  EventReply out;

  // Gives a daemon that is not running its own message. A file left behind by a dead server passes
  // this check and fails in Connect instead.
  if (!util::PathExists(path)) {
    out.error = util::Errorf("socket file {} does not exist", path);
    return out;
  }
  util::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    out.error = util::Errorf("failed to connect to socket: {}", platform::MakeSysError(errno));
    return out;
  }
  // The socket must still be blocking here: a non-blocking connect would fail at once on a full
  // backlog instead of waiting until the deadline.
  if (auto st = Connect(sock.get(), path, deadline); !st) {
    out.error = util::Errorf("failed to connect to socket: dial unix {}: {}", path, st.error());
    return out;
  }
  ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) | O_NONBLOCK);

  auto body = Marshal(request);
  if (!body) {
    out.error = util::Errorf("failed to marshal input data: {}", body.error());
    return out;
  }
  if (auto st = WriteAll(sock.get(), *body, deadline); !st) {
    out.error = util::Errorf("failed to write to socket: write unix {}: {}", path, st.error());
    return out;
  }
  auto text = ReadObject(sock.get(), deadline);
  if (!text) {
    out.error = util::Errorf("failed to decode response data: {}", text.error());
    return out;
  }
  auto reply = Unmarshal(*text);
  if (!reply) {
    out.error = util::Errorf("failed to decode response data: {}", reply.error());
    return out;
  }
  // Stored before "error" is examined, so the caller still gets the other members when the server
  // reports a failure.
  out.reply = std::move(*reply);
  if (auto it = out.reply.find("error"); it != out.reply.end()) {
    // Only a non-empty text counts as a failure; anything else under "error" is success.
    auto doc = model::codec::Document::Parse(it->second);
    // {"error":7} and {"error":""} both count as success; {"error":"peer not found"} does not.
    if (doc && doc->root().kind() == model::codec::Value::Kind::kString &&
        !doc->root().AsString().empty()) {
      out.error = util::Errorf("error: {}", doc->root().AsString());
    }
  }
  return out;
}

}  // namespace vantle::eventsender
