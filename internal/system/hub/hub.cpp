/*
 * Runs the fan-out loop and the offers that feed it. Run alone touches the client set, taking one
 * value at a time from the three channels, so the set needs no lock. In producer-queue mode,
 * produce_mu_ ties serving_ to the queue's contents, so offers and the loop's start and end cannot
 * interleave. Send goes through OfferBroadcast and thus follows whichever mode the hub was built
 * with.
 */
#include "internal/system/hub/hub.h"

#include <unordered_set>

#include "model/json.h"
#include "model/management.h"

namespace vantle::system {

// Entries are compared by object address, so registering the same connection twice keeps one
// entry.
struct WebSocketBroadcast::Clients {
  std::unordered_set<WebSocketConnPtr> set;
};

WebSocketBroadcast::WebSocketBroadcast(HubOptions options)
    : Broadcast(options.producer_queue), options_(options), clients_(std::make_unique<Clients>()) {}
WebSocketBroadcast::~WebSocketBroadcast() = default;

void WebSocketBroadcast::SetServing(bool serving) {
  if (options_.producer_queue == 0) return;
  std::lock_guard lk(produce_mu_);
  serving_ = serving;
  if (!serving) {
    // The lock is still held here, so no offer can slip in a message between clearing the flag and
    // emptying the queue.
    while (Broadcast.TryRecv()) {
    }
  }
}

void WebSocketBroadcast::Run(util::ContextPtr ctx) {
  if (!ctx) ctx = util::Background();
  SetServing(true);
  // Its destructor ends serving however Run is left, an exception included.
  struct StopServing {
    WebSocketBroadcast* hub;
    ~StopServing() { hub->SetServing(false); }
  } stop{this};
  util::RecvCase<WebSocketConnPtr> reg(Register), unreg(Unregister);
  util::RecvCase<std::string> msg(Broadcast);
  for (;;) {
    // The result is the position of the case in this call, so the switch labels must follow the
    // argument order.
    auto which = util::Select(ctx, reg, unreg, msg);
    if (!which.ok()) return;
    switch (*which) {
      case 0:
        // Null connections are skipped, which lets the broadcast loop dereference every entry.
        if (reg.value && *reg.value) clients_->set.insert(std::move(*reg.value));
        break;
      case 1:
        if (unreg.value) clients_->set.erase(*unreg.value);
        break;
      case 2: {
        if (!msg.value) break;
        for (auto it = clients_->set.begin(); it != clients_->set.end();) {
          // The deadline is set anew for each client, so three stalled clients can hold the loop
          // for about 15 s.
          const auto deadline = std::chrono::steady_clock::now() + kHubWriteTimeout;
          if ((*it)->WriteText(*msg.value, deadline).ok()) {
            ++it;
            continue;
          }
          (*it)->Close();
          // erase returns the next entry, so this path must not advance the iterator itself.
          it = clients_->set.erase(it);
        }
        break;
      }
    }
    clientCount_ = clients_->set.size();
  }
}

bool WebSocketBroadcast::OfferRegister(WebSocketConnPtr conn) {
  return Register.Send(std::move(conn), std::chrono::steady_clock::now() + kHubOfferLimit).ok();
}

bool WebSocketBroadcast::OfferUnregister(WebSocketConnPtr conn) {
  return Unregister.Send(std::move(conn), std::chrono::steady_clock::now() + kHubOfferLimit).ok();
}

bool WebSocketBroadcast::OfferBroadcast(std::string message) {
  if (options_.producer_queue > 0) {
    std::lock_guard lk(produce_mu_);
    if (!serving_) return false;
    // Full: the oldest message makes room. Only offers (serialised here) add to the
    // queue, so after one removal the send succeeds.
    while (!Broadcast.TrySend(message)) {
      if (!Broadcast.TryRecv()) break;
    }
    return true;
  }
  return Broadcast.Send(std::move(message), std::chrono::steady_clock::now() + kHubOfferLimit).ok();
}

void WebSocketBroadcast::Send(const std::string& url, const std::string& new_version) {
  model::system::UpdateOutput out;
  out.NewVersion = new_version;
  out.CurrentVersion = std::string(ProgramVersion());
  out.URL = url;
  OfferBroadcast(model::ToJson(out));
}

WebSocketBroadcast& SystemWebSocket() {
  // It is never deleted, so threads still using it during exit do not meet a destroyed hub.
  static WebSocketBroadcast* hub = new WebSocketBroadcast();  // lives until exit
  return *hub;
}

std::string_view ProgramVersion() { return VANTLE_VERSION; }

}  // namespace vantle::system
