#include "internal/controller/provision/profile_reader.h"

#include <array>

#include <fmt/format.h>

#include "internal/eventSender/json_framing.h"
#include "model/json.h"

namespace vantle::provision {

namespace ctl = model::controller;

namespace {

// The parser's error cut to "at line L, column C: KIND", so that no input byte (the
// library quotes the last token it read) reaches a log line or the answer.
std::string PositionAndKind(std::string_view message) {
  constexpr std::string_view kPrefix = "invalid JSON: parse error ";
  if (!message.starts_with(kPrefix)) return std::string(message);
  std::string_view rest = message.substr(kPrefix.size());
  const auto colon = rest.find(": ");
  const std::string_view where = rest.substr(0, colon);
  std::string_view kind = colon == std::string_view::npos ? "" : rest.substr(colon + 2);
  if (const auto dash = kind.find(" - "); dash != std::string_view::npos) kind = kind.substr(dash + 3);
  kind = kind.substr(0, std::min(kind.find(';'), kind.find(':')));
  return fmt::format("invalid JSON {}: {}", where, kind);
}

}  // namespace

void ProfileReader::Feed(std::string_view piece) {
  if (Done()) return;
  bytes_.append(piece.substr(0, kMaxProfileBytes - bytes_.size()));
  const long end = eventsender::CompleteObjectLength(bytes_);
  if (end > 0) {
    bytes_.resize(static_cast<std::size_t>(end));
    done_ = true;
  } else if (end < 0) {
    // Not an object: its first byte is all the parser needs to refuse it.
    bytes_.resize(bytes_.find_first_not_of(" \t\n\r") + 1);
    done_ = true;
  }
}

util::Result<std::string> ReadProfile(const ReadSome& read, util::MonoTime deadline) {
  ProfileReader reader;
  std::array<std::uint8_t, 2048> buf{};
  while (!reader.Done()) {
    if (util::SystemClock().Now() >= deadline) return util::Error::New("i/o timeout");
    auto n = read(buf, deadline);
    if (!n) return n.error();
    if (*n == 0) break;
    reader.Feed(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
  }
  return reader.bytes();
}

util::Result<ctl::Profile> ParseProfile(std::string_view text) {
  ctl::Profile p;
  if (auto st = model::FromJson(text, p, model::kControllerDocument); !st) return util::Error::New(PositionAndKind(st.error().Message()));
  return p;
}

std::string LoggableProfile(const ctl::Profile& p) {
  ctl::Profile shown = p;
  shown.VPN.AuthKey.clear();
  return model::ToJson(shown);
}

}  // namespace vantle::provision
