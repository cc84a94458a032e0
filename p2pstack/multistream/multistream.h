// multistream-select: how two ends of a byte stream agree on the protocol it carries
// ("/multistream/1.0.0"). Every message is a uvarint length, the UTF-8 text and a
// newline that the length counts ("\x03na\n"). Each side first sends the header
// "/multistream/1.0.0"; the proposer then names protocols one at a time, and the
// responder echoes the one it takes or answers "na". Once a protocol is echoed the
// stream belongs to it, so negotiation never reads a byte past its last message.
//
// The proposer (SelectOneOf, SelectProtoOrFail) sends its header and first proposal in
// one write; the responder (MultistreamMuxer) sends its header at once, answers "ls"
// with its list and "na" to everything it does not know. The responder also serves as
// the host's protocol switch: handlers are registered per protocol, or with a match
// function that sees every proposed name.
//
// Blocking: every negotiation blocks on the stream (call it from a BlockingPool job or
// an own thread; bound it with the stream's deadline or by closing the stream). A
// MultistreamMuxer may be used by any number of negotiations at once while handlers
// are added and removed. Messages longer than kMaxMessageSize are refused.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/result.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace p2p::multistream {

inline constexpr std::string_view kProtocolID = "/multistream/1.0.0";
// The refusal of a proposed protocol.
inline constexpr std::string_view kNotAvailable = "na";
// The request for the responder's list.
inline constexpr std::string_view kList = "ls";
// The longest message accepted, its newline included: far beyond any protocol name,
// small enough that a peer cannot make a negotiation hold much memory.
inline constexpr size_t kMaxMessageSize = 1024;

// "client connected with incorrect version": the first message was not the header.
extern const vantle::util::Error& ErrIncorrectVersion;
// "incoming message was too large".
extern const vantle::util::Error& ErrTooLarge;
// "message did not end with a newline".
extern const vantle::util::Error& ErrNoNewline;
// "no protocols specified": a proposer was given an empty list.
extern const vantle::util::Error& ErrNoProtocols;

// Every proposal was refused. Text: "protocols not supported: [a b]".
class NotSupportedError final : public vantle::util::ErrorPayload {
 public:
  explicit NotSupportedError(std::vector<std::string> protos) : Protos(std::move(protos)) {}
  std::vector<std::string> Protos;
  std::string Message() const override;
};

// Writes one message (`text` without its newline).
vantle::util::Status WriteMessage(manet::ReadWriteCloser& rw, std::string_view text);
// Reads one message and returns its text without the newline.
vantle::util::Result<std::string> ReadMessage(manet::ReadWriteCloser& rw);
// Appends the wire form of one message to `out` (for batching several in one write).
void AppendMessage(std::string& out, std::string_view text);

// The proposer: offers `protos` in order until the responder takes one. Fails with a
// NotSupportedError when all are refused, with ErrIncorrectVersion when the peer does
// not open with the header, and with the stream's error (msgio::ErrUnexpectedEOF when
// it ends inside a message).
vantle::util::Result<std::string> SelectOneOf(const std::vector<std::string>& protos,
                                              manet::ReadWriteCloser& rw);
vantle::util::Status SelectProtoOrFail(const std::string& proto, manet::ReadWriteCloser& rw);

// The responder's side of one negotiation over `rw`: `supported` says whether a
// proposed name is taken, `list` gives the names for "ls". Returns the protocol taken.
vantle::util::Result<std::string> Respond(manet::ReadWriteCloser& rw,
                                          const std::function<bool(std::string_view)>& supported,
                                          const std::function<std::vector<std::string>()>& list);

// What a reader that must not wait reads with: one TryRead of a stream ({0, none}
// when nothing is there now, {0, ErrEOF} at its end).
using TryReadFn = std::function<manet::IOResult(std::span<uint8_t>)>;

// One message read in pieces as they arrive, never a byte past it (the bytes after a
// negotiation belong to the protocol): read into Dest(), then count them in with
// Advance.
class MessageReader {
 public:
  std::span<uint8_t> Dest();
  // The message's text once it is complete (the reader starts over), nullopt while
  // more is needed; the errors of ReadMessage.
  vantle::util::Result<std::optional<std::string>> Advance(size_t n);
  // Whether some bytes of a message were read.
  bool Started() const { return varintLen_ > 0; }

 private:
  uint8_t byte_ = 0;
  size_t varintLen_ = 0;
  uint64_t length_ = 0;
  bool inBody_ = false;
  std::string body_;
  size_t have_ = 0;
};

// Reads with `tryRead` until a message is complete (its text) or nothing more can be
// read now (nullopt); fails as ReadMessage does, with msgio::ErrUnexpectedEOF when the
// stream ends inside a message.
vantle::util::Result<std::optional<std::string>> TryReadMessage(MessageReader& r, const TryReadFn& tryRead);

// The responder's side as a sequence of steps, for a negotiation driven by readiness:
// send Greeting() at once, then hand it each message the proposer sends.
class Responder {
 public:
  Responder(std::function<bool(std::string_view)> supported, std::function<std::vector<std::string>()> list)
      : supported_(std::move(supported)), list_(std::move(list)) {}
  static std::string Greeting();
  struct Step {
    std::string reply;                  // to write back (may be empty)
    std::optional<std::string> chosen;  // the protocol taken: the negotiation is over
  };
  vantle::util::Result<Step> OnMessage(const std::string& msg);

 private:
  std::function<bool(std::string_view)> supported_;
  std::function<std::vector<std::string>()> list_;
  bool gotHeader_ = false;
};

// A registry of protocols with a handler value each (any copyable type: a stream
// handler in the host, nothing for the upgrader's security and muxer lists).
template <class Handler>
class MultistreamMuxer {
 public:
  using MatchFunc = std::function<bool(std::string_view)>;

  // Registers (or replaces) the handler for exactly `proto`.
  void AddHandler(const std::string& proto, Handler h) {
    AddHandlerWithFunc(proto, nullptr, std::move(h));
  }
  // As AddHandler, but `match` decides which proposed names reach the handler; `proto`
  // is the name listed for "ls" and used by RemoveHandler.
  void AddHandlerWithFunc(const std::string& proto, MatchFunc match, Handler h) {
    std::lock_guard<std::mutex> lk(mu_);
    RemoveLocked(proto);
    entries_.push_back(Entry{proto, std::move(match), std::move(h)});
  }
  void RemoveHandler(const std::string& proto) {
    std::lock_guard<std::mutex> lk(mu_);
    RemoveLocked(proto);
  }
  // The registered names, in registration order.
  std::vector<std::string> Protocols() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.proto);
    return out;
  }

  struct Negotiated {
    std::string protocol;  // the name the peer proposed and we echoed
    Handler handler;
  };
  // The handler of the first entry (in registration order) that takes `name`.
  std::optional<Handler> Match(std::string_view name) const { return Find(name); }

  // Runs the responder's side over `rw`; the first proposed name that an entry takes
  // wins (entries are asked in registration order).
  vantle::util::Result<Negotiated> Negotiate(manet::ReadWriteCloser& rw) const {
    std::optional<Handler> chosen;
    auto supported = [&](std::string_view name) {
      chosen = Find(name);
      return chosen.has_value();
    };
    auto proto = Respond(rw, supported, [this] { return Protocols(); });
    if (!proto) return proto.error();
    return Negotiated{std::move(*proto), std::move(*chosen)};
  }

 private:
  struct Entry {
    std::string proto;
    MatchFunc match;
    Handler handler;
  };
  std::optional<Handler> Find(std::string_view name) const {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& e : entries_) {
      if (e.match ? e.match(name) : e.proto == name) return e.handler;
    }
    return std::nullopt;
  }
  void RemoveLocked(const std::string& proto) {
    std::erase_if(entries_, [&](const Entry& e) { return e.proto == proto; });
  }

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace p2p::multistream
