// The three process-wide controller flags: how far the agent has come with its
// controller. Each holds 0 or 1, starts at 0 with the process and is never saved.
//
// Any thread may load or store any flag at any time (sequentially consistent atomics,
// no lock). Writers store unconditionally; no reader relies on two flags changing
// together.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantle::model::controller {

// The last inventory report reached the controller and was answered.
inline std::atomic<std::int32_t> IsConnectedController{0};
// A provisioning profile was applied and no report has succeeded since.
inline std::atomic<std::int32_t> IsProvisioned{0};
// Provisioning wrote the control-plane configuration and restarted the control plane,
// and no report has succeeded since.
inline std::atomic<std::int32_t> IsRegistered{0};

}  // namespace vantle::model::controller
