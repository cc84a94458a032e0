#include "p2pstack/core/record/record.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace p2p::record {

using vantle::util::Error;

const Error& ErrPayloadTypeNotRegistered = Error::Sentinel("payload type is not registered");

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<Bytes, RecordFactory, std::less<>> types;
};

// Never destroyed: record types register from static initialisers and envelopes may be
// decoded by threads that outlive main.
Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void RegisterTypeFactory(Bytes payload_type, RecordFactory factory) {
  Registry& r = TheRegistry();
  std::unique_lock lk(r.mu);
  r.types[std::move(payload_type)] = std::move(factory);
}

vantle::util::Result<std::shared_ptr<Record>> BlankRecordForPayloadType(ByteView payload_type) {
  Registry& r = TheRegistry();
  RecordFactory make;
  {
    std::shared_lock lk(r.mu);
    auto it = r.types.find(Bytes(payload_type.begin(), payload_type.end()));
    if (it == r.types.end()) return ErrPayloadTypeNotRegistered;
    make = it->second;
  }
  return make();
}

}  // namespace p2p::record
