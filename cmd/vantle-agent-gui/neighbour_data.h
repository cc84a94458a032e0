// The data-plane status as the tray reads it, and what the neighbour table shows of it:
// the shape, each cell's text, dot and tooltip, and what a tap on a cell copies. Pure
// functions; the window draws them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vantle-agent-gui/theme.h"
#include "util/result.h"

namespace vantle::gui {

struct NeighbourStatus {
  std::string status;  // "direct", "relay", "offline", "idle"
  std::string quality;
  std::string tunnelIp, deviceName, os;
  std::int64_t tx = 0, rx = 0;  // bytes per second
  friend bool operator==(const NeighbourStatus&, const NeighbourStatus&) = default;
};

// The last data-plane status received: the agent's own identifier and node, and its
// neighbours in the order received. Empty until the first message.
struct StatusData {
  std::string peerId;
  std::string deviceName;
  std::string tunnelIp;
  std::vector<NeighbourStatus> neighbours;
  friend bool operator==(const StatusData&, const StatusData&) = default;
};

// A data-plane status record in JSON: `id`, `node_status` {`tunnel_ip`, `device_name`}
// and `neighbor_status` [...]; other keys are ignored, null reads as absent, a key of
// the wrong type is an error.
util::Result<StatusData> ParseDataPlaneStatus(std::string_view json);

inline constexpr int kTableColumns = 7;
inline constexpr const char* kColumnTitles[kTableColumns] = {"Status", "Device", "IP Address", "Quality", "OS",
                                                            "TX (Mbps)", "RX (Mbps)"};
inline constexpr Rgba kDirectGreen{38, 162, 105, 255};
inline constexpr Rgba kRelayYellow{246, 211, 45, 255};
inline constexpr Rgba kOfflineRed{237, 51, 59, 255};
inline constexpr Rgba kIdleBlue{28, 113, 216, 255};
inline constexpr Rgba kUnknownGrey{128, 128, 128, 255};

struct DotFace {
  Rgba color;
  std::string text;  // the tooltip (status) or the word (quality)
  friend bool operator==(const DotFace&, const DotFace&) = default;
};
// By the exact status word; anything else grey with the trimmed text as tooltip.
DotFace StatusDot(std::string_view status);
// By the quality in lower case; anything else grey with the text as received.
DotFace QualityFace(std::string_view quality);
// Bytes per second as megabits per second, two decimals ("0.00" for 0).
std::string RateText(std::int64_t bytesPerSecond);

// n neighbours: n + 1 rows (the header row first); none: 2 (with the placeholder row).
int TableRows(const StatusData& data);

struct TableCell {
  bool statusCell = false;  // a dot (columns 0 and 3 of a neighbour row), else a label
  std::string text;
  Rgba dot = kUnknownGrey;
  std::string tooltip;
  bool bold = false, italic = false;
  friend bool operator==(const TableCell&, const TableCell&) = default;
};
TableCell CellAt(const StatusData& data, int row, int column);

// What a tap on a cell copies: (title, value) for the Device, IP Address and OS cells of
// a neighbour row with a value; none elsewhere.
struct CopyValue {
  std::string title, value;
  friend bool operator==(const CopyValue&, const CopyValue&) = default;
};
std::optional<CopyValue> SelectionCopy(const StatusData& data, int row, int column);

}  // namespace vantle::gui
