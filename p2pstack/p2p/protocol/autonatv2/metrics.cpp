/*
 * Turns each completed dial request into one increment of a Prometheus counter, labelled with the
 * error, the two statuses, the dial-data demand and the kind of address dialed.
 */
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>

#include "util/metrics/registry.h"
#include "p2pstack/p2p/metricshelper/metricshelper.h"
#include "p2pstack/p2p/protocol/autonatv2/autonatv2.h"

namespace p2p::autonatv2 {

namespace {

const metricshelper::Collector kV2Collectors[] = {
    {metricshelper::MetricKind::Counter, "libp2p_autonatv2_requests_completed_total", "Requests Completed"},
};

class v2MetricsTracer final : public MetricsTracer {
 public:
  // Slot 0 belongs to the single table entry; its Counter kind has to match the family type asked
  // for here, or std::get throws.
  explicit v2MetricsTracer(prometheus::Registry& reg)
      : completed_(std::get<prometheus::Family<prometheus::Counter>*>(metricshelper::RegisterCollectors(reg, kV2Collectors)[0])) {}

  void CompletedRequest(const EventDialRequestCompleted& e) override {
    // The push order fixes the indices used in labels below, from the error at 0 to the transport
    // at 5, so a label added or moved must change in both places. Without a dialed address the
    // last two are empty strings.
    auto l = metricshelper::GetStringSlice();
    l->push_back(getErrString(e.Error));
    l->push_back(pb::DialResponse::ResponseStatus_Name(e.ResponseStatus));
    l->push_back(pb::DialStatus_Name(e.DialStatus));
    l->push_back(e.DialDataRequired ? "true" : "false");
    l->push_back(getIPOrDNSVersion(e.DialedAddr));
    l->push_back(e.DialedAddr ? std::string(metricshelper::GetTransport(*e.DialedAddr)) : std::string());
    prometheus::Labels labels{{"server_error", (*l)[0]},     {"response_status", (*l)[1]},
                              {"dial_status", (*l)[2]},      {"dial_data_required", (*l)[3]},
                              {"ip_or_dns_version", (*l)[4]}, {"transport", (*l)[5]}};
    // The labels hold their own copies of the strings, so the slice can go back before the counter
    // is touched.
    metricshelper::PutStringSlice(std::move(l));
    completed_->Add(labels).Increment();
  }

 private:
  prometheus::Family<prometheus::Counter>* completed_;
};

}  // namespace

std::shared_ptr<MetricsTracer> NewMetricsTracer(prometheus::Registry* reg) {
  return std::make_shared<v2MetricsTracer>(reg ? *reg : vantle::util::DefaultMetricsRegistry());
}

}  // namespace p2p::autonatv2
