// NAT-type detection: classifies the NAT in front of this host with STUN tests
// against a list of STUN servers, so peers can judge whether a direct connection is
// likely.
//
// A detection tries the methods "RFC5780", "RFC5389" and "RFC3489" in this order, and
// within each the servers in list order, until one attempt yields a decisive
// mapping and filtering pair; the pair is classified into a NATType. It takes at most
// the overall time-out (60 s) and never fails: undecided is Unknown.
//
// Every detection has its own state (settings, results, sockets) and its own
// context. When one runs out of time it is cancelled (its sockets stop waiting at
// once), and the next detection waits for it to end before it starts, so two runs
// never overlap or share anything.
//
// Thread safety: NATDetector's methods and DetectNATType may be called from any
// thread; detections are serialised (a second caller waits for the first).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/context.h"
#include "util/wait_group.h"

namespace vantle::network {

enum class NATType : int {
  Unknown = 0,
  NoNAT = 1,
  FullCone = 2,
  RestrictedCone = 3,
  PortRestrictedCone = 4,
  Symmetric = 5,
};

// "Unknown", "No NAT", "Full Cone", "Restricted Cone", "Port Restricted Cone",
// "Symmetric".
std::string_view NATTypeText(NATType t);

// The type text of a mapping and filtering behaviour pair ("Unknown" for any pair that
// does not name one of the four NAT types), and the type of such a text.
std::string_view ClassifyNATBehavior(std::string_view mapping, std::string_view filtering);
NATType NATTypeFromText(std::string_view text);

enum class NATMethod { RFC5780, RFC5389, RFC3489 };
std::string_view NATMethodName(NATMethod m);  // "RFC5780", ...

// The public STUN servers of a detection, each "host:port", tried in this order.
std::vector<std::string> DefaultSTUNServers();

struct NATDetectionSettings {
  std::vector<std::string> servers = DefaultSTUNServers();
  util::Duration request_timeout = std::chrono::seconds(3);
  util::Duration overall_timeout = std::chrono::seconds(60);
};

// What one detection found.
struct NATDetection {
  NATType type = NATType::Unknown;
  std::string mapping;    // behaviour texts of the last attempt, "inconclusive" when
  std::string filtering;  // its test failed
  std::string method;     // of the last attempt ("" when none was made)
  std::string server;
};

// One attempt of one method against one server ("host:port", the host resolved with
// the system's resolver within the request time-out). A failed test leaves
// "inconclusive" in its result.
struct BehaviorResult {
  std::string mapping;
  std::string filtering;
};
BehaviorResult RunNATAttempt(NATMethod method, const std::string& server,
                             util::Duration request_timeout, const util::ContextPtr& ctx);

class NATDetector {
 public:
  explicit NATDetector(NATDetectionSettings settings = {});
  // Cancels a detection still running and waits for it (bounded).
  ~NATDetector();
  NATDetector(const NATDetector&) = delete;
  NATDetector& operator=(const NATDetector&) = delete;

  NATDetection Detect();
  // Settings for later detections.
  void SetSettings(NATDetectionSettings settings);

 private:
  std::mutex mu_;  // one detection at a time
  std::mutex settings_mu_;
  NATDetectionSettings settings_;
  std::shared_ptr<util::WaitGroup> runs_;  // the detection tasks
  util::CancelFunc cancel_last_;
};

// The process-wide detector (DefaultSTUNServers, 3 s per request, 60 s overall).
NATType DetectNATType();
NATDetector& DefaultNATDetector();

}  // namespace vantle::network
