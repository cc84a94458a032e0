// Error: the one error value of the daemon, the QUIC implementation and the libp2p stack.
//
// An Error is either empty (no error, tests false) or holds an immutable, shared
// payload. Copies are cheap and share the payload; an Error may be read from any
// number of threads at once.
//
// A payload has a message and may wrap causes ("failed to write file: permission
// denied" wraps the cause "permission denied"). Callers test errors by identity
// (`Is(err, ErrTimeout)`), by a per-type rule (a payload type may override `Is`,
// e.g. a stream error matching on code and side), by type (`err.As<T>()`, which
// walks the cause tree), and by the `Temporary()` and `Timeout()` traits.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantle::util {

class Error;

// Base of every payload. Subclass it for typed errors that carry fields.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  // The full text, causes included, as a caller would print it.
  virtual std::string Message() const = 0;
  // Per-type matching rule used by Is() besides identity; `target` is the payload of
  // the error being looked for.
  virtual bool Is(const ErrorPayload& target) const { (void)target; return false; }
  virtual bool Temporary() const { return false; }
  virtual bool Timeout() const { return false; }
  // Wrapped causes, outermost first.
  virtual const std::vector<Error>* Causes() const { return nullptr; }
};

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorPayload> p) : p_(std::move(p)) {}

  // A plain error with this text.
  static Error New(std::string message);
  // "message: cause" that keeps `cause` inspectable.
  static Error Wrap(std::string message, Error cause);
  // An error whose text is `message` and whose causes are `causes` (as "%w: %w" does).
  static Error WithCauses(std::string message, std::vector<Error> causes);
  // A shared sentinel compared by identity, e.g. `const Error& ErrClosed =
  // Error::Sentinel("closed")`. Flags set the traits. Sentinels are never destroyed:
  // threads that outlive main (the default executor's, the timer service's) may still
  // copy them while the static destructors run, so hold them by reference as above; a
  // copy in a global of type Error would be destroyed at exit.
  static const Error& Sentinel(std::string message, bool temporary = false, bool timeout = false);
  // `e` made a sentinel (for typed payloads): `Error::Sentinel(MakeError<T>())`.
  static const Error& Sentinel(Error e);
  // Several errors as one; its text joins theirs with a newline. Empty errors are
  // skipped; none left gives no error, one left gives that error.
  static Error Join(std::vector<Error> errs);

  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }

  // The error's text; "<nil>" for no error.
  std::string Message() const;
  std::string ToString() const { return Message(); }

  // Traits: true when any error in the cause tree has them.
  bool Temporary() const;
  bool Timeout() const;

  // The first error of type T in the cause tree (depth first, outermost first).
  template <class T>
  const T* As() const;

  const ErrorPayload* payload() const { return p_.get(); }
  const std::shared_ptr<const ErrorPayload>& shared_payload() const { return p_; }

  // Identity: the same payload.
  friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

 private:
  std::shared_ptr<const ErrorPayload> p_;
};

// True when `err` or any error it wraps is `target` (same payload) or matches it
// under the payload's own rule.
bool Is(const Error& err, const Error& target);

// The causes an error wraps directly.
std::vector<Error> Unwrap(const Error& err);

// A typed error: derive from it to carry fields and be found by As<T>().
// Make<T>(args...) builds one.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorPayload, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

namespace detail {
template <class T>
const T* FindAs(const Error& e) {
  if (!e) return nullptr;
  if (auto* t = dynamic_cast<const T*>(e.payload())) return t;
  if (auto* causes = e.payload()->Causes()) {
    for (const auto& c : *causes) {
      if (auto* t = FindAs<T>(c)) return t;
    }
  }
  return nullptr;
}

inline void CollectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  CollectCauses(out, rest...);
}
}  // namespace detail

template <class T>
const T* Error::As() const {
  return detail::FindAs<T>(*this);
}

// Formats like fmt::format; every Error argument is printed by its message and kept
// as a wrapped cause (the "%w" of the error texts).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  detail::CollectCauses(causes, args...);
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  if (causes.empty()) return Error::New(std::move(msg));
  return Error::WithCauses(std::move(msg), std::move(causes));
}

// Shared sentinels used across modules.
extern const Error& ErrTimeout;   // "timeout" (Timeout and Temporary traits)
extern const Error& ErrClosed;    // "closed"
extern const Error& ErrCanceled;  // "context canceled"
extern const Error& ErrDeadlineExceeded;  // "context deadline exceeded" (Timeout trait)

}  // namespace vantle::util

template <>
struct fmt::formatter<vantle::util::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vantle::util::Error& e, Ctx& ctx) const {
    std::string m = e.Message();
    return fmt::formatter<std::string_view>::format(std::string_view(m), ctx);
  }
};
