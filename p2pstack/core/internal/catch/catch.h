// The panic catcher: operations that call into cryptographic and encoding libraries
// (key decoding, signing, verification, envelope and record coding) run their work
// through Guard, so that an exception escaping a library (allocation failure, a
// library's own throw) is reported and becomes the operation's error instead of
// unwinding through the caller.
//
// Thread-safe; touches nothing shared except standard error.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/result.h"

namespace p2p::internal {

// The text of a caught exception ("unknown exception" for one of no known type).
std::string DescribePanic(std::exception_ptr p);
// The calling thread's stack, one frame per line, for reports that carry their own
// wording.
std::string StackTrace();

// When `recovered` holds an exception: writes "caught panic: <what>\n<stack>\n" to
// standard error and stores "panic in <where>: <what>" in *out. Does nothing when
// `recovered` is empty.
void HandlePanic(std::exception_ptr recovered, vantle::util::Error* out, std::string_view where);

// A programming error of the libp2p stack (never outside input): writes
// "panic: <msg>\n<stack>\n" to standard error and aborts the process.
[[noreturn]] void Panic(std::string_view msg);

// Runs f() (returning a Result<T> or Status); an exception becomes the error that
// HandlePanic makes.
template <class F>
auto Guard(std::string_view where, F&& f) -> std::invoke_result_t<F> {
  try {
    return f();
  } catch (...) {
    vantle::util::Error err;
    HandlePanic(std::current_exception(), &err, where);
    return err;
  }
}

}  // namespace p2p::internal
