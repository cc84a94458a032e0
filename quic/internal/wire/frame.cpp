/*
 * Hands the generic operations on a Frame to whichever alternative it holds: writing, measuring,
 * classing and naming it. AppendFrame and FrameLength visit the variant with matching cases, so
 * the length given for a frame can be compared with the bytes its Append adds. The other two look
 * only at which alternative is active and read no frame data.
 */
#include "quic/internal/wire/frame.h"

#include <type_traits>

#include "util/overloaded.h"

namespace quic::wire {

namespace {
// True when T's Append returns a Status, as NewConnectionIDFrame's does, and false when it returns
// void. The call stands inside decltype, so nothing is run.
template <class T>
constexpr bool kReturnsStatus =
    std::is_same_v<decltype(std::declval<const T&>().Append(std::declval<std::vector<uint8_t>&>(), Version())),
                   vantle::util::Status>;
}  // namespace

vantle::util::Status AppendFrame(std::vector<uint8_t>& b, const Frame& f, Version v) {
  return std::visit(vantle::util::Overloaded{
                        [](const std::monostate&) -> vantle::util::Status { return {}; },
                        [&](AckFrame* a) -> vantle::util::Status {
                          a->Append(b, v);
                          return {};
                        },
                        [&](const StreamFramePtr& s) -> vantle::util::Status { return s->Append(b, v); },
                        [&](const auto& x) -> vantle::util::Status {
                          // The branch that does not fit the type is left uncompiled; a void
                          // Append could not be returned as a Status.
                          if constexpr (kReturnsStatus<std::decay_t<decltype(x)>>) {
                            return x.Append(b, v);
                          } else {
                            x.Append(b, v);
                            return {};
                          }
                        },
                    },
                    f);
}

ByteCount FrameLength(const Frame& f, Version v) {
  return std::visit(vantle::util::Overloaded{
                        [](const std::monostate&) -> ByteCount { return 0; },
                        [&](AckFrame* a) -> ByteCount { return a->Length(v); },
                        [&](const StreamFramePtr& s) -> ByteCount { return s->Length(v); },
                        [&](const auto& x) -> ByteCount { return x.Length(v); },
                    },
                    f);
}

bool IsProbingFrame(const Frame& f) {
  return std::holds_alternative<PathChallengeFrame>(f) || std::holds_alternative<PathResponseFrame>(f) ||
         std::holds_alternative<NewConnectionIDFrame>(f);
}

std::string_view FrameName(const Frame& f) {
  static constexpr std::string_view kNames[] = {
      "",
      "PingFrame",
      "AckFrame",
      "ResetStreamFrame",
      "StopSendingFrame",
      "CryptoFrame",
      "NewTokenFrame",
      "StreamFrame",
      "MaxDataFrame",
      "MaxStreamDataFrame",
      "MaxStreamsFrame",
      "DataBlockedFrame",
      "StreamDataBlockedFrame",
      "StreamsBlockedFrame",
      "NewConnectionIDFrame",
      "RetireConnectionIDFrame",
      "PathChallengeFrame",
      "PathResponseFrame",
      "ConnectionCloseFrame",
      "HandshakeDoneFrame",
      "DatagramFrame",
  };
  // Catches a missing or extra name but not two swapped ones: the names must follow the order of
  // the alternatives in Frame, where AckFrame* has index 2 and so picks the third entry.
  static_assert(std::size(kNames) == std::variant_size_v<Frame>);
  return kNames[f.index()];
}

}  // namespace quic::wire
