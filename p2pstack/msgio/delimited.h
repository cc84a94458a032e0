// Varint-delimited protobuf messages on a byte stream: each message is its encoded
// length as an unsigned varint followed by its protobuf encoding. Shared by the
// request-response protocols (identify, AutoNAT, the relay protocols), each of which
// caps the length of one message.
//
//   msgio::DelimitedReader reader(stream, kMaxMessageSize);
//   pb::Request req;
//   if (auto st = reader.ReadMsg(req); !st) { stream.Reset(); return st; }
//   ...
//   if (auto st = msgio::WriteDelimited(stream, response); !st) return st;
//
// The reader takes the length a byte at a time and reads exactly the message's bytes,
// never past them, so a stream may switch to another protocol right after a message.
// A length above the limit fails with ErrMessageTooLarge before any of the body is
// read (the stream is left inside the message: reset or close it). The stream ending
// cleanly before a message's first byte returns the stream's own end (manet::ErrEOF);
// ending inside one, ErrUnexpectedEOF.
//
// A reader belongs to one stream and one thread; it blocks as the stream's Read does.
// WriteDelimited is stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace google::protobuf {
class MessageLite;
}

namespace p2p::msgio {

// "message too large": a length prefix above the reader's limit.
extern const vantle::util::Error& ErrMessageTooLarge;
// "failed to decode protobuf message": the body is not a valid encoding of the message.
extern const vantle::util::Error& ErrInvalidMessage;

class DelimitedReader {
 public:
  // Messages up to `max_size` bytes are accepted. `buf`, when given, is the reusable
  // buffer the bodies are read into (it must hold `max_size` bytes and outlive the
  // reader); otherwise the reader grows its own buffer to the largest body seen.
  DelimitedReader(manet::ReadWriteCloser& r, size_t max_size, std::span<uint8_t> buf = {});

  // Reads the next message's body; the bytes stay valid until the next call.
  vantle::util::Result<std::span<const uint8_t>> Next();

  // Reads the next message and parses it into `msg` (which is cleared first).
  vantle::util::Status ReadMsg(google::protobuf::MessageLite& msg);

  size_t MaxSize() const { return max_; }

 private:
  manet::ReadWriteCloser& r_;
  size_t max_;
  std::span<uint8_t> given_;
  std::vector<uint8_t> own_;
};

// The varint length followed by the encoding of `msg`.
std::vector<uint8_t> EncodeDelimited(const google::protobuf::MessageLite& msg);

// Writes the length and the message in one Write, so the two never travel apart.
vantle::util::Status WriteDelimited(manet::ReadWriteCloser& w, const google::protobuf::MessageLite& msg);

}  // namespace p2p::msgio
