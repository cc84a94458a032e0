// QUIC version numbers, the supported list and version greasing.
//
// Version is a 32-bit value type. The supported list is {version 1, version 2}, in
// that order. GetGreasedVersions draws from two process-wide pseudo-random
// generators under one lock and is safe from any thread; everything else is pure.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quic::protocol {

struct Version {
  uint32_t value = 0;

  constexpr Version() = default;
  constexpr explicit Version(uint32_t v) : value(v) {}
  // "v1", "v2", "draft-29", "unknown", "gQUIC %d", else "%#x".
  std::string String() const;
  friend constexpr auto operator<=>(Version, Version) = default;
};

inline constexpr Version Version1{0x00000001};
inline constexpr Version Version2{0x6b3343cf};
// Known by name only; never offered or accepted.
inline constexpr Version VersionDraft29{0xff00001d};
inline constexpr Version VersionUnknown{0xffffffff};

// {Version1, Version2}: the default of the connection configuration and the list the
// header reader and version validation consult.
std::span<const Version> SupportedVersions();

bool IsSupportedVersion(std::span<const Version> list, Version v);
// Version 1, or a member of the supported list.
bool IsValidVersion(Version v);
// The first of ours (in our order) that theirs also holds.
std::optional<Version> ChooseSupportedVersion(std::span<const Version> ours,
                                              std::span<const Version> theirs);
// The given list with one reserved version (0x?a?a?a?a) inserted at a random position.
std::vector<Version> GetGreasedVersions(std::span<const Version> list);

}  // namespace quic::protocol

template <>
struct fmt::formatter<quic::protocol::Version> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quic::protocol::Version v, Ctx& ctx) const {
    std::string s = v.String();
    return fmt::formatter<std::string_view>::format(std::string_view(s), ctx);
  }
};
