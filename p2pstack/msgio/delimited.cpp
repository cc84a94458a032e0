#include "p2pstack/msgio/delimited.h"

#include <google/protobuf/message_lite.h>

#include "p2pstack/msgio/msgio.h"
#include "p2pstack/multiformats/varint.h"

namespace p2p::msgio {

using vantle::util::Error;
using vantle::util::Result;
using vantle::util::Status;

const Error& ErrMessageTooLarge = Error::Sentinel("message too large");
const Error& ErrInvalidMessage = Error::Sentinel("failed to decode protobuf message");

DelimitedReader::DelimitedReader(manet::ReadWriteCloser& r, size_t max_size, std::span<uint8_t> buf)
    : r_(r), max_(max_size), given_(buf) {
  if (!given_.empty() && given_.size() < max_) max_ = given_.size();
}

Result<std::span<const uint8_t>> DelimitedReader::Next() {
  auto len = ReadUvarint(r_, max_, ErrMessageTooLarge);
  if (!len) return len.error();
  const size_t n = static_cast<size_t>(*len);
  std::span<uint8_t> body;
  if (!given_.empty()) {
    body = given_.first(n);
  } else {
    if (own_.size() < n) own_.resize(n);
    body = std::span<uint8_t>(own_).first(n);
  }
  if (auto st = ReadFull(r_, body); !st) {
    // An end of stream between the length and a non-empty body is inside the message.
    if (vantle::util::Is(st.error(), manet::ErrEOF)) return ErrUnexpectedEOF;
    return st.error();
  }
  return std::span<const uint8_t>(body);
}

Status DelimitedReader::ReadMsg(google::protobuf::MessageLite& msg) {
  auto body = Next();
  if (!body) return body.error();
  // Not ParseFromArray: it writes an ERROR line to protobuf's log for every message
  // missing a required field, one line per frame a peer chooses to send.
  if (!(msg.ParsePartialFromArray(body->data(), static_cast<int>(body->size())) && msg.IsInitialized())) {
    return ErrInvalidMessage;
  }
  return {};
}

std::vector<uint8_t> EncodeDelimited(const google::protobuf::MessageLite& msg) {
  const size_t size = msg.ByteSizeLong();
  Bytes out;
  out.reserve(varint::UvarintSize(size) + size);
  varint::AppendUvarint(out, size);
  const size_t prefix = out.size();
  out.resize(prefix + size);
  msg.SerializeWithCachedSizesToArray(out.data() + prefix);
  return out;
}

Status WriteDelimited(manet::ReadWriteCloser& w, const google::protobuf::MessageLite& msg) {
  const auto frame = EncodeDelimited(msg);
  auto res = w.Write(frame);
  if (res.Err) return res.Err;
  return {};
}

}  // namespace p2p::msgio
