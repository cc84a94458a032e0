/*
 * Fetches the NAT type from the daemon, grades it against a fixed table and hands the result to a
 * dialog callback, and also builds the addresses of two daemon resources. DetectNATType drives the
 * check: it raises the processing overlay, makes the request, parses the reply, rates the text and
 * shows the dialog. A failed step ends the run through one shared path that lowers the overlay and
 * shows an error. The ratings are compile-time constants, so the references handed out stay valid
 * for the whole run.
 */
#include "cmd/vantle-agent-gui/nat_dialog.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantle::gui {

namespace {

constexpr NATRating kRatings[] = {
    {"No NAT", "Best",
     "No NAT detected. P2P direct connectivity is usually the most reliable and peers can typically connect directly."},
    {"Full Cone", "High",
     "This NAT type is highly compatible with P2P. Once a mapping is created, most peers can connect back directly."},
    {"Restricted Cone", "Medium-High",
     "Direct P2P usually works, but the peer normally needs prior outbound traffic before return traffic is accepted."},
    {"Port Restricted Cone", "Medium",
     "Direct P2P may work, but stricter port restrictions make connection success less stable across different peers "
     "and networks."},
    {"Symmetric", "Low",
     "Direct P2P is often difficult with this NAT type. Relay or intermediary traversal support is commonly required."},
};
constexpr NATRating kUnknown{"Unknown", "Unknown",
                             "The NAT type could not be determined, so P2P compatibility cannot be estimated reliably "
                             "from this result."};

// Asks the link for the port on every call and keeps nothing, so the address follows a changed
// port; a port that cannot be read is passed on as the error.
util::Result<std::string> URLFor(DaemonLink& link, std::string_view path) {
  auto port = link.HTTPPort();
  if (!port) return port.error();
  return DaemonLink::URL(*port, path);
}

}  // namespace

util::Result<std::string> GetNATTypeURL(DaemonLink& link) { return URLFor(link, kNATTypePath); }
util::Result<std::string> GetControlPlaneStatusURL(DaemonLink& link) { return URLFor(link, kControlPlaneStatusPath); }

std::span<const NATRating> NATRatings() { return kRatings; }
const NATRating& UnknownNATRating() { return kUnknown; }

const NATRating& RateNATTypeText(std::string_view natType) {
  for (const NATRating& r : kRatings) {
    if (r.natType == natType) return r;
  }
  return kUnknown;
}

// Parsing with exceptions turned off yields a discarded value on bad syntax, which has to be
// tested before anything else touches the result.
util::Result<std::string> ParseNATTypeReply(std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return util::Error::New("invalid JSON");
  if (!j.is_object()) return util::Errorf("expected a JSON object, got {}", j.type_name());
  auto it = j.find("nat_type");
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return util::Errorf("nat_type: expected a string, got {}", it->type_name());
  return it->get<std::string>();
}

void DetectNATType(DaemonLink& link, const WindowSink& sink,
                   const std::function<void(const NATDialogContent&)>& showDialog) {
  sink.showProcessing("Detecting NAT type...");
  // Lowers the overlay before raising the error, so the message never waits behind it.
  auto fail = [&](const std::string& text) {
    sink.hideProcessing();
    sink.showError(text);
  };
  // The link reads the whole body with the reply, so a body that cannot be read fails
  // the request itself.
  auto reply = link.DoHTTPRequestWithRetry("GET", kNATTypePath, std::nullopt, kNATTypeAttempts, kNATTypeRetryDelay);
  if (!reply) return fail(fmt::format("unable to detect NAT type: {}", reply.error().Message()));
  // Checked before parsing, so a refusal is reported with its status and raw body even when that
  // body is valid JSON.
  if (reply->status != 200) return fail(fmt::format("NAT type API returned {}: {}", reply->status, reply->body));
  auto natType = ParseNATTypeReply(reply->body);
  if (!natType) return fail(fmt::format("failed to parse NAT type response: {}", natType.error().Message()));
  sink.hideProcessing();
  const NATRating& r = RateNATTypeText(*natType);
  // The dialog gets the daemon's own text beside the tray's grade: an ungraded "port restricted
  // cone" is shown as received, with compatibility "Unknown".
  showDialog(NATDialogContent{*natType, std::string(r.compatibility), std::string(r.explanation)});
}

}  // namespace vantle::gui
