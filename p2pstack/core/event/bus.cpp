/*
 * Turns a compiler's mangled type name into readable text, returning the raw name when demangling
 * fails.
 */
#include "p2pstack/core/event/bus.h"

#include <cxxabi.h>

#include <cstdlib>

namespace p2p::event::detail {

std::string DemangledName(const std::type_info& ti) {
  int status = 0;
  char* s = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  if (status != 0 || s == nullptr) return ti.name();
  std::string out(s);
  std::free(s);
  return out;
}

}  // namespace p2p::event::detail
