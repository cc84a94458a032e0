/*
 * Turns profile requests into calls on internal/profile and their results into replies. Create,
 * delete and use share one wrapper that decodes the body, runs an operation on the name and
 * answers success or the error; the list builds its own output. Use goes through a function that
 * can be replaced at run time, held under a mutex.
 */
#include "api/features/profile/profile.h"

#include <mutex>

#include "internal/profile/switch.h"
#include "internal/webServer/handlers.h"
#include "model/management.h"

namespace vantle::api::features::profile {
namespace {

namespace mp = model::profile;
namespace pf = vantle::profile;
using webserver::Answer;
using webserver::Context;

const mp::Output kDone{true};

std::mutex switchMu;
std::function<util::Status(const std::string&)> switchFn;  // guarded by switchMu; empty: the daemon's

util::Status Switch(const std::string& name) {
  std::function<util::Status(const std::string&)> fn;
  {
    // Copied under the lock and called after its release, so a switch that waits long neither
    // holds up SetSwitch nor makes other switches queue here.
    std::lock_guard lk(switchMu);
    fn = switchFn;
  }
  return fn ? fn(name) : pf::UsedProfile(name);
}

// A route with a ProfileInput body and an Output reply.
webserver::HandlerFunc WithName(util::Status (*op)(const std::string&)) {
  return [op](Context& c) {
    mp::ProfileInput in;
    if (!webserver::BindJSON(c, in)) return;
    Answer(c, op(in.Name), kDone);
  };
}

}  // namespace

webserver::HandlerFunc CreateProfile() { return WithName(&pf::CreateProfile); }
webserver::HandlerFunc DeleteProfile() { return WithName(&pf::DeleteProfile); }
webserver::HandlerFunc UsedProfile() { return WithName(&Switch); }

webserver::HandlerFunc GetProfiles() {
  return [](Context& c) {
    auto list = pf::GetProfiles();
    if (!list) return webserver::ReplyFailure(c, list.error());
    mp::ProfilesOutput out;
    // Engaged before the loop, so that a list without entries is still set, and because the
    // push_back through `->` needs a value there.
    out.Profiles.emplace();
    for (const auto& p : *list) out.Profiles->push_back({p.Name, p.DatabaseName, p.InUsed});
    out.Status = true;
    Answer(c, {}, out);
  };
}

void SetSwitch(std::function<util::Status(const std::string& name)> fn) {
  std::lock_guard lk(switchMu);
  switchFn = std::move(fn);
}

}  // namespace vantle::api::features::profile
