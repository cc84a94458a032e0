// The profile routes under "/api/v1/profile": list, create, delete and switch, over
// internal/profile.
//
// Bodies are decoded as JSON into ProfileInput; an undecodable body (an empty one
// included) is answered at once with 503 and the decoder's text. Otherwise the reply
// goes through APITemplate: 200 with Output or ProfilesOutput, or 200 with ErrorMsg
// carrying the operation's error text. The name is handed on as it came; the
// operations check it.
//
// Thread safety: the handlers may run on any number of threads (the operations
// serialise themselves); each is a blocking route (the switch waits for the planes).
#pragma once

#include <functional>
#include <string>

#include "internal/webServer/context.h"
#include "util/result.h"

namespace vantle::api::features::profile {

webserver::HandlerFunc CreateProfile();  // POST /profile/
webserver::HandlerFunc GetProfiles();    // GET /profile/
webserver::HandlerFunc DeleteProfile();  // DELETE /profile/
webserver::HandlerFunc UsedProfile();    // POST /profile/use

// The switch the "use" route calls; an empty function restores the daemon's.
void SetSwitch(std::function<util::Status(const std::string& name)> fn);

}  // namespace vantle::api::features::profile
