#include "model/controller.h"

#include "model/json.h"

namespace vantle::model::controller {

std::chrono::nanoseconds GetDuration(const ReportMode* mode, std::chrono::nanoseconds rtt) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (mode == nullptr) return seconds(30);
  if (*mode == "auto") {
    if (rtt < milliseconds(100)) return seconds(5);
    if (rtt >= milliseconds(300)) return seconds(60);
    return seconds(30);
  }
  if (*mode == "immediate") return seconds(5);
  if (*mode == "asynchronous") return seconds(60);
  return seconds(30);  // "normal", and any other text
}

util::Result<InventoryReportResponse> ParseInventoryReportResponse(std::string_view text) {
  VTRY_ASSIGN(auto doc, codec::Document::Parse(text));
  // A JSON null would decode into an untouched record: only an object is a reply.
  if (doc.root().kind() != codec::Value::Kind::kObject) {
    return util::Errorf("reply is a JSON {}, not an object", doc.root().KindName());
  }
  InventoryReportResponse reply;
  codec::Decoder d(kControllerDocument);
  if (!codec::Decode(doc.root(), reply, d)) return d.error();
  return reply;
}

}  // namespace vantle::model::controller
