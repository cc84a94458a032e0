// The profile's bytes and their reading: one reader for TCP 9131 and the discovery
// streams (one whole JSON value, the end of the stream or kMaxProfileBytes, within
// kProfileReadTime), and the profile parser, whose errors never quote the input.
//
// Pure functions and a per-connection value type; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "model/controller.h"
#include "util/clock.h"
#include "util/result.h"

namespace vantle::provision {

inline constexpr std::size_t kMaxProfileBytes = 8192;
inline constexpr std::chrono::seconds kProfileReadTime{30};

// Finds where the profile ends in bytes fed in pieces, without parsing it: an object
// ends at its closing brace; anything else ends at its first byte (a profile is an
// object, so there is nothing more worth waiting for).
class ProfileReader {
 public:
  // Takes bytes up to the end of the value; the rest is dropped.
  void Feed(std::string_view piece);
  bool Done() const { return done_ || bytes_.size() >= kMaxProfileBytes; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  bool done_ = false;
};

// Reads into `buf` until `deadline`: the byte count, 0 at the end of the stream.
using ReadSome = std::function<util::Result<std::size_t>(std::span<std::uint8_t> buf, util::MonoTime deadline)>;
// The profile's bytes by ProfileReader's rule. Fails on a read error or when the time
// runs out before the value ends; the end of the stream returns what came.
util::Result<std::string> ReadProfile(const ReadSome& read, util::MonoTime deadline);

// Parses a profile with keys of any letter case. The error names the position and the
// kind of fault, never bytes of the input.
util::Result<model::controller::Profile> ParseProfile(std::string_view text);
// The profile's JSON text with vpn.AuthKey empty: the form that may be logged.
std::string LoggableProfile(const model::controller::Profile& p);

}  // namespace vantle::provision
