// Reading circuit relay messages: the shared varint-delimited reader with the relay
// protocols' 4096-byte limit, reading into a buffer taken from the relay's pool for the
// reader's life. A length above the limit fails with "message too large" before any of
// the body is taken off the stream.
//
// A reader belongs to one stream and one thread.
#pragma once

#include <optional>

#include "util/buffer_pool.h"
#include "util/result.h"
#include "p2pstack/msgio/delimited.h"
#include "p2pstack/multiaddr/net/conn.h"

namespace google::protobuf {
class MessageLite;
}

namespace p2p::circuitv2::util {

class DelimitedReader {
 public:
  explicit DelimitedReader(manet::ReadWriteCloser& r);
  ~DelimitedReader() { Close(); }
  DelimitedReader(const DelimitedReader&) = delete;
  DelimitedReader& operator=(const DelimitedReader&) = delete;

  // One length-prefixed message into `msg`; the stream's, the varint's or the
  // decoder's error, or msgio::ErrMessageTooLarge.
  vantle::util::Status ReadMsg(google::protobuf::MessageLite& msg);
  // Gives the buffer back; a second Close does nothing. The reader is not used after.
  void Close();

 private:
  vantle::util::Buffer buf_;
  std::optional<msgio::DelimitedReader> reader_;
};

// The pool of message buffers shared by every relay exchange of the process.
vantle::util::BufferPool& MessageBufferPool();

}  // namespace p2p::circuitv2::util
