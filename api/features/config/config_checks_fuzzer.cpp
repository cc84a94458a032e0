// The full save's checks on arbitrary requests, stored records and probes: no input may
// crash them, the answer depends on nothing but the inputs (two runs agree, and the
// probe is asked the same questions), and a request that passes holds four ports the
// configuration store accepts.
//
// Input: one byte of probe answers (bit i: the i-th probe finds its port busy), then
// three JSON records separated by a NUL byte: the request, the stored record and the
// record in force (the last two as the same record type; missing ones are empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/features/config/checks.h"
#include "model/json.h"

namespace cf = vantle::api::features::config;
using vantle::model::config::ConfigInput;

namespace {

vantle::config::ConfigOutput AsRecord(const ConfigInput& in) {
  vantle::config::ConfigOutput r;
  r.ProvisionKey = in.ProvisionKey;
  r.HostName = in.HostName;
  r.MgmtPortHttp = in.MgmtPortHttp;
  r.MgmtPortHttps = in.MgmtPortHttps;
  r.ControlPlaneTunPort = in.ControlPlaneTunPort;
  r.DataPlaneTunPort = in.DataPlaneTunPort;
  return r;
}

struct Run {
  std::vector<cf::CheckFailure> failures;
  std::vector<std::string> asked;
};

Run Check(const ConfigInput& req, const vantle::config::ConfigOutput& stored,
          const vantle::config::ConfigOutput& inForce, std::uint8_t busy) {
  Run run;
  const cf::PortProbe probe = [&](int port, std::string_view proto) {
    const bool taken = (busy >> (run.asked.size() % 8)) & 1;
    run.asked.push_back(std::to_string(port) + "/" + std::string(proto));
    return taken ? vantle::util::Status(vantle::util::Error::New("busy")) : vantle::util::Status{};
  };
  run.failures = cf::CheckFullSave(req, stored, inForce, probe);
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::uint8_t busy = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  ConfigInput parts[3];
  for (auto& part : parts) {
    const std::size_t cut = rest.find('\0');
    (void)vantle::model::FromJson(rest.substr(0, cut), part);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  const ConfigInput req = cf::Canonical(parts[0]);
  const auto stored = AsRecord(parts[1]);
  const auto inForce = AsRecord(parts[2]);

  const Run first = Check(req, stored, inForce, busy);
  const Run second = Check(req, stored, inForce, busy);
  if (first.failures != second.failures || first.asked != second.asked) std::abort();
  for (const auto& f : first.failures) {
    if (f.log.empty() || f.reply.empty()) std::abort();
  }
  if (first.failures.empty()) {
    if (req.HostName.empty()) std::abort();
    if (!vantle::config::ValidatePort("http_port", req.MgmtPortHttp, true) ||
        !vantle::config::ValidatePort("https_port", req.MgmtPortHttps, true) ||
        !vantle::config::ValidatePort("controlplane_port", req.ControlPlaneTunPort, false) ||
        !vantle::config::ValidatePort("dataplane_port", req.DataPlaneTunPort, false)) {
      std::abort();
    }
  }
  return 0;
}
