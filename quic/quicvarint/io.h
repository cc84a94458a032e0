// Reading and writing variable-length integers on byte streams (the HTTP/3 and
// WebTransport layers read frame headers and stream types this way).
//
// PlainReader/PlainWriter are whole-buffer streams; Reader/Writer add single-byte
// operations. The adaptors give single-byte operations to plain streams. Not
// thread-safe: one user at a time, like the stream underneath.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "util/result.h"

namespace quic::quicvarint {

class PlainReader {
 public:
  virtual ~PlainReader() = default;
  // Reads up to buf.size() bytes; returns the count. At the end of the stream it
  // returns ErrEOF, possibly together with data (see ReadResult).
  struct ReadResult {
    size_t n = 0;
    vantle::util::Error err;
  };
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;
};

class Reader : public PlainReader {
 public:
  virtual vantle::util::Result<uint8_t> ReadByte() = 0;
};

class PlainWriter {
 public:
  virtual ~PlainWriter() = default;
  virtual vantle::util::Result<size_t> Write(std::span<const uint8_t> buf) = 0;
};

class Writer : public PlainWriter {
 public:
  virtual vantle::util::Status WriteByte(uint8_t b) = 0;
};

// Single-byte reads over a plain reader: one Read call per byte. A read that returns
// the byte together with ErrEOF counts as success (the end shows at the next read).
class ByteReader final : public Reader {
 public:
  explicit ByteReader(PlainReader& r) : Reader_(&r) {}
  vantle::util::Result<uint8_t> ReadByte() override;
  ReadResult Read(std::span<uint8_t> buf) override { return Reader_->Read(buf); }

 private:
  PlainReader* Reader_;
};

// Single-byte writes over a plain writer: a one-byte Write each.
class ByteWriter final : public Writer {
 public:
  explicit ByteWriter(PlainWriter& w) : Writer_(&w) {}
  vantle::util::Status WriteByte(uint8_t b) override;
  vantle::util::Result<size_t> Write(std::span<const uint8_t> buf) override {
    return Writer_->Write(buf);
  }

 private:
  PlainWriter* Writer_;
};

// A Reader for r: r itself when it already reads single bytes (the result then
// forwards to it), else a ByteReader. The result refers to r and must not outlive it.
std::unique_ptr<Reader> NewReader(PlainReader& r);
std::unique_ptr<Writer> NewWriter(PlainWriter& w);

// Reads one value byte by byte. Any error of the reader, end of stream in the middle
// of a value included, is returned unchanged.
vantle::util::Result<uint64_t> Read(Reader& r);

// Writes the minimal encoding of v.
vantle::util::Status Write(Writer& w, uint64_t v);

}  // namespace quic::quicvarint
