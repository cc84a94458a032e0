// Test support: a dnsmasq on 127.0.0.1 that answers from records the test gives, on a
// port of its own. The fixture starts the process, waits until it answers and ends it
// by its pid (SIGTERM, then SIGKILL) when it goes, so tests running in parallel never
// share one. Names under the local domain that have no record get NXDOMAIN, and a
// name with records of another type an empty answer; nothing is forwarded anywhere.
// Every query is logged, so a test can count the look-ups that reached the server.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "util/result.h"
#include "platform/testing/temp_root.h"

namespace vantle::platform::testing {

struct DnsmasqRecords {
  // Address records: (name, IPv4 or IPv6 address); a name may appear more than once.
  std::vector<std::pair<std::string, std::string>> hosts;
  // TXT records: (name, text); each entry is one record, a name may have several. A
  // comma splits the text into character strings of that record (and is dropped).
  std::vector<std::pair<std::string, std::string>> txt;
  // Names under it are answered locally only.
  std::string local_domain = "test";
};

class Dnsmasq {
 public:
  // True when the dnsmasq program is installed (package dnsmasq-base).
  static bool Available();

  explicit Dnsmasq(DnsmasqRecords records);
  ~Dnsmasq();
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  // Check before use: false when the server did not come up (error() says why).
  bool ok() const { return error_.ok(); }
  const util::Error& error() const { return error_; }
  // "127.0.0.1:<port>", for a resolver's server list.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }
  // How many queries of `type` ("A", "AAAA", "TXT") for `name` reached the server.
  int Queries(const std::string& type, const std::string& name) const;

 private:
  util::Status Start(const DnsmasqRecords& records, int port);
  util::Status WaitReady(const std::string& domain);
  void Stop();

  TempDir dir_{"dnsmasq"};
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
  util::Error error_;
};

}  // namespace vantle::platform::testing
