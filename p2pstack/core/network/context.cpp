/*
 * Stores dial options as context values and reads them back. Each setter derives a new context
 * through WithValue, and each getter looks up the matching key through Find, which also covers a
 * null context. The string options share Reason, while the timeout and the simultaneous-connect
 * mark apply their own fallback when nothing is stored.
 */
#include "p2pstack/core/network/context.h"

namespace p2p::network {
namespace {

using vantle::util::ContextKey;
using vantle::util::ContextPtr;

const ContextKey<std::string> noDialCtxKey{"no dial"};
const ContextKey<std::string> forceDirectDialCtxKey{"force direct dial"};
const ContextKey<std::string> allowLimitedConnCtxKey{"allow limited connection"};
const ContextKey<vantle::util::Duration> dialPeerTimeoutCtxKey{"dial peer timeout"};
// The simultaneous-connect key holds the role: one key per value of isClient.
const ContextKey<std::string> simConnectClientCtxKey{"simultaneous connect (client)"};
const ContextKey<std::string> simConnectServerCtxKey{"simultaneous connect (server)"};

template <class T>
const T* Find(const ContextPtr& ctx, const ContextKey<T>& key) {
  // A null result means the option is absent; otherwise it points at the stored value, which the
  // callers copy before returning.
  return ctx ? ctx->Value(key) : nullptr;
}

std::optional<std::string> Reason(const ContextPtr& ctx, const ContextKey<std::string>& key) {
  // Presence alone decides: an option stored with an empty reason still reads as set, as an
  // optional holding "".
  if (auto* r = Find(ctx, key)) return *r;
  return std::nullopt;
}

}  // namespace

ContextPtr WithNoDial(const ContextPtr& ctx, std::string reason) {
  return vantle::util::WithValue(ctx, noDialCtxKey, std::move(reason));
}
std::optional<std::string> GetNoDial(const ContextPtr& ctx) { return Reason(ctx, noDialCtxKey); }

ContextPtr WithForceDirectDial(const ContextPtr& ctx, std::string reason) {
  return vantle::util::WithValue(ctx, forceDirectDialCtxKey, std::move(reason));
}
std::optional<std::string> GetForceDirectDial(const ContextPtr& ctx) {
  return Reason(ctx, forceDirectDialCtxKey);
}

ContextPtr WithAllowLimitedConn(const ContextPtr& ctx, std::string reason) {
  return vantle::util::WithValue(ctx, allowLimitedConnCtxKey, std::move(reason));
}
std::optional<std::string> GetAllowLimitedConn(const ContextPtr& ctx) {
  return Reason(ctx, allowLimitedConnCtxKey);
}

ContextPtr WithDialPeerTimeout(const ContextPtr& ctx, vantle::util::Duration timeout) {
  return vantle::util::WithValue(ctx, dialPeerTimeoutCtxKey, timeout);
}
vantle::util::Duration GetDialPeerTimeout(const ContextPtr& ctx) {
  // Tests the pointer, not the duration, so a stored zero comes back as zero instead of the 60 s
  // default.
  if (auto* t = Find(ctx, dialPeerTimeoutCtxKey)) return *t;
  return kDefaultDialPeerTimeout;
}

ContextPtr WithSimultaneousConnect(const ContextPtr& ctx, bool isClient, std::string reason) {
  // The role picks the key, so a server mark added later does not hide an earlier client mark.
  return vantle::util::WithValue(ctx, isClient ? simConnectClientCtxKey : simConnectServerCtxKey,
                                 std::move(reason));
}
SimultaneousConnect GetSimultaneousConnect(const ContextPtr& ctx) {
  // The client key is looked up first, so a context marked client and then server yields {true,
  // true, client reason}.
  if (auto* r = Find(ctx, simConnectClientCtxKey)) return {true, true, *r};
  if (auto* r = Find(ctx, simConnectServerCtxKey)) return {true, false, *r};
  return {};
}

}  // namespace p2p::network
