/*
 * Keeps one process-wide hub pointer in an atomic slot; a reader takes a shared reference, so
 * replacing the hub does not destroy it mid-use.
 */
#include "internal/system/hub/service_status.h"

#include <atomic>

namespace vantle::system {
namespace {

std::atomic<std::shared_ptr<ServiceStatusHub>>& slot() {
  static auto* s = new std::atomic<std::shared_ptr<ServiceStatusHub>>;  // read by tasks until exit
  return *s;
}

}  // namespace

void SetServiceStatusHub(std::shared_ptr<ServiceStatusHub> hub) { slot().store(std::move(hub)); }

std::shared_ptr<ServiceStatusHub> CurrentServiceStatusHub() { return slot().load(); }

}  // namespace vantle::system
