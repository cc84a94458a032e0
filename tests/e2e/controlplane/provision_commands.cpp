/*
 * Carries out one-line text commands that play the controller's side of agent discovery and
 * provisioning, and prints each outcome to stdout for a test to match by its prefix.
 * RunProvisionCommand splits a line into a command and two arguments and blocks in the matching
 * helper until that exchange ends. Discover sends a UDP query and lists the answers; Profile
 * prints a JSON profile, which, once saved to a file, ProvisionTcp or ProvisionStream can deliver.
 * ServeDescriptions works apart from the commands, printing what agents send on incoming discovery
 * streams.
 */
#include "tests/e2e/controlplane/provision_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>

#include "internal/controller/provision/discover.h"
#include "internal/controller/provision/profile.h"
#include "internal/controller/provision/tlv.h"
#include "model/codec.h"
#include "p2pstack/core/crypto/key.h"
#include "p2pstack/core/network/context.h"
#include "p2pstack/core/peer/peer_id.h"
#include "platform/ip.h"
#include "util/context.h"
#include "util/fd.h"
#include "util/file.h"

namespace vantle::e2e {

namespace {

namespace prov = provision;
namespace ctl = model::controller;

// Limits the silence between answers, not the whole run: answers at 1 s and 3.5 s keep Discover
// going until 6.5 s.
constexpr int kAnswerWaitMillis = 3000;

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Stdout to a pipe is block-buffered, so without the flush a waiting test would not see the line
  // in time.
  std::fflush(stdout);
}

sockaddr_in Addr(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// Elements are a big-endian 16-bit tag, a 16-bit length, then the value. Bytes 00 CB 00 02 'h' 'i'
// give " 203=hi". Values are copied raw, and empty input gives "".
std::string Describe(const std::vector<uint8_t>& b) {
  std::string out;
  for (std::size_t at = 0; at + 4 <= b.size();) {
    const int tag = (b[at] << 8) | b[at + 1];
    const std::size_t len = (b[at + 2] << 8) | b[at + 3];
    // A length that runs past the buffer ends the walk; elements already decoded are kept.
    if (at + 4 + len > b.size()) break;
    out += " " + std::to_string(tag) + "=" + std::string(b.begin() + at + 4, b.begin() + at + 4 + len);
    at += 4 + len;
  }
  return out;
}

void Discover(const std::string& group, const std::shared_ptr<p2p::host::Host>& host) {
  util::UniqueFd answers(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(answers.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Bound before the query goes out, so an early answer is queued on the socket. The query leaves
  // from this same port.
  const auto local = Addr("0.0.0.0", prov::kAnswerPort);
  if (::bind(answers.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    Say("error cannot bind the answer port");
    return;
  }
  prov::TlvWriter w;
  w.Text(ctl::ControllerDiscover::kTlvID, host->ID().String());
  w.U32(ctl::ControllerDiscover::kTlvIP, platform::ParseIP("100.64.0.1")->v4());
  const auto request = *w.Take();
  const auto to = Addr(group, prov::kDiscoverPort);
  (void)::sendto(answers.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  for (;;) {
    pollfd p{answers.get(), POLLIN, 0};
    if (::poll(&p, 1, kAnswerWaitMillis) <= 0) break;
    std::vector<uint8_t> buf(prov::kMaxDatagram);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(answers.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    // Cuts the buffer to the bytes received, or Describe would read the zero padding as elements.
    buf.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
    Say(std::string("answer ") + text + Describe(buf));
  }
  // Printed even when nobody answered, so a test can wait for it and then check that no "answer"
  // line came.
  Say("discover done");
}

// A description's bytes, to the end of the stream (at most one datagram's worth).
std::vector<uint8_t> ReadDescription(p2p::network::Stream& s) {
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 512> buf{};
  (void)s.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  while (bytes.size() < prov::kMaxDatagram) {
    auto r = s.Read(buf);
    // Appended before the error check, since a read may return its last bytes together with the
    // end of stream.
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.N));
    if (r.Err) break;
  }
  return bytes;
}

// Each call makes a new key pair, so two profiles never share an agent identity. "id" is this
// host's own peer ID, which ties the profile to the controller that printed it.
void Profile(const std::string& ip, const std::string& name, const std::shared_ptr<p2p::host::Host>& host) {
  auto kp = p2p::crypto::GenerateEd25519Key();
  auto addr = platform::ParseIP(ip);
  if (!kp || !addr || !addr->is4()) {
    Say("error profile");
    return;
  }
  auto raw = p2p::crypto::MarshalPrivateKey(*kp->priv);
  // Derived from the same key that is stored as AuthKey, so the two fields agree.
  auto id = p2p::peer::IDFromPrivateKey(*kp->priv);
  if (!raw || !id) {
    Say("error profile");
    return;
  }
  model::codec::Writer out;
  out.BeginObject();
  out.Key("deviceName");
  out.String(name);
  out.Key("vpn");
  out.BeginObject();
  out.Key("AuthKey");
  out.Base64(*raw);
  out.Key("VantleAgentID");
  out.String(id->String());
  out.Key("id");
  out.String(host->ID().String());
  out.Key("IP");
  out.Uint(addr->v4());
  out.Key("version_type");
  out.String("onprem");
  out.EndObject();
  out.EndObject();
  Say(out.str());
}

// Both delivery paths report through this prefix; local failures are put in angle brackets to
// stand apart from the agent's own answer.
void Provisioned(const std::string& answer) { Say("provisioned " + answer); }

void ProvisionTcp(const std::string& ip, const std::string& file) {
  auto body = util::ReadFile(file);
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto to = Addr(ip, prov::kProfilePort);
  if (!body || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    Provisioned("<cannot connect>");
    return;
  }
  const timeval wait{40, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  (void)::send(fd.get(), body->data(), body->size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[512];
  // Ends when the agent closes, on an error, or when one receive waits 40 s; what arrived until
  // then is still reported.
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof(buf), 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  Provisioned(answer);
}

// Sends the file's bytes unchanged, half-closes the stream to mark the end of the profile, then
// collects the reply until a read reports an error or end of stream.
void ProvisionStream(const std::string& peer, const std::string& file, const std::shared_ptr<p2p::host::Host>& host) {
  auto body = util::ReadFile(file);
  auto id = p2p::peer::Decode(peer);
  if (!body || !id) {
    Provisioned("<bad arguments>");
    return;
  }
  // The agent's discovery node may be reached only through a relay's circuit.
  auto ctx = p2p::network::WithAllowLimitedConn(util::WithTimeout(util::Background(), std::chrono::seconds(20)).first,
                                                "provision");
  const p2p::network::ProtocolID proto{std::string(prov::kDiscoverProtocol)};
  auto s = host->NewStream(ctx, *id, std::span<const p2p::network::ProtocolID>(&proto, 1));
  if (!s) {
    Provisioned("<no stream: " + s.error().Message() + ">");
    return;
  }
  (void)(*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body->data()), body->size()));
  (void)(*s)->CloseWrite();
  std::string answer;
  std::array<uint8_t, 512> buf{};
  for (;;) {
    auto r = (*s)->Read(buf);
    answer.append(reinterpret_cast<const char*>(buf.data()), r.N);
    if (r.Err) break;
  }
  (void)(*s)->Close();
  Provisioned(answer);
}

}  // namespace

// The handler captures nothing, so it does not keep the host alive. A stream closed without data
// prints just "description" and the sender, the form expected from an agent that already has an
// identity.
void ServeDescriptions(const std::shared_ptr<p2p::host::Host>& host) {
  host->SetStreamHandler(std::string(prov::kDiscoverProtocol), [](std::shared_ptr<p2p::network::Stream> s) {
    const std::string from = s->Conn() ? s->Conn()->RemotePeer().String() : "?";
    const auto bytes = ReadDescription(*s);
    (void)s->Close();
    Say("description " + from + Describe(bytes));
  });
}

// False means only that the command is unknown. A known command that fails still returns true and
// reports its failure in its printed line. Arguments are split at whitespace, so paths cannot
// contain spaces, and missing ones arrive empty.
bool RunProvisionCommand(const std::string& line, const std::shared_ptr<p2p::host::Host>& host) {
  std::istringstream in(line);
  std::string cmd, a, b;
  in >> cmd >> a >> b;
  if (cmd == "discover") {
    Discover(a, host);
  } else if (cmd == "profile") {
    Profile(a, b, host);
  } else if (cmd == "provision-tcp") {
    ProvisionTcp(a, b);
  } else if (cmd == "provision-stream") {
    ProvisionStream(a, b, host);
  } else {
    return false;
  }
  return true;
}

}  // namespace vantle::e2e
