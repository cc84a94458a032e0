/*
 * Plays a UPnP gateway for tests: it answers SSDP searches, serves a device description and
 * handles port mapping calls over SOAP. The constructor has Start open every socket before it
 * launches two threads, one in SSDPLoop and one in HTTPLoop. A search answer leads to the HTTP
 * port, the description served there names the control URL, and Soap records each call and updates
 * the mapping table. mu_ guards the records and counters that the test's thread reads meanwhile.
 * The destructor ends both threads through a pipe.
 */
#include "p2pstack/p2p/net/nat/testkit/fake_igd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "util/errno_text.h"

namespace p2p::nat::testkit {

using util::Error;

namespace {

// A second address that Start puts on the gateway's LAN interface, so that an answer can come from
// a sender other than kGatewayLanIP.
constexpr const char* kForgedFrom = "192.168.77.2";

// Port 0 lets the kernel choose a free port.
util::Result<util::UniqueFd> BoundSocket(int type, const char* ip, std::uint16_t port) {
  util::UniqueFd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!s) return util::ErrnoError("socket", errno);
  const int one = 1;
  ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return util::ErrnoError("bind", errno);
  return s;
}

// Matches names only after a CRLF, so the request line is never taken for a header. The colon test
// keeps "ST" from matching a longer name that starts with it. A missing header gives an empty
// string, the same as an empty value.
std::string Header(const std::string& head, std::string_view name) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (head.size() - at >= name.size() && strncasecmp(head.c_str() + at, name.data(), name.size()) == 0 &&
        head[at + name.size()] == ':') {
      auto end = head.find("\r\n", at);
      std::string v = head.substr(at + name.size() + 1, end - at - name.size() - 1);
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    }
  }
  return "";
}

// A plain text search, so a tag with attributes is not found and entities stay as written. In
// "<NewProtocol>TCP</NewProtocol>" the name has 11 letters, so the value starts at 13, the closing
// tag is at 16 and the result is "TCP".
std::string Element(const std::string& body, const std::string& name) {
  const auto open = body.find("<" + name + ">");
  if (open == std::string::npos) return "";
  const auto start = open + name.size() + 2;
  const auto close = body.find("</" + name + ">", start);
  return close == std::string::npos ? "" : body.substr(start, close - start);
}

std::string Envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

// Announces Connection: close because Serve handles one request and HTTPLoop then closes the
// descriptor.
std::string Reply(int status, const std::string& body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, status == 200 ? "OK" : "Error", body.size(), body);
}

std::string Fault(int code) {
  return Envelope(fmt::format(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
      "<errorDescription>refused</errorDescription></UPnPError></detail></s:Fault>",
      code));
}

}  // namespace

FakeIGD::FakeIGD(HomeNetwork& net, FakeIGDConfig cfg) : cfg_(std::move(cfg)) {
  // If Start fails, error_ keeps the reason and no thread is started, so the loops can count on
  // open sockets.
  error_ = Start(net).status();
  if (!error_) {
    ssdp_thread_ = std::thread([this] { SSDPLoop(); });
    http_thread_ = std::thread([this] { HTTPLoop(); });
  }
}

FakeIGD::~FakeIGD() {
  // Neither loop reads this byte, so the pipe stays readable and one write wakes both threads,
  // even inside Serve. The joins must finish before the sockets and the mutex are destroyed.
  if (stop_write_) {
    const char c = 0;
    [[maybe_unused]] auto n = ::write(stop_write_.get(), &c, 1);
  }
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
  if (http_thread_.joinable()) http_thread_.join();
}

util::Status FakeIGD::Start(HomeNetwork& net) {
  if (!net.ok()) return net.error();
  // Must precede the bind of forged_sock_ below, which fails while no interface has this address.
  VTRY(net.gw().Ip({"addr", "add", fmt::format("{}/24", kForgedFrom), "dev", net.gw_lan_if()}));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::ErrnoError("pipe", errno);
  stop_read_.reset(fds[0]);
  stop_write_.reset(fds[1]);
  return net.gw().Run([&]() -> util::Status {
    VTRY_ASSIGN(ssdp_, BoundSocket(SOCK_DGRAM, "0.0.0.0", 1900));
    ip_mreq m{};
    ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    ::inet_pton(AF_INET, kGatewayLanIP, &m.imr_interface);
    // Without joining the group on the LAN interface, the multicast searches would not be
    // delivered to this socket.
    if (::setsockopt(ssdp_.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
      return util::ErrnoError("IP_ADD_MEMBERSHIP", errno);
    }
    VTRY_ASSIGN(forged_sock_, BoundSocket(SOCK_DGRAM, kForgedFrom, 0));
    VTRY_ASSIGN(http_, BoundSocket(SOCK_STREAM, kGatewayLanIP, 0));
    if (::listen(http_.get(), 16) != 0) return util::ErrnoError("listen", errno);
    // The kernel chose the HTTP port, so it is read back here for location(). This happens before
    // the threads start, which lets them read http_port_ without the lock.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(http_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    http_port_ = ntohs(a.sin_port);
    return {};
  });
}

std::string FakeIGD::location(const std::string& path) const {
  return fmt::format("http://{}:{}{}", kGatewayLanIP, http_port_, path);
}

// Affects later AddPortMapping calls only; a mapping already made for the port stays.
void FakeIGD::RefuseExternalPort(std::uint16_t port) {
  std::lock_guard lk(mu_);
  refused_ports_.insert(port);
}

// The location is sent as given. from_ip only selects the socket: kForgedFrom uses the second
// address, and any other value sends from the ordinary SSDP socket.
void FakeIGD::AddForgedAnswer(std::string location, std::string from_ip) {
  std::lock_guard lk(mu_);
  forged_.emplace_back(std::move(location), std::move(from_ip));
}

// Returns a copy made under the lock, so the test can go through it while the threads keep
// recording.
std::vector<FakeIGD::Request> FakeIGD::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}
std::map<std::uint16_t, FakeIGD::Request> FakeIGD::mappings() {
  std::lock_guard lk(mu_);
  return mappings_;
}
// Counts by the exact ST text. Asking for an unseen target inserts a zero entry, so even this read
// changes the map and needs the lock.
int FakeIGD::searches(const std::string& st) {
  std::lock_guard lk(mu_);
  return searches_[st];
}
int FakeIGD::hits(const std::string& path) {
  std::lock_guard lk(mu_);
  return hits_[path];
}

void FakeIGD::SSDPLoop() {
  char buf[2048];
  for (;;) {
    pollfd p[2] = {{ssdp_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    // An interrupted poll reports no events, so the loop falls through to the continue below and
    // polls again.
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(ssdp_.get(), buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const std::string req(buf, static_cast<std::size_t>(n));
    if (!req.starts_with("M-SEARCH")) continue;
    const std::string st = Header(req, "ST");
    std::vector<std::pair<std::string, std::string>> answers;  // st, location
    std::vector<std::pair<std::string, std::string>> forged;
    {
      // The forged answers are copied so that nothing is sent while the lock is held.
      std::lock_guard lk(mu_);
      ++searches_[st];
      forged = forged_;
    }
    // A targeted search gets its own ST echoed. For "ssdp:all", general_answers = 3 yields
    // /igd0.xml to /igd2.xml, distinct locations that a client merging by LOCATION still counts as
    // three. Other targets get no true answer, though forged ones still go out.
    if (st.find("WANConnectionDevice") != std::string::npos && cfg_.answer_targeted) {
      answers.emplace_back(st, location());
    } else if (st == "ssdp:all") {
      for (int i = 0; i < cfg_.general_answers; ++i) {
        answers.emplace_back("urn:schemas-upnp-org:device:InternetGatewayDevice:1", location(fmt::format("/igd{}.xml", i)));
      }
    }
    auto send = [&](int sock, const std::string& ast, const std::string& loc) {
      const std::string r = fmt::format("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: {}\r\nUSN: uuid:fake::{}\r\n"
                                        "EXT:\r\nSERVER: fake/1 UPnP/1.1 fake/1\r\nLOCATION: {}\r\n\r\n",
                                        ast, ast, loc);
      ::sendto(sock, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
    };
    const std::string forged_st = st == "ssdp:all" ? "urn:schemas-upnp-org:device:InternetGatewayDevice:1" : st;
    // Forged answers leave before the true ones, so a client that simply took the first would take
    // a forged one.
    for (const auto& [loc, ip] : forged) send(ip == kForgedFrom ? forged_sock_.get() : ssdp_.get(), forged_st, loc);
    for (const auto& [ast, loc] : answers) send(ssdp_.get(), ast, loc);
  }
}

void FakeIGD::HTTPLoop() {
  for (;;) {
    pollfd p[2] = {{http_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    util::UniqueFd c(::accept4(http_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Served on this thread, so connections are handled strictly one after another.
    if (c) Serve(c.get());
  }
}

void FakeIGD::Serve(int fd) {
  std::string in;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    // The five second limit keeps a silent client from holding up the only HTTP thread, and the
    // pipe lets the destructor cut a request short.
    if (::poll(p, 2, 5000) <= 0 || p[1].revents) return;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      // The whole request is the head, the 4 bytes of the blank line and the body: with head_end
      // 100 and Content-Length 50, want is 154. Without that header strtoul gives 0 and the
      // request ends at the blank line.
      want = head_end + 4 + std::strtoul(Header(in.substr(0, head_end + 2), "Content-Length").c_str(), nullptr, 10);
    }
    if (in.size() >= want) break;
  }
  const std::string head = in.substr(0, head_end + 2);
  const std::string body = in.substr(head_end + 4);
  // For "POST /ctl/Conn HTTP/1.1" the spaces are at 4 and 14, which gives the method "POST" and
  // the path "/ctl/Conn".
  const auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  const std::string method = head.substr(0, sp1), path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard lk(mu_);
    // Counted before the answer is written, so a client that has its answer can rely on the count.
    // Paths that end in 404 count too.
    ++hits_[path];
  }
  std::string out;
  if (method == "GET") {
    const std::string d = Description(path);
    out = d.empty() ? Reply(404, "") : Reply(200, d);
  } else {
    // The header has the form "service#Action" in quotes; what follows the # is kept and the
    // closing quote removed. The path is not looked at, so any request other than GET is taken as
    // a SOAP call.
    std::string action = Header(head, "SOAPAction");
    if (auto h = action.find('#'); h != std::string::npos) action = action.substr(h + 1);
    while (!action.empty() && action.back() == '"') action.pop_back();
    out = Soap(action, body);
  }
  std::size_t off = 0;
  // A write may take only part of the data, so it is repeated from the offset reached.
  while (off < out.size()) {
    const ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// An empty result makes Serve answer 404. All /igd*.xml paths give the same document as
// /rootDesc.xml. With cfg_.flat the connection device is the root itself; otherwise it sits two
// levels down, below a WANDevice.
std::string FakeIGD::Description(const std::string& path) {
  if (path != "/rootDesc.xml" && !(path.starts_with("/igd") && path.ends_with(".xml"))) return "";
  const std::string service = fmt::format(
      "<serviceList><service><serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:Conn1</serviceId>"
      "<controlURL>/ctl/Conn</controlURL><eventSubURL>/evt/Conn</eventSubURL><SCPDURL>/Conn.xml</SCPDURL></service>"
      "</serviceList>",
      cfg_.service_type);
  std::string device;
  if (cfg_.flat) {
    device = fmt::format("<device><deviceType>{}</deviceType>{}</device>", cfg_.connection_device_type, service);
  } else {
    device = fmt::format(
        "<device><deviceType>{}</deviceType><deviceList><device><deviceType>"
        "urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>{}</deviceType>{}"
        "</device></deviceList></device></deviceList></device>",
        cfg_.root_device_type, cfg_.connection_device_type, service);
  }
  return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion>" + device + "</root>\r\n";
}

std::string FakeIGD::Soap(const std::string& action, const std::string& body) {
  auto ok = [&](const std::string& inner) {
    return Reply(200, Envelope(fmt::format("<u:{}Response xmlns:u=\"{}\">{}</u:{}Response>", action, cfg_.service_type,
                                           inner, action)));
  };
  Request r;
  r.action = action;
  r.protocol = Element(body, "NewProtocol");
  // A missing element reads as an empty string, which atoi turns into port 0.
  r.external_port = static_cast<std::uint16_t>(std::atoi(Element(body, "NewExternalPort").c_str()));
  r.internal_port = static_cast<std::uint16_t>(std::atoi(Element(body, "NewInternalPort").c_str()));
  r.client = Element(body, "NewInternalClient");
  r.description = Element(body, "NewPortMappingDescription");
  if (const std::string lease = Element(body, "NewLeaseDuration"); !lease.empty()) r.lease = std::atoll(lease.c_str());
  std::lock_guard lk(mu_);
  // Recorded before the call is judged, so requests() also lists refused and unknown actions. The
  // lock is held until return, which keeps the record and the mapping change together.
  requests_.push_back(r);
  if (action == "GetNATRSIPStatus") {
    return ok(fmt::format("<NewRSIPAvailable>0</NewRSIPAvailable><NewNATEnabled>{}</NewNATEnabled>",
                          cfg_.nat_enabled ? 1 : 0));
  }
  if (action == "GetExternalIPAddress") return ok(fmt::format("<NewExternalIPAddress>{}</NewExternalIPAddress>", kWanIP));
  if (action == "AddPortMapping") {
    // The lease is checked first, so a timed request for a refused port gets 725, not 718. A
    // repeated external port replaces the earlier entry.
    if (only_permanent_ && r.lease != 0) return Reply(500, Fault(725));
    if (refused_ports_.count(r.external_port)) return Reply(500, Fault(718));
    mappings_[r.external_port] = r;
    return ok("");
  }
  if (action == "DeletePortMapping") {
    // erase returns the number of entries removed, so 0 means there was no such mapping.
    if (!mappings_.erase(r.external_port)) return Reply(500, Fault(714));
    return ok("");
  }
  return Reply(500, Fault(401));
}

}  // namespace p2p::nat::testkit
