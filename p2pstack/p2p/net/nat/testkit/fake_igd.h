// Test support: a small UPnP IGD of our own in the gateway namespace of a HomeNetwork,
// for the cases a real gateway daemon cannot show: a chosen device tree, a connection
// service with NAT disabled, refused leases and ports, many gateways answering the
// general search, and forged SSDP answers. It answers SSDP on 239.255.255.250:1900 and
// serves its descriptions and SOAP control on 192.168.77.1:<port>. Accessors and knobs
// are safe from any thread while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "p2pstack/p2p/net/nat/testkit/gateway_fixture.h"
#include "util/fd.h"

namespace p2p::nat::testkit {

struct FakeIGDConfig {
  std::string root_device_type = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  std::string connection_device_type = "urn:schemas-upnp-org:device:WANConnectionDevice:1";
  std::string service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  // The root device is the connection device itself and lists the service directly.
  bool flat = false;
  bool nat_enabled = true;
  // Answer the two WANConnectionDevice searches.
  bool answer_targeted = true;
  // Gateways answering the general "ssdp:all" search, each with its own description.
  int general_answers = 0;
};

class FakeIGD {
 public:
  FakeIGD(HomeNetwork& net, FakeIGDConfig cfg);
  ~FakeIGD();
  FakeIGD(const FakeIGD&) = delete;
  FakeIGD& operator=(const FakeIGD&) = delete;
  bool ok() const { return error_.ok(); }
  const util::Error& error() const { return error_; }

  std::uint16_t http_port() const { return http_port_; }
  std::string location(const std::string& path = "/rootDesc.xml") const;

  // AddPortMapping with a lease other than 0 fails with 725.
  void SetOnlyPermanentLeases(bool on) { only_permanent_ = on; }
  // AddPortMapping for this external port fails with 718 (conflict).
  void RefuseExternalPort(std::uint16_t port);
  // An extra answer to every search: `location` sent from `from_ip` (an address of the
  // gateway namespace; 192.168.77.2 is there too).
  void AddForgedAnswer(std::string location, std::string from_ip);

  struct Request {
    std::string action;
    std::string protocol;
    std::uint16_t external_port = 0;
    std::uint16_t internal_port = 0;
    std::string client;
    std::string description;
    std::int64_t lease = -1;
  };
  std::vector<Request> requests();
  // External port -> request, for the mappings in place now.
  std::map<std::uint16_t, Request> mappings();
  int searches(const std::string& st);
  int hits(const std::string& path);

 private:
  util::Status Start(HomeNetwork& net);
  void SSDPLoop();
  void HTTPLoop();
  void Serve(int fd);
  std::string Description(const std::string& path);
  std::string Soap(const std::string& action, const std::string& body);

  FakeIGDConfig cfg_;
  util::UniqueFd ssdp_, forged_sock_, http_, stop_read_, stop_write_;
  std::uint16_t http_port_ = 0;
  std::atomic<bool> only_permanent_{false};
  std::mutex mu_;
  std::set<std::uint16_t> refused_ports_;
  std::vector<std::pair<std::string, std::string>> forged_;  // location, from
  std::vector<Request> requests_;
  std::map<std::uint16_t, Request> mappings_;
  std::map<std::string, int> searches_;
  std::map<std::string, int> hits_;
  std::thread ssdp_thread_, http_thread_;
  util::Error error_;
};

}  // namespace p2p::nat::testkit
