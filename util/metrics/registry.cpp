#include "util/metrics/registry.h"

#include <prometheus/registry.h>

namespace vantle::util {

prometheus::Registry& DefaultMetricsRegistry() {
  static prometheus::Registry* r = new prometheus::Registry(prometheus::Registry::InsertBehavior::Merge);
  return *r;
}

}  // namespace vantle::util
