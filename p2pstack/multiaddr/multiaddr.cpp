/*
 * Converts multiaddresses between text and a compact binary form, and takes them apart. An address
 * is held as one byte string of components, each a varint protocol code, a varint length for
 * variable-sized values, and the value. Text and foreign bytes are checked on the way in, against
 * the protocol table and the transcoders. After that, traversals walk the held bytes from the
 * front with a reader that checks nothing, so whatever builds an address must put only well-formed
 * components into it. Results are new addresses or components with their own copies of the bytes.
 */
#include "p2pstack/multiaddr/multiaddr.h"

#include <array>

#include <algorithm>

#include "p2pstack/multiaddr/transcoders.h"
#include "p2pstack/multiformats/varint.h"

namespace p2p::multiaddr {

using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

const Error& ErrProtocolNotFound = Error::Sentinel("protocol not found in multiaddr");

namespace {

// Sizes in the table are in bits. This one marks values preceded by their length in bytes; 0 marks
// protocols without a value.
constexpr int V = kLengthPrefixedVarSize;
using T = Transcoder;

// The published protocol list, in its order.
constexpr Protocol kProtocols[] = {
    {"ip4", P_IP4, 32, false, T::IP4},
    {"tcp", P_TCP, 16, false, T::Port},
    {"udp", P_UDP, 16, false, T::Port},
    {"dccp", P_DCCP, 16, false, T::Port},
    {"ip6", P_IP6, 128, false, T::IP6},
    {"ip6zone", P_IP6ZONE, V, false, T::IP6Zone},
    {"ipcidr", P_IPCIDR, 8, false, T::IPCidr},
    {"dns", P_DNS, V, false, T::DNS},
    {"dns4", P_DNS4, V, false, T::DNS},
    {"dns6", P_DNS6, V, false, T::DNS},
    {"dnsaddr", P_DNSADDR, V, false, T::DNS},
    {"sctp", P_SCTP, 16, false, T::Port},
    {"udt", P_UDT, 0, false, T::None},
    {"utp", P_UTP, 0, false, T::None},
    {"unix", P_UNIX, V, true, T::Unix},
    {"p2p", P_P2P, V, false, T::P2P},
    {"onion", P_ONION, 96, false, T::Onion},
    {"onion3", P_ONION3, 296, false, T::Onion3},
    {"garlic64", P_GARLIC64, V, false, T::Garlic64},
    {"garlic32", P_GARLIC32, V, false, T::Garlic32},
    {"tls", P_TLS, 0, false, T::None},
    {"sni", P_SNI, V, false, T::DNS},
    {"noise", P_NOISE, 0, false, T::None},
    {"quic", P_QUIC, 0, false, T::None},
    {"quic-v1", P_QUIC_V1, 0, false, T::None},
    {"webtransport", P_WEBTRANSPORT, 0, false, T::None},
    {"certhash", P_CERTHASH, V, false, T::Certhash},
    {"http", P_HTTP, 0, false, T::None},
    {"http-path", P_HTTP_PATH, V, false, T::HTTPPath},
    {"https", P_HTTPS, 0, false, T::None},
    {"ws", P_WS, 0, false, T::None},
    {"wss", P_WSS, 0, false, T::None},
    {"p2p-websocket-star", P_P2P_WEBSOCKET_STAR, 0, false, T::None},
    {"p2p-stardust", P_P2P_STARDUST, 0, false, T::None},
    {"p2p-webrtc-star", P_P2P_WEBRTC_STAR, 0, false, T::None},
    {"p2p-webrtc-direct", P_P2P_WEBRTC_DIRECT, 0, false, T::None},
    {"webrtc-direct", P_WEBRTC_DIRECT, 0, false, T::None},
    {"webrtc", P_WEBRTC, 0, false, T::None},
    {"p2p-circuit", P_CIRCUIT, 0, false, T::None},
    {"memory", P_MEMORY, V, false, T::Memory},
};

// One component read from validated bytes.
struct Piece {
  // Points into the static protocol table, so it stays good for the whole run.
  const Protocol* protocol;
  // A view into the bytes that were read: copy it before they go away.
  std::string_view value;
  size_t end;  // offset just after the component
};

// Reads the component at `pos` of `bytes`, checking everything.
Result<Piece> ReadPiece(std::string_view bytes, size_t pos) {
  // From here `off` counts from `pos`, not from the start of `bytes`.
  ByteView in = AsBytes(bytes.substr(pos));
  auto code = varint::ReadUvarint(in);
  if (!code) return Errorf("invalid protocol code: {}", code.error());
  const Protocol* p = ProtocolWithCode(code->value);
  if (!p) return Errorf("no protocol with code {}", code->value);
  size_t off = code->length;
  size_t len = 0;
  // Fixed sizes turn from bits into bytes: 16 gives 2 for a port, 296 gives 37 for onion3.
  // Protocols of size 0 pass both branches and keep a length of 0.
  if (p->size > 0) {
    len = static_cast<size_t>(p->size / 8);
  } else if (p->size == V) {
    auto l = varint::ReadUvarint(in.subspan(off));
    if (!l) return Errorf("invalid value length of {}: {}", p->name, l.error());
    off += l->length;
    // The length is compared with what is left instead of being added to `off`, because a huge
    // 64-bit length could wrap the sum. It also comes before the narrowing to size_t.
    if (l->value > in.size() - off) return Errorf("invalid value length of {}: {} bytes past the end", p->name, l->value);
    len = static_cast<size_t>(l->value);
  }
  // For fixed-size values this is the only bounds check; it refuses an address cut off inside one.
  if (len > in.size() - off) return Errorf("invalid value for {}: {} bytes needed", p->name, len);
  std::string_view value = bytes.substr(pos + off, len);
  if (auto st = internal::ValidateValue(*p, AsBytes(value)); !st) {
    return Errorf("invalid value for {}: {}", p->name, st.error());
  }
  return Piece{p, value, pos + off + len};
}

// A varint of bytes already validated: no checks left to make. Advances `pos`.
uint64_t ReadTrustedUvarint(std::string_view bytes, size_t& pos) {
  // There is no bounds check: the varint must end inside `bytes`. For example 0xAC 0x02 gives 44 +
  // (2 << 7) = 300 and moves `pos` by 2.
  uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<uint8_t>(bytes[pos++]);
    value |= uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) return value;
  }
}

// Reads a component of bytes known to be valid (made by this module). Every traversal
// of an address comes here, so it checks nothing again.
Piece ReadValid(std::string_view bytes, size_t pos) {
  // Here `off` is an offset into the whole of `bytes`, unlike in ReadPiece, so it can be returned
  // as the end directly.
  size_t off = pos;
  // Used below without a null test, which relies on the code having been found in the table when
  // the bytes were made.
  const Protocol* p = ProtocolWithCode(ReadTrustedUvarint(bytes, off));
  size_t len = 0;
  if (p->size > 0) {
    len = static_cast<size_t>(p->size / 8);
  } else if (p->size == V) {
    len = static_cast<size_t>(ReadTrustedUvarint(bytes, off));
  }
  return Piece{p, bytes.substr(off, len), off + len};
}

// Does not check the value. A fixed-size one is written without a length, so a wrong size here
// would make ReadValid start the next component at the wrong byte.
void AppendComponent(std::string& out, const Protocol& p, std::string_view value) {
  varint::AppendUvarint(out, p.code);
  if (p.size == V) varint::AppendUvarint(out, value.size());
  out.append(value);
}

void WriteText(std::string& out, const Protocol& p, ByteView raw) {
  out.push_back('/');
  out.append(p.name);
  if (p.size == 0) return;
  std::string v = internal::ValueToString(p, raw);
  // A value whose text is empty leaves just the name, with no slash after it.
  if (v.empty()) return;
  // A path value may bring its own slash: "/unix" and "/tmp/a.sock" join to "/unix/tmp/a.sock",
  // not to a double slash.
  if (!(p.path && v.front() == '/')) out.push_back('/');
  out += v;
}

}  // namespace

std::span<const Protocol> Protocols() { return kProtocols; }

const Protocol* ProtocolWithName(std::string_view name) {
  // An accepted alias. Only the code is stored, so an address parsed with it prints as "p2p".
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Every traversal of an address looks its codes up: the common ones by index.
const Protocol* ProtocolWithCode(uint64_t code) {
  static constexpr size_t kIndexed = 1024;
  // Built once, on the first call; initialisation of a local static is thread-safe.
  static const auto byCode = [] {
    std::array<const Protocol*, kIndexed> t{};
    for (const auto& p : kProtocols) {
      // The first entry for a code wins, as it does in the linear search below.
      if (p.code < kIndexed && !t[p.code]) t[p.code] = &p;
    }
    return t;
  }();
  // An unknown code below 1024 gives null at once; only larger codes pay for the search.
  if (code < kIndexed) return byCode[code];
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

// ---- Component ----

Result<Component> Component::New(std::string_view name, std::string_view value) {
  const Protocol* p = ProtocolWithName(name);
  if (!p) return Errorf("no protocol with name {}", name);
  if (p->size == 0) {
    if (!value.empty()) return Errorf("protocol {} does not take a value", p->name);
    return Component(p, {});
  }
  auto raw = internal::ValueToBytes(*p, value);
  if (!raw) return Errorf("invalid value {:?} for protocol {}: {}", value, p->name, raw.error());
  // The exact width matters because fixed-size values are stored without a length.
  if (p->size > 0 && raw->size() != static_cast<size_t>(p->size / 8)) {
    return Errorf("invalid value {:?} for protocol {}: wrong size", value, p->name);
  }
  return Component(p, std::move(*raw));
}

Result<Component> Component::FromRaw(uint64_t code, ByteView raw_value) {
  const Protocol* p = ProtocolWithCode(code);
  if (!p) return Errorf("no protocol with code {}", code);
  std::string bytes;
  // Encodes the value and reads it back, so a raw value passes the same checks as one inside a
  // whole address.
  AppendComponent(bytes, *p, AsString(raw_value));
  // ReadPiece does not look past the component it reads, so without this check five bytes given
  // for ip4 would quietly become the first four.
  if (p->size >= 0 && raw_value.size() != static_cast<size_t>(p->size / 8)) {
    return Errorf("invalid value for {}: {} bytes, want {}", p->name, raw_value.size(), p->size / 8);
  }
  VTRY_ASSIGN(Piece piece, ReadPiece(bytes, 0));
  // The value is copied because the piece views the local `bytes`.
  return Component(piece.protocol, std::string(piece.value));
}

std::string Component::Value() const { return internal::ValueToString(*protocol_, RawValue()); }

std::string Component::String() const {
  std::string out;
  WriteText(out, *protocol_, RawValue());
  return out;
}

// ---- Multiaddr ----

Multiaddr::Multiaddr(const Component& c) { AppendComponent(bytes_, c.protocol(), c.value_); }

Result<Multiaddr> Multiaddr::FromBytes(ByteView bytes) {
  if (bytes.empty()) return Error::New("empty multiaddr");
  // Copied before checking, so the bytes that are checked are the very ones the address will hold.
  std::string b(AsString(bytes));
  size_t pos = 0;
  while (pos < b.size()) {
    auto piece = ReadPiece(b, pos);
    if (!piece) return piece.error();
    pos = piece->end;
    // A path reads to the end of the text form, so nothing may follow it.
    if (piece->protocol->path && pos != b.size()) {
      return Errorf("{} must be the last component", piece->protocol->name);
    }
  }
  return Multiaddr(std::move(b));
}

Result<Multiaddr> Multiaddr::FromString(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // An input of slashes alone has been stripped to nothing by now and counts as empty.
  if (s.empty() || s.front() != '/') {
    if (s.empty()) return Errorf("failed to parse multiaddr {:?}: empty multiaddr", text);
    return Errorf("failed to parse multiaddr {:?}: must begin with /", text);
  }
  std::string out;
  size_t pos = 1;  // after a '/'
  while (pos <= s.size()) {
    size_t slash = s.find('/', pos);
    if (slash == std::string_view::npos) slash = s.size();
    std::string_view name = s.substr(pos, slash - pos);
    const Protocol* p = ProtocolWithName(name);
    // An empty name, from two slashes where a name is due, is in no table entry and fails here
    // too.
    if (!p) return Errorf("failed to parse multiaddr {:?}: unknown protocol {}", text, name);
    pos = slash + 1;
    if (p->size == 0) {
      AppendComponent(out, *p, {});
      continue;
    }
    // The name was the last thing in the text but needs a value: for "/tcp", `pos` is 5 and the
    // size 4.
    if (pos > s.size()) return Errorf("failed to parse multiaddr {:?}: unexpected end of multiaddr", text);
    std::string_view value;
    if (p->path) {
      value = s.substr(pos - 1);  // the rest, with its leading '/'
      // One past the end, so the loop stops: a path takes all the remaining text, slashes
      // included.
      pos = s.size() + 1;
    } else {
      slash = s.find('/', pos);
      if (slash == std::string_view::npos) slash = s.size();
      value = s.substr(pos, slash - pos);
      pos = slash + 1;
    }
    auto raw = internal::ValueToBytes(*p, value);
    if (!raw) {
      return Errorf("failed to parse multiaddr {:?}: invalid value {:?} for protocol {}: {}", text, value,
                    p->name, raw.error());
    }
    // Later reads take the width from the table, so a value of another size must not get into the
    // bytes.
    if (p->size > 0 && raw->size() != static_cast<size_t>(p->size / 8)) {
      return Errorf("failed to parse multiaddr {:?}: invalid value {:?} for protocol {}", text, value, p->name);
    }
    AppendComponent(out, *p, *raw);
  }
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::Join(std::span<const Multiaddr> parts) {
  std::string out;
  // Components carry their own extent, so the parts need no separator. No parts, or only empty
  // ones, give the empty address.
  for (const auto& m : parts) out += m.bytes_;
  return Multiaddr(std::move(out));
}

std::string Multiaddr::String() const {
  std::string out;
  for (size_t pos = 0; pos < bytes_.size();) {
    Piece piece = ReadValid(bytes_, pos);
    WriteText(out, *piece.protocol, AsBytes(piece.value));
    pos = piece.end;
  }
  return out;
}

void Multiaddr::ForEach(const std::function<bool(const Component&)>& f) const {
  for (size_t pos = 0; pos < bytes_.size();) {
    Piece piece = ReadValid(bytes_, pos);
    // The component is a temporary that lives for this one call; a callback that wants to keep it
    // must copy it.
    if (!f(Component(piece.protocol, std::string(piece.value)))) return;
    pos = piece.end;
  }
}

std::vector<Component> Multiaddr::Components() const {
  std::vector<Component> out;
  ForEach([&](const Component& c) {
    out.push_back(c);
    return true;
  });
  return out;
}

std::vector<const Protocol*> Multiaddr::ProtocolList() const {
  std::vector<const Protocol*> out;
  for (size_t pos = 0; pos < bytes_.size();) {
    Piece piece = ReadValid(bytes_, pos);
    out.push_back(piece.protocol);
    pos = piece.end;
  }
  return out;
}

size_t Multiaddr::NumComponents() const {
  size_t n = 0;
  // Each step jumps to the end of a component and the loop header counts it.
  for (size_t pos = 0; pos < bytes_.size(); ++n) pos = ReadValid(bytes_, pos).end;
  return n;
}

std::optional<Component> Multiaddr::First() const {
  if (bytes_.empty()) return std::nullopt;
  Piece piece = ReadValid(bytes_, 0);
  return Component(piece.protocol, std::string(piece.value));
}

// Costs a full walk and a copy of the leading part, which is thrown away.
std::optional<Component> Multiaddr::Last() const { return SplitLast().second; }

Multiaddr Multiaddr::Encapsulate(const Multiaddr& other) const { return Multiaddr(bytes_ + other.bytes_); }

std::pair<std::optional<Component>, Multiaddr> Multiaddr::SplitFirst() const {
  if (bytes_.empty()) return {std::nullopt, Multiaddr()};
  Piece piece = ReadValid(bytes_, 0);
  // The rest starts on a component boundary, so it can be walked as it stands; after a single
  // component it is empty.
  return {Component(piece.protocol, std::string(piece.value)), Multiaddr(bytes_.substr(piece.end))};
}

std::pair<Multiaddr, std::optional<Component>> Multiaddr::SplitLast() const {
  if (bytes_.empty()) return {Multiaddr(), std::nullopt};
  // The bytes can only be read forwards, so the walk remembers where the latest component began;
  // on leaving the loop that is the last one.
  size_t start = 0;
  Piece last{};
  for (size_t pos = 0; pos < bytes_.size();) {
    last = ReadValid(bytes_, pos);
    start = pos;
    pos = last.end;
  }
  return {Multiaddr(bytes_.substr(0, start)), Component(last.protocol, std::string(last.value))};
}

Multiaddr Multiaddr::Decapsulate(const Multiaddr& other) const {
  // Without this an empty `other` would match at the last component and cut it off.
  if (other.bytes_.empty()) return *this;
  // Component boundaries of this address; a match must start and end on them.
  std::vector<size_t> starts;
  for (size_t pos = 0; pos < bytes_.size(); pos = ReadValid(bytes_, pos).end) starts.push_back(pos);
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    // compare stops at the end of the string, so a tail shorter than `other` counts as different
    // and is not read past.
    if (bytes_.compare(*it, other.bytes_.size(), other.bytes_) != 0) continue;
    size_t end = *it + other.bytes_.size();
    if (end == bytes_.size() || std::find(starts.begin(), starts.end(), end) != starts.end()) {
      return Multiaddr(bytes_.substr(0, *it));
    }
  }
  return *this;
}

Result<std::string> Multiaddr::ValueForProtocol(uint64_t code) const {
  for (size_t pos = 0; pos < bytes_.size();) {
    Piece piece = ReadValid(bytes_, pos);
    if (piece.protocol->code == code) return internal::ValueToString(*piece.protocol, AsBytes(piece.value));
    pos = piece.end;
  }
  return ErrProtocolNotFound;
}

bool Multiaddr::HasProtocol(uint64_t code) const {
  for (size_t pos = 0; pos < bytes_.size();) {
    Piece piece = ReadValid(bytes_, pos);
    if (piece.protocol->code == code) return true;
    pos = piece.end;
  }
  return false;
}

std::vector<Multiaddr> Split(const Multiaddr& m) {
  std::vector<Multiaddr> out;
  m.ForEach([&](const Component& c) {
    // Builds a one-component address from each component, in order, so Join of the result gives
    // back the same bytes.
    out.emplace_back(c);
    return true;
  });
  return out;
}

std::string ListString(std::span<const Multiaddr> addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) {
    // The space goes before each address but the first: no addresses give "[]", two give "[a b]".
    if (i) out.push_back(' ');
    out += addrs[i].String();
  }
  out.push_back(']');
  return out;
}

}  // namespace p2p::multiaddr
