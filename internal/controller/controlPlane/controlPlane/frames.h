// "/controlplane/v1" frames: each frame is a 2-byte little-endian length and then that
// many bytes of one IP packet; frames follow each other with nothing between them.
// A sender never writes more than kMaxFramePacket bytes; a receiver skips a longer
// frame whole and keeps the stream.
//
// FrameParser reads a stream in place: Next() is where the next bytes belong (part of
// the length, part of the packet, or scratch for a skipped frame), so a reader hands
// it straight to the stream's read and the parser resumes across reads of any size,
// with one packet buffer. Not thread-safe: one reader owns a parser.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vantle::controlplane {

inline constexpr std::size_t kFrameHeader = 2;
inline constexpr std::size_t kMaxFramePacket = 1280;

// The length field of a frame for a packet of `n` bytes (n <= kMaxFramePacket).
std::array<uint8_t, kFrameHeader> EncodeFrameLength(std::size_t n);

class FrameParser {
 public:
  // Never empty.
  std::span<uint8_t> Next();
  // `n` bytes were placed at the start of Next(). Returns the packet a frame ended
  // with (possibly empty); it stays valid until the next call of Next().
  std::optional<std::span<const uint8_t>> Advance(std::size_t n);
  // Frames skipped for being longer than kMaxFramePacket.
  uint64_t Skipped() const { return skipped_; }

  // Copies `bytes` through the parser, calling onPacket(span) for each packet.
  template <class F>
  void Feed(std::span<const uint8_t> bytes, F&& onPacket) {
    while (!bytes.empty()) {
      auto dst = Next();
      const std::size_t n = dst.size() < bytes.size() ? dst.size() : bytes.size();
      for (std::size_t i = 0; i < n; ++i) dst[i] = bytes[i];
      bytes = bytes.subspan(n);
      if (auto p = Advance(n)) onPacket(*p);
    }
  }

 private:
  enum class State { Length, Packet, Skip };
  State state_ = State::Length;
  std::array<uint8_t, kFrameHeader> len_{};
  std::size_t lenHave_ = 0;
  std::array<uint8_t, kMaxFramePacket> buf_{};
  std::size_t want_ = 0;
  std::size_t have_ = 0;
  uint64_t skipped_ = 0;
};

}  // namespace vantle::controlplane
