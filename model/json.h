// ToJson / FromJson: the JSON text of any model record (rules in model/codec.h).
//
// Safe to call from any thread on records that are not being modified.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"
#include "model/codec.h"

namespace vantle::model {

// The compact JSON text of `v`, without a trailing newline. Never fails.
template <class T>
std::string ToJson(const T& v) {
  codec::Writer w;
  codec::Encode(w, v);
  return w.Take();
}

// Decodes `text` into `out`; fields whose keys are missing keep their values.
template <class T>
util::Status FromJson(std::string_view text, T& out, codec::DecodeOptions options = {}) {
  VTRY_ASSIGN(auto doc, codec::Document::Parse(text));
  codec::Decoder d(options);
  if (!codec::Decode(doc.root(), out, d)) return d.error();
  return {};
}

// Decodes `text` into a new, otherwise empty record.
template <class T>
util::Result<T> ParseJson(std::string_view text, codec::DecodeOptions options = {}) {
  T v{};
  VTRY(FromJson(text, v, options));
  return v;
}

// The decoding of documents from the controller: keys matched without case.
inline constexpr codec::DecodeOptions kControllerDocument{.fold_keys = true};

}  // namespace vantle::model
