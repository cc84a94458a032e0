/*
 * Negotiates which protocol a byte stream will carry, from either end. SelectOneOf is the blocking
 * proposer, and Respond is the blocking responder, feeding each message it reads to a Responder,
 * which decides the reply but does no I/O. MessageReader and TryReadMessage parse the same framing
 * without waiting and keep partial input between calls, so Responder can also be driven by
 * readiness. Reads ask for no more than the current message still needs, which leaves later bytes
 * to the chosen protocol.
 */
#include "p2pstack/multistream/multistream.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "p2pstack/msgio/msgio.h"
#include "p2pstack/multiformats/varint.h"

namespace p2p::multistream {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

const Error& ErrIncorrectVersion = Error::Sentinel("client connected with incorrect version");
const Error& ErrTooLarge = Error::Sentinel("incoming message was too large");
const Error& ErrNoNewline = Error::Sentinel("message did not end with a newline");
const Error& ErrNoProtocols = Error::Sentinel("no protocols specified");

std::string NotSupportedError::Message() const {
  return fmt::format("protocols not supported: [{}]", fmt::join(Protos, " "));
}

namespace {

Status WriteAll(manet::ReadWriteCloser& rw, std::string_view bytes) {
  auto r = rw.Write(AsBytes(bytes));
  if (r.Err) return r.Err;
  return {};
}

}  // namespace

void AppendMessage(std::string& out, std::string_view text) {
  varint::AppendUvarint(out, text.size() + 1);
  out.append(text);
  out.push_back('\n');
}

Status WriteMessage(manet::ReadWriteCloser& rw, std::string_view text) {
  // The newline counts towards the limit, so the longest text that passes has 1023 bytes.
  if (text.size() + 1 > kMaxMessageSize) return ErrTooLarge;
  std::string wire;
  AppendMessage(wire, text);
  return WriteAll(rw, wire);
}

Result<std::string> ReadMessage(manet::ReadWriteCloser& rw) {
  // The length is read a byte at a time, so that nothing after the message is taken.
  VTRY_ASSIGN(uint64_t n, msgio::ReadUvarint(rw, kMaxMessageSize, ErrTooLarge));
  // A zero length leaves no room for the newline, and back() below needs a non-empty string.
  if (n == 0) return ErrNoNewline;
  std::string text(n, '\0');
  Status body = msgio::ReadFull(rw, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), n));
  // The length has already promised n bytes, so an end of stream here is a cut message, not a
  // clean close. Other errors pass through unchanged.
  if (!body) return vantle::util::Is(body.error(), manet::ErrEOF) ? msgio::ErrUnexpectedEOF : body.error();
  if (text.back() != '\n') return ErrNoNewline;
  text.pop_back();
  return text;
}

namespace {

Status ExpectHeader(manet::ReadWriteCloser& rw) {
  VTRY_ASSIGN(std::string header, ReadMessage(rw));
  if (header != kProtocolID) return ErrIncorrectVersion;
  return {};
}

// The answer to one proposal: true when taken, false on "na".
Result<bool> ReadAnswer(manet::ReadWriteCloser& rw, const std::string& proto) {
  VTRY_ASSIGN(std::string answer, ReadMessage(rw));
  if (answer == proto) return true;
  if (answer == kNotAvailable) return false;
  // One proposal is outstanding at a time, so even another name from the offered list is an error
  // here.
  return vantle::util::Errorf("unexpected response: {}", answer);
}

}  // namespace

Result<std::string> SelectOneOf(const std::vector<std::string>& protos,
                                manet::ReadWriteCloser& rw) {
  if (protos.empty()) return ErrNoProtocols;
  // Every name is checked before the first write, so an oversized one fails without leaving a
  // half-finished negotiation on the stream.
  for (const auto& p : protos) {
    if (p.size() + 1 > kMaxMessageSize) return ErrTooLarge;
  }
  // The header and the first proposal travel together: one round trip when it is taken.
  std::string first;
  AppendMessage(first, kProtocolID);
  AppendMessage(first, protos[0]);
  VTRY(WriteAll(rw, first));
  VTRY(ExpectHeader(rw));
  for (size_t i = 0; i < protos.size(); ++i) {
    // Proposal 0 already went out with the header; sending it again would put the answers out of
    // step with the names.
    if (i > 0) VTRY(WriteMessage(rw, protos[i]));
    VTRY_ASSIGN(bool taken, ReadAnswer(rw, protos[i]));
    if (taken) return protos[i];
  }
  return vantle::util::MakeError<NotSupportedError>(protos);
}

Status SelectProtoOrFail(const std::string& proto, manet::ReadWriteCloser& rw) {
  auto r = SelectOneOf({proto}, rw);
  if (!r) return r.error();
  return {};
}

namespace {

// The "ls" answer: one message whose body is each name as a message of its own,
// followed by a newline.
std::string ListMessage(const std::vector<std::string>& names) {
  // For the single name "/a" the body is 03 2f 61 0a 0a, and the wire form puts its length 05 in
  // front.
  std::string body;
  for (const auto& n : names) AppendMessage(body, n);
  body.push_back('\n');
  std::string wire;
  varint::AppendUvarint(wire, body.size());
  wire.append(body);
  return wire;
}

}  // namespace

// Until the length is known only one byte is offered, so a read cannot run into what follows the
// message. The span points into the reader and is stale after the next Advance.
std::span<uint8_t> MessageReader::Dest() {
  if (!inBody_) return {&byte_, 1};
  return {reinterpret_cast<uint8_t*>(body_.data()) + have_, body_.size() - have_};
}

Result<std::optional<std::string>> MessageReader::Advance(size_t n) {
  if (n == 0) return std::optional<std::string>{};
  if (!inBody_) {
    // The length, a byte at a time, with ReadUvarint's rules.
    length_ |= static_cast<uint64_t>(byte_ & 0x7f) << (7 * varintLen_);
    ++varintLen_;
    // Checked after each byte, so an oversized length fails before its last byte arrives and
    // before any body is allocated.
    if (length_ > kMaxMessageSize) return ErrTooLarge;
    if (byte_ & 0x80) {
      // Reached only by lengths padded with continuation bytes, such as a run of 80, whose value
      // stays under the size limit.
      if (varintLen_ >= varint::kMaxLen) return varint::ErrOverflow;
      return std::optional<std::string>{};
    }
    if (byte_ == 0 && varintLen_ > 1) return varint::ErrNotMinimal;
    if (length_ == 0) return ErrNoNewline;
    inBody_ = true;
    body_.assign(length_, '\0');
    have_ = 0;
    return std::optional<std::string>{};
  }
  have_ += n;
  if (have_ < body_.size()) return std::optional<std::string>{};
  // The text is moved out before the reset, so the reader is ready for a new message even if the
  // newline check fails.
  std::string text = std::move(body_);
  *this = MessageReader();
  if (text.back() != '\n') return ErrNoNewline;
  text.pop_back();
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>> TryReadMessage(MessageReader& r, const TryReadFn& tryRead) {
  for (;;) {
    // Sampled before the read: an end of stream between messages stays ErrEOF, while one after the
    // first length byte becomes ErrUnexpectedEOF.
    const bool started = r.Started();
    manet::IOResult got = tryRead(r.Dest());
    if (got.N == 0) {
      // Nothing to read now. The partial message stays in r, so the caller must pass the same
      // reader next time.
      if (!got.Err) return std::optional<std::string>{};
      if (started && vantle::util::Is(got.Err, manet::ErrEOF)) return msgio::ErrUnexpectedEOF;
      return got.Err;
    }
    VTRY_ASSIGN(auto msg, r.Advance(got.N));
    if (msg) return msg;
  }
}

std::string Responder::Greeting() {
  std::string header;
  AppendMessage(header, kProtocolID);
  return header;
}

Result<Responder::Step> Responder::OnMessage(const std::string& msg) {
  if (!gotHeader_) {
    if (msg != kProtocolID) return ErrIncorrectVersion;
    gotHeader_ = true;
    // The empty step sends nothing, because our own header goes out separately through Greeting().
    return Step{};
  }
  // Tested before supported_, so a protocol registered as "ls" could not be selected. Without a
  // list function the answer is an empty list.
  if (msg == kList) return Step{ListMessage(list_ ? list_() : std::vector<std::string>{}), std::nullopt};
  std::string reply;
  // Called once per proposal, and acceptance ends the negotiation. MultistreamMuxer::Negotiate
  // relies on this, as it keeps the handler found by the latest call.
  if (supported_(msg)) {
    AppendMessage(reply, msg);
    return Step{std::move(reply), msg};
  }
  AppendMessage(reply, kNotAvailable);
  return Step{std::move(reply), std::nullopt};
}

Result<std::string> Respond(manet::ReadWriteCloser& rw,
                            const std::function<bool(std::string_view)>& supported,
                            const std::function<std::vector<std::string>()>& list) {
  Responder responder(supported, list);
  // Our header goes out at once: a proposer may wait for it before proposing.
  VTRY(WriteAll(rw, Responder::Greeting()));
  for (;;) {
    VTRY_ASSIGN(std::string msg, ReadMessage(rw));
    VTRY_ASSIGN(Responder::Step step, responder.OnMessage(msg));
    // The echo is written before returning, so the proposer sees it ahead of any data of the
    // chosen protocol.
    if (!step.reply.empty()) VTRY(WriteAll(rw, step.reply));
    if (step.chosen) return std::move(*step.chosen);
  }
}

}  // namespace p2p::multistream
