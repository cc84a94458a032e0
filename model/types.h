// Value types shared by the model records.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vantle::model {

// A byte field; written in JSON as standard padded base64 (null when empty).
using Bytes = std::vector<std::uint8_t>;

// A list field that can be absent: nullopt is written as null, a present list (even an
// empty one) as an array. Readers treat null, a missing key and [] alike as no items.
template <class T>
using List = std::optional<std::vector<T>>;

// The items of a list, none when it is absent.
template <class T>
const std::vector<T>& Items(const List<T>& list) {
  static const std::vector<T> kEmpty;
  return list ? *list : kEmpty;
}

}  // namespace vantle::model
