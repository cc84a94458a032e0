#include "internal/controller/controlPlane/controlPlane/frames.h"

#include <algorithm>

namespace vantle::controlplane {

std::array<uint8_t, kFrameHeader> EncodeFrameLength(std::size_t n) {
  return {static_cast<uint8_t>(n & 0xff), static_cast<uint8_t>((n >> 8) & 0xff)};
}

std::span<uint8_t> FrameParser::Next() {
  switch (state_) {
    case State::Length:
      return std::span<uint8_t>(len_).subspan(lenHave_);
    case State::Packet:
      return std::span<uint8_t>(buf_).subspan(have_, want_ - have_);
    case State::Skip:
      return std::span<uint8_t>(buf_).first(std::min(want_ - have_, buf_.size()));
  }
  return std::span<uint8_t>(len_);
}

std::optional<std::span<const uint8_t>> FrameParser::Advance(std::size_t n) {
  switch (state_) {
    case State::Length: {
      lenHave_ += n;
      if (lenHave_ < kFrameHeader) return std::nullopt;
      lenHave_ = 0;
      want_ = static_cast<std::size_t>(len_[0]) | (static_cast<std::size_t>(len_[1]) << 8);
      have_ = 0;
      if (want_ > kMaxFramePacket) {
        state_ = State::Skip;
        ++skipped_;
        return std::nullopt;
      }
      if (want_ == 0) return std::span<const uint8_t>();
      state_ = State::Packet;
      return std::nullopt;
    }
    case State::Packet:
      have_ += n;
      if (have_ < want_) return std::nullopt;
      state_ = State::Length;
      return std::span<const uint8_t>(buf_).first(want_);
    case State::Skip:
      have_ += n;
      if (have_ >= want_) state_ = State::Length;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vantle::controlplane
