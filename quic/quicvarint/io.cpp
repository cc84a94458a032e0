/*
 * Adapts plain streams to single-byte access and moves variable-length integers over them.
 * NewReader and NewWriter pick a forwarding wrapper or a byte adaptor by the stream's dynamic
 * type; Read and Write then work on either.
 */
#include "quic/quicvarint/io.h"

#include "quic/quicvarint/varint.h"

namespace quic::quicvarint {
namespace {

// Forwards to a reader that already reads single bytes.
class ReaderRef final : public Reader {
 public:
  explicit ReaderRef(Reader& r) : r_(&r) {}
  vantle::util::Result<uint8_t> ReadByte() override { return r_->ReadByte(); }
  ReadResult Read(std::span<uint8_t> buf) override { return r_->Read(buf); }

 private:
  Reader* r_;
};

class WriterRef final : public Writer {
 public:
  explicit WriterRef(Writer& w) : w_(&w) {}
  vantle::util::Status WriteByte(uint8_t b) override { return w_->WriteByte(b); }
  vantle::util::Result<size_t> Write(std::span<const uint8_t> buf) override {
    return w_->Write(buf);
  }

 private:
  Writer* w_;
};

}  // namespace

vantle::util::Result<uint8_t> ByteReader::ReadByte() {
  uint8_t b = 0;
  ReadResult r = Reader_->Read(std::span<uint8_t>(&b, 1));
  if (r.n == 1) return b;  // a byte delivered with the end of stream still counts
  if (r.err) return r.err;
  // A read that gives neither a byte nor an error is reported as end of stream.
  return ErrEOF;
}

vantle::util::Status ByteWriter::WriteByte(uint8_t b) {
  auto r = Writer_->Write(std::span<const uint8_t>(&b, 1));
  return r.status();
}

std::unique_ptr<Reader> NewReader(PlainReader& r) {
  // The caller keeps ownership of r, so the returned pointer owns just a small forwarding object,
  // not the stream.
  if (auto* br = dynamic_cast<Reader*>(&r)) return std::make_unique<ReaderRef>(*br);
  return std::make_unique<ByteReader>(r);
}

std::unique_ptr<Writer> NewWriter(PlainWriter& w) {
  if (auto* bw = dynamic_cast<Writer*>(&w)) return std::make_unique<WriterRef>(*bw);
  return std::make_unique<ByteWriter>(w);
}

vantle::util::Result<uint64_t> Read(Reader& r) {
  auto first = r.ReadByte();
  if (!first) return first.error();
  // The top two bits give the length. For 0x7b 0xbd they are 01, so n is 2; the low six bits are
  // 59, and 59 * 256 + 189 = 15293.
  const int n = 1 << (*first >> 6);
  uint64_t v = *first & 0x3f;
  for (int i = 1; i < n; ++i) {
    auto b = r.ReadByte();
    if (!b) return b.error();
    v = (v << 8) | *b;
  }
  return v;
}

vantle::util::Status Write(Writer& w, uint64_t v) {
  // Eight bytes hold the longest encoding, and the value goes out in one Write call.
  uint8_t buf[8];
  const int n = Put(buf, v);
  auto r = w.Write(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
  return r.status();
}

}  // namespace quic::quicvarint
