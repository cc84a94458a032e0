// Forward declarations a record header needs to give its records a JSON form.
//
// Beside each record, VANTLE_JSON_DECLARE(Record) declares the two hooks that the
// codec (model/codec.h) calls; VANTLE_JSON_FIELDS defines them in a .cpp file.
#pragma once

namespace vantle::model::codec {
class Writer;
class Value;
class Decoder;
}  // namespace vantle::model::codec

#define VANTLE_JSON_DECLARE(Type)                                                    \
  void EncodeJsonMembers(::vantle::model::codec::Writer& w, const Type& v);          \
  bool DecodeJsonMembers(const ::vantle::model::codec::Value& object, Type& v,       \
                         ::vantle::model::codec::Decoder& d)
