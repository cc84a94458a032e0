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
  if (text.size() + 1 > kMaxMessageSize) return ErrTooLarge;
  std::string wire;
  AppendMessage(wire, text);
  return WriteAll(rw, wire);
}

Result<std::string> ReadMessage(manet::ReadWriteCloser& rw) {
  // The length is read a byte at a time, so that nothing after the message is taken.
  VTRY_ASSIGN(uint64_t n, msgio::ReadUvarint(rw, kMaxMessageSize, ErrTooLarge));
  if (n == 0) return ErrNoNewline;
  std::string text(n, '\0');
  Status body = msgio::ReadFull(rw, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), n));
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
  return vantle::util::Errorf("unexpected response: {}", answer);
}

}  // namespace

Result<std::string> SelectOneOf(const std::vector<std::string>& protos,
                                manet::ReadWriteCloser& rw) {
  if (protos.empty()) return ErrNoProtocols;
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
Status WriteList(manet::ReadWriteCloser& rw, const std::vector<std::string>& names) {
  std::string body;
  for (const auto& n : names) AppendMessage(body, n);
  body.push_back('\n');
  std::string wire;
  varint::AppendUvarint(wire, body.size());
  wire.append(body);
  return WriteAll(rw, wire);
}

}  // namespace

Result<std::string> Respond(manet::ReadWriteCloser& rw,
                            const std::function<bool(std::string_view)>& supported,
                            const std::function<std::vector<std::string>()>& list) {
  // Our header goes out at once: a proposer may wait for it before proposing.
  std::string header;
  AppendMessage(header, kProtocolID);
  VTRY(WriteAll(rw, header));
  VTRY(ExpectHeader(rw));
  for (;;) {
    VTRY_ASSIGN(std::string name, ReadMessage(rw));
    if (name == kList) {
      VTRY(WriteList(rw, list ? list() : std::vector<std::string>{}));
      continue;
    }
    if (supported(name)) {
      VTRY(WriteMessage(rw, name));
      return name;
    }
    VTRY(WriteMessage(rw, kNotAvailable));
  }
}

}  // namespace p2p::multistream
