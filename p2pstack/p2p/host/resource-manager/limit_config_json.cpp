// The JSON text forms of limits (the one file of the component that pulls in the JSON
// library): the values of a partial configuration, the configuration itself, and the
// compact forms of the limit records that log lines carry.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "p2pstack/p2p/host/resource-manager/limit.h"
#include "p2pstack/p2p/host/resource-manager/limit_defaults.h"

namespace p2p::rcmgr {
namespace {

using json = nlohmann::ordered_json;
using vantle::util::Error;
using vantle::util::Errorf;
using vantle::util::Result;
using vantle::util::Status;

// A limit value that has a word for it in the text forms; stored as 0, -1 and -2 for default,
// unlimited and blockAll.
struct SpecialValue {
  int64_t value;
  const char* name;
};
// Writing and reading both search this table, so a word written for a value reads back as that
// value as long as neither column repeats. Zero is taken by "default" here, which is why
// settleNumber must not store a number 0 as it is.
constexpr SpecialValue kSpecialValues[] = {
    {kDefaultLimit, "default"}, {kUnlimited, "unlimited"}, {kBlockAllLimit, "blockAll"}};

// Null tells the caller that the value has no word and has to be written as a number.
const char* specialName(int64_t v) {
  for (const auto& s : kSpecialValues)
    if (s.value == v) return s.name;
  return nullptr;
}

// The match is exact, case included, so "Unlimited" finds nothing.
std::optional<int64_t> specialValue(const std::string& name) {
  for (const auto& s : kSpecialValues)
    if (name == s.name) return s.value;
  return std::nullopt;
}

// Numbers carry their own text so that an error shows the refused value: 1.5 gives "number 1.5",
// while a string gives just "string".
std::string kindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number " + j.dump();
    default: return "value";
  }
}

Error notA(const json& j, std::string_view what) {
  return Errorf("json: cannot unmarshal {} into {}", kindOf(j), what);
}

// A JSON integer that fits int64.
Result<int64_t> readInteger(const json& j) {
  // The library counts unsigned numbers as integers too, and parses a literal without a minus sign
  // as unsigned. So -5 is taken here and 5 by the next branch.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    // The bound is needed before the cast: 9223372036854775808 still parses as unsigned but is one
    // too large, and falls through to the same error as 1.5.
    if (u <= static_cast<uint64_t>(kUnlimitedLimit)) return static_cast<int64_t>(u);
  }
  return notA(j, "a limit value");
}

// A base-10 signed 64-bit integer, an optional sign first.
Result<int64_t> parseDecimal(const std::string& s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto invalid = [&](const char* why) { return Errorf("parsing \"{}\": {}", s, why); };
  // from_chars stops at the first character that is no digit, so checking them all first turns
  // "12abc", "+-7" and the empty string into syntax errors instead of partly read numbers.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid("invalid syntax");
  }
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
  // accepted only after a minus sign.
  const uint64_t most = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(kUnlimitedLimit);
  // Two kinds of overflow meet here: 99999999999999999999 does not fit uint64_t and is reported
  // through ec, while 9223372036854775808 fits u but exceeds the signed bound.
  if (ec != std::errc() || end != digits.data() + digits.size() || u > most) return invalid("value out of range");
  // The negation is done unsigned because negating the smallest int64_t as a signed value would
  // overflow; 0 - 2^63 wraps to 2^63, which converts to that smallest value.
  return negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

// The stored form of a number read: an explicit 0 blocks everything, and nothing
// below "blockAll" means anything.
Result<int64_t> settleNumber(int64_t v) {
  // -1 and -2 pass, being the numeric forms of "unlimited" and "blockAll"; -3 and lower are
  // refused.
  if (v < kBlockAllLimit) return Errorf("limit value {} is below {} (\"blockAll\")", v, kBlockAllLimit);
  // A stored 0 means "default" and is left out by the writer, so a 0 in the text becomes -2.
  // Reading gives a stored 0 only for the word "default" or an absent member.
  return v == 0 ? kBlockAllLimit : v;
}

// A string has to be one of the special words here: "128" is refused, although readLimitVal64
// would take it.
Result<int64_t> readLimitVal(const json& j) {
  if (j.is_string()) {
    if (auto v = specialValue(j.get<std::string>())) return *v;
    return notA(j, "a limit value");
  }
  auto v = readInteger(j);
  if (!v) return v.error();
  return settleNumber(*v);
}

// Takes a word, a decimal string or a plain number, so 16777216 and "16777216" give the same
// value. The words are tried first, since parseDecimal would refuse them as bad syntax.
Result<int64_t> readLimitVal64(const json& j) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (auto v = specialValue(s)) return *v;
    auto v = parseDecimal(s);
    if (!v) return v.error();
    return settleNumber(*v);
  }
  auto v = readInteger(j);
  if (!v) return Error::Wrap("failed to unmarshal limit value", v.error());
  return settleNumber(*v);
}

json limitValJson(int64_t v) {
  if (const char* name = specialName(v)) return name;
  return v;
}

// Written as a decimal string because JSON readers that hold numbers as doubles would round
// integers above 2^53.
json limitVal64Json(int64_t v) {
  if (const char* name = specialName(v)) return name;
  return std::to_string(v);
}

// The library reports malformed text by throwing; catching it here lets callers handle it as an
// ordinary Error.
Result<json> parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return Errorf("json: {}", e.what());
  }
}

// Member pointers let one loop serve both reading and writing. Memory is a LimitVal64 and cannot
// share the pointer type, so a null val sends it down its own branch with the 64-bit text form.
struct LimitField {
  const char* name;
  LimitVal ResourceLimits::*val;  // null for Memory
};
// The order here is the order in the written text, since ordered_json keeps insertion order. A
// field missing from the table would be neither written nor accepted.
constexpr LimitField kLimitFields[] = {
    {"Streams", &ResourceLimits::Streams},       {"StreamsInbound", &ResourceLimits::StreamsInbound},
    {"StreamsOutbound", &ResourceLimits::StreamsOutbound}, {"Conns", &ResourceLimits::Conns},
    {"ConnsInbound", &ResourceLimits::ConnsInbound}, {"ConnsOutbound", &ResourceLimits::ConnsOutbound},
    {"FD", &ResourceLimits::FD},                 {"Memory", nullptr},
};

// Default fields are left out, so a record of nothing but defaults becomes {} and reads back as
// the same record.
json resourceLimitsJson(const ResourceLimits& rl) {
  json o = json::object();
  for (const auto& f : kLimitFields) {
    int64_t v = f.val ? (rl.*f.val).value : rl.Memory.value;
    if (v == kDefaultLimit) continue;
    o[f.name] = f.val ? limitValJson(v) : limitVal64Json(v);
  }
  return o;
}

// A member's path in error texts: names as they are, map keys quoted.
std::string quoted(const std::string& key) {
  try {
    // dump throws when the string is not valid UTF-8; the fallback then quotes the raw bytes, so
    // building an error text does not itself fail.
    return json(key).dump();
  } catch (const json::exception&) {
    return "\"" + key + "\"";
  }
}

// Fills a local record and copies it to out at the end, so a failure halfway leaves out as it was.
// The path names the place of the error, as in Service."libp2p.ping".Memory.
Status readResourceLimits(const json& j, const std::string& path, ResourceLimits& out) {
  if (!j.is_object()) return Error::Wrap(path, notA(j, "limits"));
  ResourceLimits rl;
  for (const auto& [name, v] : j.items()) {
    const LimitField* f = nullptr;
    for (const auto& cand : kLimitFields)
      if (name == cand.name) f = &cand;
    const std::string at = path + "." + name;
    // Refusing unknown names keeps a misspelt limit such as "Memroy" from silently leaving the
    // default in force.
    if (!f) return Error::Wrap(at, Error::New("unknown member"));
    auto n = f->val ? readLimitVal(v) : readLimitVal64(v);
    if (!n) return Error::Wrap(at, n.error());
    if (f->val) rl.*f->val = *n; else rl.Memory = *n;
  }
  out = rl;
  return {};
}

using NamedMap = std::optional<std::map<std::string, ResourceLimits>>;

Status readNamedMap(const json& j, const std::string& path, NamedMap& out) {
  if (!j.is_object()) return Error::Wrap(path, notA(j, "a map of limits"));
  std::map<std::string, ResourceLimits> m;
  for (const auto& [key, v] : j.items()) {
    // m[key] creates the entry even when its object is {}, so a key with all defaults stays
    // distinct from a key that is absent.
    VTRY(readResourceLimits(v, path + "." + quoted(key), m[key]));
  }
  // The writer leaves empty maps out, so an empty one reads as absent and every text
  // reads back as what it was written from.
  if (m.empty()) out.reset(); else out = std::move(m);
  return {};
}

// Works like readNamedMap, but keys must decode as peer IDs. The map is keyed by the decoded ID,
// so if two keys decode to the same one, the later record replaces the earlier.
Status readPeerMap(const json& j, const std::string& path, PeerMap<ResourceLimits>& out) {
  if (!j.is_object()) return Error::Wrap(path, notA(j, "a map of limits"));
  std::map<peer::ID, ResourceLimits> m;
  for (const auto& [key, v] : j.items()) {
    const std::string at = path + "." + quoted(key);
    auto id = peer::Decode(key);
    if (!id) return Error::Wrap(at, id.error());
    VTRY(readResourceLimits(v, at, m[*id]));
  }
  if (m.empty()) out.reset(); else out = std::move(m);
  return {};
}

struct NamedMapMember {
  const char* name;
  NamedMap PartialLimitConfig::*map;
};
constexpr NamedMapMember kNamedMaps[] = {
    {"Service", &PartialLimitConfig::Service},
    {"ServicePeer", &PartialLimitConfig::ServicePeer},
    {"Protocol", &PartialLimitConfig::Protocol},
    {"ProtocolPeer", &PartialLimitConfig::ProtocolPeer},
};
// Kept out of kNamedMaps because its map is keyed by peer::ID instead of a string.
constexpr const char* kPeerMap = "Peer";

struct SingleMember {
  const char* name;
  ResourceLimits PartialLimitConfig::*limits;
};
// Also fixes the order in which MarshalJSON writes these members, after the maps.
constexpr SingleMember kSingles[] = {
    {"System", &PartialLimitConfig::System},
    {"Transient", &PartialLimitConfig::Transient},
    {"AllowlistedSystem", &PartialLimitConfig::AllowlistedSystem},
    {"AllowlistedTransient", &PartialLimitConfig::AllowlistedTransient},
    {"ServiceDefault", &PartialLimitConfig::ServiceDefault},
    {"ServicePeerDefault", &PartialLimitConfig::ServicePeerDefault},
    {"ProtocolDefault", &PartialLimitConfig::ProtocolDefault},
    {"ProtocolPeerDefault", &PartialLimitConfig::ProtocolPeerDefault},
    {"PeerDefault", &PartialLimitConfig::PeerDefault},
    {"Conn", &PartialLimitConfig::Conn},
    {"Stream", &PartialLimitConfig::Stream},
};

Status readMember(const std::string& name, const json& v, PartialLimitConfig& cfg) {
  for (const auto& m : kNamedMaps)
    if (name == m.name) return readNamedMap(v, name, cfg.*m.map);
  if (name == kPeerMap) return readPeerMap(v, name, cfg.Peer);
  for (const auto& s : kSingles)
    if (name == s.name) return readResourceLimits(v, name, cfg.*s.limits);
  return Error::Wrap(name, Error::New("unknown member"));
}

// The template also takes the fractional FDFraction, besides the integer counts.
template <class Int>
void putNonZero(json& o, const char* name, Int v) {
  if (v != 0) o[name] = v;
}

}  // namespace

std::string LimitVal::MarshalJSON() const { return limitValJson(value).dump(); }
std::string LimitVal64::MarshalJSON() const { return limitVal64Json(value).dump(); }

Status LimitVal::UnmarshalJSON(std::string_view text) {
  VTRY_ASSIGN(json j, parse(text));
  // value is assigned only once the text has been read in full, so a refused text keeps the old
  // limit.
  VTRY_ASSIGN(value, readLimitVal(j));
  return {};
}

Status LimitVal64::UnmarshalJSON(std::string_view text) {
  VTRY_ASSIGN(json j, parse(text));
  VTRY_ASSIGN(value, readLimitVal64(j));
  return {};
}

// Members may come in any order; readMember sends each to the table that knows its name, and the
// first error ends the read without returning a partial configuration.
Result<PartialLimitConfig> ReadLimitConfig(std::string_view text) {
  VTRY_ASSIGN(json j, parse(text));
  if (!j.is_object()) return notA(j, "a limit configuration");
  PartialLimitConfig cfg;
  try {
    for (const auto& [name, v] : j.items()) VTRY(readMember(name, v, cfg));
  } catch (const json::exception& e) {
    return Errorf("json: {}", e.what());
  }
  return cfg;
}

// Replaces the whole configuration instead of merging: members missing from the text go back to
// their defaults. Reading into a local first leaves this object untouched on an error.
Status PartialLimitConfig::UnmarshalJSON(std::string_view text) {
  VTRY_ASSIGN(PartialLimitConfig cfg, ReadLimitConfig(text));
  *this = std::move(cfg);
  return {};
}

// Writes one fixed text for a given configuration: the named maps, then Peer, then the single
// records, in table order and with defaults left out. Reading back can still fail for values set
// in code: -5 is written as it is, but settleNumber refuses it.
Result<std::string> PartialLimitConfig::MarshalJSON() const {
  json o = json::object();
  for (const auto& m : kNamedMaps) {
    const auto& map = this->*m.map;
    if (!map || map->empty()) continue;
    json entries = json::object();
    for (const auto& [k, rl] : *map) entries[k] = resourceLimitsJson(rl);
    o[m.name] = std::move(entries);
  }
  if (Peer && !Peer->empty()) {
    // The map runs in the order of peer::ID, which need not be that of the texts, so the entries
    // are sorted by text. The pointers refer into *Peer, which stays unchanged during this call.
    std::vector<std::pair<std::string, const ResourceLimits*>> byText;
    for (const auto& [id, rl] : *Peer) byText.emplace_back(id.String(), &rl);
    std::sort(byText.begin(), byText.end());
    json entries = json::object();
    for (const auto& [text, rl] : byText) entries[text] = resourceLimitsJson(*rl);
    o[kPeerMap] = std::move(entries);
  }
  for (const auto& s : kSingles) {
    const auto& rl = this->*s.limits;
    // A single record of defaults is dropped, whereas a map entry of defaults is kept as {}
    // because its key carries information.
    if (!rl.IsDefault()) o[s.name] = resourceLimitsJson(rl);
  }
  try {
    // dump throws on a key that is not valid UTF-8, which can come from a map filled in code; the
    // caller then gets an error instead of a text.
    return o.dump();
  } catch (const json::exception& e) {
    return Errorf("json: {}", e.what());
  }
}

// Unlike in the configuration, Memory is a plain number here, and 0 is simply left out without
// standing for "default".
std::string BaseLimit::MarshalJSON() const {
  json o = json::object();
  putNonZero(o, "Streams", Streams);
  putNonZero(o, "StreamsInbound", StreamsInbound);
  putNonZero(o, "StreamsOutbound", StreamsOutbound);
  putNonZero(o, "Conns", Conns);
  putNonZero(o, "ConnsInbound", ConnsInbound);
  putNonZero(o, "ConnsOutbound", ConnsOutbound);
  putNonZero(o, "FD", FD);
  putNonZero(o, "Memory", Memory);
  return o.dump();
}

std::string BaseLimitIncrease::MarshalJSON() const {
  json o = json::object();
  putNonZero(o, "Streams", Streams);
  putNonZero(o, "StreamsInbound", StreamsInbound);
  putNonZero(o, "StreamsOutbound", StreamsOutbound);
  putNonZero(o, "Conns", Conns);
  putNonZero(o, "ConnsInbound", ConnsInbound);
  putNonZero(o, "ConnsOutbound", ConnsOutbound);
  putNonZero(o, "Memory", Memory);
  putNonZero(o, "FDFraction", FDFraction);
  return o.dump();
}

}  // namespace p2p::rcmgr
