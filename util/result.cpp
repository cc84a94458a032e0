/*
 * Prints the misuse and any error's message to stderr, then aborts.
 */
#include "util/result.h"

namespace vantle::util {

void ResultAccessFailure(const char* what, const Error* err) {
  std::fprintf(stderr, "BUG: %s%s%s\n", what, err ? ": " : "", err ? err->Message().c_str() : "");
  std::abort();
}

}  // namespace vantle::util
