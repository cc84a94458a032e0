/*
 * Implements errors as shared, immutable payloads that form a tree: plain text is a leaf, a
 * wrapping payload holds its causes. Matching and the temporary and timeout queries walk this tree
 * through one helper, so a property of a deep cause shows on the outermost error. Sentinels live
 * in a store that is never freed, which keeps references to them valid.
 */
#include "util/error.h"

#include <deque>
#include <mutex>

namespace vantle::util {
namespace {

class TextError final : public ErrorPayload {
 public:
  TextError(std::string msg, bool temporary, bool timeout)
      : msg_(std::move(msg)), temporary_(temporary), timeout_(timeout) {}
  std::string Message() const override { return msg_; }
  bool Temporary() const override { return temporary_; }
  bool Timeout() const override { return timeout_; }

 private:
  std::string msg_;
  bool temporary_;
  bool timeout_;
};

class WrappedError final : public ErrorPayload {
 public:
  WrappedError(std::string msg, std::vector<Error> causes)
      : msg_(std::move(msg)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  // Points into this payload, so it is valid only while some Error keeps the payload alive.
  const std::vector<Error>* Causes() const override { return &causes_; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

// Depth first, the payload before its causes, stopping at the first match; an empty error matches
// nothing.
template <class Pred>
bool AnyInTree(const Error& e, const Pred& pred) {
  if (!e) return false;
  if (pred(*e.payload())) return true;
  if (auto* causes = e.payload()->Causes()) {
    for (const auto& c : *causes) {
      if (AnyInTree(c, pred)) return true;
    }
  }
  return false;
}

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const TextError>(std::move(message), false, false));
}

Error Error::Wrap(std::string message, Error cause) {
  if (!cause) return New(std::move(message));
  // Built before the cause is moved from on the next line.
  std::string text = fmt::format("{}: {}", message, cause.Message());
  return WithCauses(std::move(text), {std::move(cause)});
}

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<const WrappedError>(std::move(message), std::move(causes)));
}

const Error& Error::Sentinel(std::string message, bool temporary, bool timeout) {
  return Sentinel(Error(std::make_shared<const TextError>(std::move(message), temporary, timeout)));
}

const Error& Error::Sentinel(Error e) {
  // Never destroyed, and reachable from here (so not a leak): a sentinel is valid until
  // the process has ended, the static destructors included.
  struct Store {
    std::mutex mu;
    std::deque<Error> errors;  // growing keeps references to the elements valid
  };
  static Store* store = new Store();
  // Sentinels may be created from several threads at once.
  std::lock_guard<std::mutex> l(store->mu);
  return store->errors.emplace_back(std::move(e));
}

Error Error::Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return Error();
  // A single survivor is returned unwrapped, keeping its own payload and message.
  if (kept.size() == 1) return kept.front();
  std::string text;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) text += '\n';
    text += kept[i].Message();
  }
  return WithCauses(std::move(text), std::move(kept));
}

std::string Error::Message() const { return p_ ? p_->Message() : std::string("<nil>"); }

bool Error::Temporary() const {
  return AnyInTree(*this, [](const ErrorPayload& p) { return p.Temporary(); });
}

bool Error::Timeout() const {
  return AnyInTree(*this, [](const ErrorPayload& p) { return p.Timeout(); });
}

// Compares payload addresses, or asks the payload's own Is; equal text alone is no match here. An
// empty target matches only an empty err.
bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  const ErrorPayload* t = target.payload();
  return AnyInTree(err, [t](const ErrorPayload& p) { return &p == t || p.Is(*t); });
}

// Returns copies of the direct causes only; a leaf and an empty error both give an empty list.
std::vector<Error> Unwrap(const Error& err) {
  if (!err) return {};
  if (auto* causes = err.payload()->Causes()) return *causes;
  return {};
}

// With both flags set, an error that wraps this one also answers true to Temporary() and
// Timeout().
const Error& ErrTimeout = Error::Sentinel("timeout", true, true);
const Error& ErrClosed = Error::Sentinel("closed");
const Error& ErrCanceled = Error::Sentinel("context canceled");
const Error& ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded", true, true);

}  // namespace vantle::util
