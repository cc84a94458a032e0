// Records: the typed payloads a signed envelope carries (a node's peer record, a
// relay's reservation voucher), and the process-wide registry that maps a payload type
// to the record type that decodes it.
//
// A record type is identified inside an envelope by its payload type (`Codec`, compared
// byte for byte) and signed under its domain (`Domain`). Record types register once at
// start-up (RegisterType); a later registration of the same payload type replaces the
// earlier one. The registry is safe from any thread. A record object is not
// synchronised: UnmarshalRecord changes it, so records shared between threads (an
// envelope's decoded record) are handed out const.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/result.h"
#include "p2pstack/multiformats/bytes.h"

namespace p2p::record {

class Record {
 public:
  virtual ~Record() = default;
  // The payload type: the bytes that identify the record type.
  virtual Bytes Codec() const = 0;
  // The signature domain of the record type; never empty for a sealable type.
  virtual std::string Domain() const = 0;
  virtual vantle::util::Result<Bytes> MarshalRecord() const = 0;
  // Replaces the record's contents with the decoded bytes.
  virtual vantle::util::Status UnmarshalRecord(ByteView data) = 0;
};

using RecordPtr = std::shared_ptr<const Record>;
// Makes a fresh, empty record of one registered type.
using RecordFactory = std::function<std::shared_ptr<Record>()>;

extern const vantle::util::Error& ErrPayloadTypeNotRegistered;  // "payload type is not registered"

// Registers `factory`'s type under `payload_type`.
void RegisterTypeFactory(Bytes payload_type, RecordFactory factory);

// Registers the concrete type of `prototype` under its Codec; each decoding gets a
// fresh default-constructed R, never the prototype itself.
template <class R>
void RegisterType(const R& prototype) {
  static_assert(std::is_base_of_v<Record, R> && std::is_default_constructible_v<R>);
  RegisterTypeFactory(prototype.Codec(), [] { return std::make_shared<R>(); });
}

// A fresh record of the type registered under `payload_type`, or
// ErrPayloadTypeNotRegistered.
vantle::util::Result<std::shared_ptr<Record>> BlankRecordForPayloadType(ByteView payload_type);

}  // namespace p2p::record
