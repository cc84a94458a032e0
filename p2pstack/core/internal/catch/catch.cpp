/*
 * Turns a caught exception into a report and an error value, or reports a broken rule and aborts.
 * Both paths build the whole text first and write it with one fwrite, which locks the stream, so
 * reports of two threads do not mix.
 */
#include "p2pstack/core/internal/catch/catch.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace p2p::internal {

std::string DescribePanic(std::exception_ptr p) {
  try {
    // rethrow_exception needs a non-null pointer; HandlePanic returns early on an empty one.
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // Building a std::string from a null pointer is undefined.
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {  // skip this function
    out += symbols ? symbols[i] : "?";
    out.push_back('\n');
  }
  // backtrace_symbols returns one malloc'd block, so one free releases the strings too;
  // free(nullptr) does nothing.
  std::free(symbols);
  return out;
}

void HandlePanic(std::exception_ptr recovered, vantle::util::Error* out, std::string_view where) {
  if (!recovered) return;
  std::string what = DescribePanic(recovered);
  std::string report = "caught panic: " + what + "\n" + StackTrace() + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  if (out) *out = vantle::util::Errorf("panic in {}: {}", where, what);
}

void Panic(std::string_view msg) {
  std::string report = "panic: " + std::string(msg) + "\n" + StackTrace() + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace p2p::internal
