/*
 * Turns datagrams into Message values and back. DecodeMessage walks the wire once with a Reader,
 * whose position moves through header, questions and the three record sections in that order; the
 * first failure ends the decoding. EncodeMessage appends to a Writer in the same order, and the
 * Writer remembers where name suffixes were written so that later names can point to them. Both
 * sides count offsets from the start of the message, so Reader and Writer must begin at its first
 * byte.
 */
#include "p2pstack/p2p/discovery/mdns/dns_message.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace p2p::mdns {

namespace util = vantle::util;
using vantle::platform::IPAddr;

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kClassTopBit = 0x8000;  // QU in questions, cache-flush in records
constexpr uint8_t kPointerTag = 0xC0;
// Names are at most 255 bytes, so a chain longer than this is malformed anyway.
constexpr int kMaxPointers = 127;
// A pointer has 14 bits for the offset; the two tag bits take the rest of its 16.
constexpr uint16_t kMaxPointerOffset = 0x3FFF;

util::Error Malformed(std::string_view what) { return util::Error::New("dns: " + std::string(what)); }

// tolower is undefined for negative values other than EOF, and a label byte above 0x7F may be
// negative as a char, hence the cast.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> wire) : w_(wire) {}

  std::size_t pos() const { return pos_; }
  std::size_t left() const { return w_.size() - pos_; }

  util::Result<uint16_t> U16() {
    if (left() < 2) return Malformed("truncated record");
    uint16_t v = static_cast<uint16_t>((w_[pos_] << 8) | w_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  util::Result<uint32_t> U32() {
    VTRY_ASSIGN(uint16_t hi, U16());
    VTRY_ASSIGN(uint16_t lo, U16());
    return (static_cast<uint32_t>(hi) << 16) | lo;
  }
  // Does no check of its own: the caller must have made sure that n bytes are left.
  std::span<const uint8_t> Take(std::size_t n) {
    auto s = w_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // A name at the current position, following compression pointers; the position
  // ends after the name's own bytes.
  util::Result<Name> ReadName() {
    Name out;
    std::size_t at = pos_;
    // Each pointer lowers this bound to its own target, so the offsets in a chain strictly fall.
    std::size_t segment_start = pos_;  // pointers must land before this
    std::size_t wire_len = 1;          // the root's zero byte
    bool jumped = false;
    int pointers = 0;
    for (;;) {
      if (at >= w_.size()) return Malformed("name runs past the end");
      const uint8_t len = w_[at];
      if ((len & kPointerTag) == kPointerTag) {
        if (at + 1 >= w_.size()) return Malformed("name runs past the end");
        // The low six bits of the first byte and the whole second byte form the offset: 0xC1 0x10
        // gives 0x110, which is 272.
        const std::size_t target = ((len & ~kPointerTag) << 8) | w_[at + 1];
        // Only backwards, before the segment being read: every chain ends.
        if (target >= segment_start || ++pointers > kMaxPointers) return Malformed("bad compression pointer");
        // Just the first pointer sets the position, because the name's own bytes end with it;
        // later jumps move at alone.
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        segment_start = target;
        continue;
      }
      // A pointer has both top bits set and a plain label has neither, so one bit alone is a form
      // not handled here. Past this check len is at most 63.
      if (len & kPointerTag) return Malformed("unknown label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return out;
      }
      if (at + 1 + len > w_.size()) return Malformed("name runs past the end");
      // Counts the name as if uncompressed, across jumps. Three labels of 63 bytes give 1 + 3 * 64
      // = 193; a fourth of 61 reaches 255 and passes, one of 62 is refused.
      wire_len += 1 + len;
      if (wire_len > kMaxNameWire) return Malformed("name too long");
      out.emplace_back(reinterpret_cast<const char*>(w_.data() + at + 1), len);
      at += 1 + len;
    }
  }

 private:
  std::span<const uint8_t> w_;
  std::size_t pos_ = 0;
};

// The type is kept whatever its value, and of the class just the top bit is used; unlike a record,
// a question of another class is not skipped.
util::Result<Question> ReadQuestion(Reader& r) {
  Question q;
  VTRY_ASSIGN(q.name, r.ReadName());
  VTRY_ASSIGN(uint16_t type, r.U16());
  VTRY_ASSIGN(uint16_t klass, r.U16());
  q.type = static_cast<RRType>(type);
  q.unicast_response = (klass & kClassTopBit) != 0;
  return q;
}

// The data of a known record type, which must fill its rdata exactly; false for a
// record to skip.
util::Result<bool> ReadData(Reader& r, Record& rec, std::size_t end) {
  switch (rec.type) {
    case RRType::A:
    case RRType::AAAA: {
      const std::size_t n = rec.type == RRType::A ? 4 : 16;
      // The exact match also keeps Take in bounds, since end was checked against the datagram.
      if (end - r.pos() != n) return Malformed("bad address length");
      rec.ip = IPAddr::FromBytes(r.Take(n).data(), n);
      // FromBytes reads a v4-mapped IPv6 address as IPv4, which no AAAA record of a
      // link's host carries: skipped like an unknown record.
      return rec.type == RRType::A || rec.ip.is6();
    }
    case RRType::PTR: {
      VTRY_ASSIGN(rec.ptr, r.ReadName());
      break;
    }
    case RRType::SRV: {
      // Six bytes of numbers and at least the one zero byte of a root target.
      if (end - r.pos() < 7) return Malformed("truncated record");
      VTRY_ASSIGN(rec.srv.priority, r.U16());
      VTRY_ASSIGN(rec.srv.weight, r.U16());
      VTRY_ASSIGN(rec.srv.port, r.U16());
      VTRY_ASSIGN(rec.srv.target, r.ReadName());
      break;
    }
    case RRType::TXT: {
      // Each string has a length byte before it: "a=1" and "b=2" fill 8 bytes. Empty rdata runs
      // the loop zero times and leaves txt empty.
      while (r.pos() < end) {
        const std::size_t len = r.Take(1)[0];
        if (len > end - r.pos()) return Malformed("truncated record");
        auto s = r.Take(len);
        rec.txt.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      }
      break;
    }
    default:
      break;
  }
  // ReadName is bounded by the datagram, not by the rdata, so a name may have run into the next
  // record. This check refuses that, as well as bytes left over.
  if (r.pos() != end) return Malformed("record data length mismatch");
  return true;
}

// Must list the same types as the switch in ReadData: a type added here alone would reach the
// default there and be refused as a length mismatch if it had any data.
bool Known(uint16_t type) {
  switch (static_cast<RRType>(type)) {
    case RRType::A:
    case RRType::AAAA:
    case RRType::PTR:
    case RRType::SRV:
    case RRType::TXT:
      return true;
    default:
      return false;
  }
}

util::Status ReadRecords(Reader& r, uint16_t count, std::vector<Record>& out) {
  for (uint16_t i = 0; i < count; ++i) {
    Record rec;
    VTRY_ASSIGN(rec.name, r.ReadName());
    VTRY_ASSIGN(uint16_t type, r.U16());
    VTRY_ASSIGN(uint16_t klass, r.U16());
    VTRY_ASSIGN(rec.ttl, r.U32());
    VTRY_ASSIGN(uint16_t rdlength, r.U16());
    // Puts end inside the datagram, which the Take calls below and in ReadData depend on.
    if (rdlength > r.left()) return Malformed("truncated record");
    const std::size_t end = r.pos() + rdlength;
    // The top bit is masked off first, so that class 0x8001 still counts as IN.
    if (!Known(type) || (klass & ~kClassTopBit) != kClassIN) {
      r.Take(rdlength);
      continue;
    }
    rec.type = static_cast<RRType>(type);
    rec.cache_flush = (klass & kClassTopBit) != 0;
    VTRY_ASSIGN(bool keep, ReadData(r, rec, end));
    if (keep) out.push_back(std::move(rec));
  }
  return {};
}

class Writer {
 public:
  std::vector<uint8_t> out;

  void U8(uint8_t v) { out.push_back(v); }
  void U16(uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  // Overwrites two bytes already written, for a length known only afterwards.
  void Put16At(std::size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
  }

  util::Status WriteName(const Name& n) {
    // The whole name is checked before its first byte is written, so a refused name leaves neither
    // bytes nor offsets behind.
    std::size_t wire = 1;
    for (const auto& l : n) {
      if (l.empty() || l.size() > kMaxLabel) return Malformed("bad label length");
      wire += 1 + l.size();
    }
    if (wire > kMaxNameWire) return Malformed("name too long");
    // Goes from the full name to ever shorter suffixes, so the first hit is the longest one. After
    // "_udp.local" has been written, "x._udp.local" becomes the label "x" and a pointer.
    for (std::size_t i = 0; i < n.size(); ++i) {
      const std::string key = SuffixKey(n, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        // Offset 12 gives 0xC00C. The pointer ends the name, so no zero byte follows.
        U16(static_cast<uint16_t>((kPointerTag << 8) | it->second));
        return {};
      }
      // A suffix starting beyond the pointer's reach is written but not remembered; later names
      // then spell it out again.
      if (out.size() <= kMaxPointerOffset) offsets_.emplace(key, static_cast<uint16_t>(out.size()));
      U8(static_cast<uint8_t>(n[i].size()));
      out.insert(out.end(), n[i].begin(), n[i].end());
    }
    U8(0);
    return {};
  }

 private:
  // The suffix from label i on, case folded; labels hold no dots after ParseName, but
  // a decoded name might, so the length of each label is part of the key.
  static std::string SuffixKey(const Name& n, std::size_t i) {
    std::string k;
    for (; i < n.size(); ++i) {
      // WriteName has checked the labels by now, so the length is 1 to 63 and fits a char.
      k += static_cast<char>(n[i].size());
      k += LowerText(n[i]);
    }
    return k;
  }
  std::unordered_map<std::string, uint16_t> offsets_;
};

util::Status WriteRecord(Writer& w, const Record& r) {
  VTRY(w.WriteName(r.name));
  w.U16(static_cast<uint16_t>(r.type));
  w.U16(static_cast<uint16_t>(kClassIN | (r.cache_flush ? kClassTopBit : 0)));
  w.U32(r.ttl);
  // The data length is unknown until compression has done its work, so zero holds its place and is
  // overwritten at the end.
  const std::size_t len_at = w.out.size();
  w.U16(0);
  switch (r.type) {
    case RRType::A:
    case RRType::AAAA: {
      const bool want4 = r.type == RRType::A;
      if (want4 ? !r.ip.is4() : !r.ip.is6()) return Malformed("address of the wrong family");
      w.out.insert(w.out.end(), r.ip.data(), r.ip.data() + r.ip.size());
      break;
    }
    case RRType::PTR:
      VTRY(w.WriteName(r.ptr));
      break;
    case RRType::SRV:
      w.U16(r.srv.priority);
      w.U16(r.srv.weight);
      w.U16(r.srv.port);
      VTRY(w.WriteName(r.srv.target));
      break;
    case RRType::TXT:
      for (const auto& s : r.txt) {
        if (s.size() > 255) return Malformed("TXT string too long");
        w.U8(static_cast<uint8_t>(s.size()));
        w.out.insert(w.out.end(), s.begin(), s.end());
      }
      // A TXT record holds at least one string (RFC 6763 section 6.1).
      if (r.txt.empty()) w.U8(0);
      break;
    default:
      return Malformed("unsupported record type");
  }
  // The two bytes of the length field do not count: with the field at 50 and an IPv4 address
  // behind it the size is 56, and 56 - 50 - 2 = 4.
  const std::size_t len = w.out.size() - len_at - 2;
  if (len > 0xFFFF) return Malformed("record too long");
  w.Put16At(len_at, static_cast<uint16_t>(len));
  return {};
}

}  // namespace

// "a.local." gives two labels, as nothing is left after the last dot. "a..b" gives an empty label
// in the middle, which WriteName refuses, and empty text gives the root.
Name ParseName(std::string_view dotted) {
  Name out;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    out.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return out;
}

// Dots inside a decoded label are not escaped, so ParseName of this text may give other labels;
// compare names with SameName.
std::string NameText(const Name& n) {
  std::string out;
  for (const auto& l : n) {
    if (!out.empty()) out += '.';
    out += l;
  }
  return out;
}

bool SameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (std::size_t j = 0; j < a[i].size(); ++j) {
      if (Lower(a[i][j]) != Lower(b[i][j])) return false;
    }
  }
  return true;
}

util::Result<Message> DecodeMessage(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderSize) return Malformed("message shorter than its header");
  Reader r(wire);
  Message m;
  VTRY_ASSIGN(m.id, r.U16());
  VTRY_ASSIGN(m.flags, r.U16());
  VTRY_ASSIGN(uint16_t qd, r.U16());
  VTRY_ASSIGN(uint16_t an, r.U16());
  VTRY_ASSIGN(uint16_t ns, r.U16());
  VTRY_ASSIGN(uint16_t ar, r.U16());
  // The counts are claims of the sender: nothing is reserved for them, and a count that is too
  // high ends in an error when the bytes run out.
  for (uint16_t i = 0; i < qd; ++i) {
    VTRY_ASSIGN(Question q, ReadQuestion(r));
    m.questions.push_back(std::move(q));
  }
  VTRY(ReadRecords(r, an, m.answers));
  VTRY(ReadRecords(r, ns, m.authorities));
  VTRY(ReadRecords(r, ar, m.additionals));
  return m;
}

util::Result<std::vector<uint8_t>> EncodeMessage(const Message& m) {
  // The header has 16 bits for each count; a larger one would be cut by the casts below.
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xFFFF) return Malformed("too many entries");
  }
  Writer w;
  w.U16(m.id);
  w.U16(m.flags);
  w.U16(static_cast<uint16_t>(m.questions.size()));
  w.U16(static_cast<uint16_t>(m.answers.size()));
  w.U16(static_cast<uint16_t>(m.authorities.size()));
  w.U16(static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    VTRY(w.WriteName(q.name));
    w.U16(static_cast<uint16_t>(q.type));
    w.U16(static_cast<uint16_t>(kClassIN | (q.unicast_response ? kClassTopBit : 0)));
  }
  // The order must match that of the counts in the header, which are all that tells the sections
  // apart.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) VTRY(WriteRecord(w, r));
  }
  // out is a member, not a local variable, so without the move it would be copied.
  return std::move(w.out);
}

}  // namespace p2p::mdns
