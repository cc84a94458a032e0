/*
 * Turns the daemon's data-plane status JSON into a StatusData value and derives from it what the
 * neighbour table shows and what a click on a cell copies. Parsing comes first and is all or
 * nothing; the later functions only read the finished value. TableRows, CellAt and SelectionCopy
 * share one row numbering: row 0 is the heading and row r is neighbour r - 1. With no neighbours,
 * row 1 carries a notice instead. The functions keep no state, so a cell depends only on the data
 * and its position.
 */
#include "cmd/vantle-agent-gui/neighbour_data.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vantle::gui {

namespace {

using json = nlohmann::json;

std::string DpTrim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A text key: absent or null leaves `out` empty; another type is an error.
bool DpText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Absent or null leaves `out` as it was. A number written with a fraction, such as 5.0, is stored
// as floating point and refused.
bool DpInt64(const json& obj, const char* key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer()) {
    // Values above INT64_MAX are held as unsigned and would turn negative in the conversion below.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = it->get<std::int64_t>();
    return true;
  }
  return false;
}

}  // namespace

// One wrongly typed field fails the whole reading, so a caller never gets a list with some
// neighbours dropped. Missing sections are accepted and leave their fields at the defaults.
util::Result<StatusData> ParseDataPlaneStatus(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return util::Error::New("data-plane status: not JSON");
  if (!j.is_object()) return util::Error::New("data-plane status: not an object");
  StatusData d;
  const auto bad = [](const char* what) { return util::Errorf("data-plane status: {} has the wrong type", what); };
  if (!DpText(j, "id", d.peerId)) return bad("id");
  if (auto it = j.find("node_status"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return bad("node_status");
    if (!DpText(*it, "tunnel_ip", d.tunnelIp) || !DpText(*it, "device_name", d.deviceName)) return bad("node_status");
  }
  if (auto it = j.find("neighbor_status"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad("neighbor_status");
    d.neighbours.reserve(it->size());
    for (const auto& n : *it) {
      if (!n.is_object()) return bad("neighbor_status");
      NeighbourStatus s;
      if (!DpText(n, "status", s.status) || !DpText(n, "quality", s.quality) || !DpText(n, "tunnel_ip", s.tunnelIp) ||
          !DpText(n, "device_name", s.deviceName) || !DpText(n, "os", s.os) || !DpInt64(n, "tx", s.tx) ||
          !DpInt64(n, "rx", s.rx)) {
        return bad("neighbor_status");
      }
      d.neighbours.push_back(std::move(s));
    }
  }
  return d;
}

// Compares exactly, so "Relay" or " relay" takes the grey fallback, which shows the received text
// with its outer blanks trimmed.
DotFace StatusDot(std::string_view status) {
  if (status == "idle") return {kIdleBlue, "Idle"};
  if (status == "relay") return {kRelayYellow, "Relay"};
  if (status == "direct") return {kDirectGreen, "Direct"};
  if (status == "offline") return {kOfflineRed, "Offline"};
  return {kUnknownGrey, DpTrim(status)};
}

// Matches in any letter case, but an unlisted value is shown as it arrived. Offline is grey here,
// while the status dot uses red for it.
DotFace QualityFace(std::string_view quality) {
  std::string lower(quality);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 become where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "bad") return {kOfflineRed, "Bad"};
  if (lower == "good") return {kDirectGreen, "Good"};
  if (lower == "offline") return {kUnknownGrey, "Offline"};
  return {kUnknownGrey, std::string(quality)};
}

std::string RateText(std::int64_t bytesPerSecond) {
  if (bytesPerSecond == 0) return "0.00";
  // 125000 bytes are one megabit, so 1250000 bytes per second reads "10.00". Small non-zero rates
  // round down to "0.00" as well.
  return fmt::format("{:.2f}", static_cast<double>(bytesPerSecond) / 125000.0);
}

int TableRows(const StatusData& data) {
  // An empty list still needs two rows, the heading and the notice.
  return data.neighbours.empty() ? 2 : static_cast<int>(data.neighbours.size()) + 1;
}

TableCell CellAt(const StatusData& data, int row, int column) {
  TableCell c;
  if (column < 0 || column >= kTableColumns) return c;
  if (row == 0) {
    c.text = kColumnTitles[column];
    c.bold = true;
    return c;
  }
  // Must come before the range check below, which would reject row 1 of an empty list and lose the
  // notice.
  if (data.neighbours.empty()) {
    if (column == 3) {
      c.text = "No neighbors connected";
      c.italic = true;
    }
    return c;
  }
  if (row < 1 || row > static_cast<int>(data.neighbours.size())) return c;
  const NeighbourStatus& n = data.neighbours[static_cast<std::size_t>(row - 1)];
  switch (column) {
    // The status column shows only a dot and puts its name in the tooltip; the quality column
    // writes the name beside the dot.
    case 0: {
      const DotFace f = StatusDot(n.status);
      c.statusCell = true;
      c.dot = f.color;
      c.tooltip = f.text;
      break;
    }
    case 3: {
      const DotFace f = QualityFace(n.quality);
      c.statusCell = true;
      c.dot = f.color;
      c.text = f.text;
      break;
    }
    case 1: c.text = n.deviceName; break;
    case 2: c.text = n.tunnelIp; break;
    case 4: c.text = n.os; break;
    case 5: c.text = RateText(n.tx); break;
    case 6: c.text = RateText(n.rx); break;
  }
  return c;
}

std::optional<CopyValue> SelectionCopy(const StatusData& data, int row, int column) {
  // Turns away the heading, and also the notice row, since row 1 is already beyond an empty list.
  if (row < 1 || row > static_cast<int>(data.neighbours.size())) return std::nullopt;
  const NeighbourStatus& n = data.neighbours[static_cast<std::size_t>(row - 1)];
  std::optional<CopyValue> c;
  if (column == 1) c = CopyValue{"Device Name", n.deviceName};
  if (column == 2) c = CopyValue{"IP Address", n.tunnelIp};
  if (column == 4) c = CopyValue{"Operating System", n.os};
  // Columns without a copy action leave `c` unset; an empty value is treated the same way, so
  // there is never a blank to copy.
  if (c && c->value.empty()) return std::nullopt;
  return c;
}

}  // namespace vantle::gui
