// The signal on which listen and agent let the idle threads of the process's blocking
// pool go at once, so that a test counting threads between bursts of work need not
// wait out their idle time.
#pragma once

#include <signal.h>

namespace p2ptestnode {

inline int ReleaseIdleSignal() { return SIGRTMIN + 1; }

}  // namespace p2ptestnode
