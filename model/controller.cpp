/*
 * Picks the wait between inventory reports and turns the controller's reply texts into records.
 * The three public parsers differ only in their record type: each hands its text to one shared
 * template, which parses the JSON, insists on an object at the root and then decodes it by the
 * record's key table. The first step that fails ends the call with an error in place of a record.
 * Nothing is kept between calls.
 */
#include "model/controller.h"

#include "model/json.h"

namespace vantle::model::controller {

std::chrono::nanoseconds GetDuration(const ReportMode* mode, std::chrono::nanoseconds rtt) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (mode == nullptr) return seconds(30);
  // Only this mode looks at rtt; the others have a fixed wait. The lower bound is exclusive and
  // the upper one inclusive: 99 ms gives 5 s, 100 ms and 299 ms give 30 s, and 300 ms gives 60 s.
  if (*mode == "auto") {
    if (rtt < milliseconds(100)) return seconds(5);
    if (rtt >= milliseconds(300)) return seconds(60);
    return seconds(30);
  }
  if (*mode == "immediate") return seconds(5);
  if (*mode == "asynchronous") return seconds(60);
  return seconds(30);  // "normal", and any other text
}

namespace {

// A controller document: only an object is one (a JSON null would decode into an
// untouched record).
template <class T>
util::Result<T> parseControllerObject(std::string_view text) {
  VTRY_ASSIGN(auto doc, codec::Document::Parse(text));
  if (doc.root().kind() != codec::Value::Kind::kObject) {
    return util::Errorf("reply is a JSON {}, not an object", doc.root().KindName());
  }
  // Starts from the member defaults, so a key that the reply leaves out keeps its default, such as
  // false for a bool with that initialiser.
  T out;
  codec::Decoder d(kControllerDocument);
  // A failed decode may have filled some members already, so out is dropped and only the decoder's
  // error goes back to the caller.
  if (!codec::Decode(doc.root(), out, d)) return d.error();
  return out;
}

}  // namespace

util::Result<InventoryReportResponse> ParseInventoryReportResponse(std::string_view text) {
  return parseControllerObject<InventoryReportResponse>(text);
}
util::Result<MagicLinkResendResult> ParseMagicLinkResendResult(std::string_view text) {
  return parseControllerObject<MagicLinkResendResult>(text);
}
util::Result<InventoryListResponse> ParseInventoryListResponse(std::string_view text) {
  return parseControllerObject<InventoryListResponse>(text);
}

}  // namespace vantle::model::controller
