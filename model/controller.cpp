#include "model/controller.h"

namespace vantle::model::controller {

std::chrono::nanoseconds GetDuration(const ReportMode* mode, std::chrono::nanoseconds rtt) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (mode == nullptr) return seconds(30);
  if (*mode == "auto") {
    if (rtt < milliseconds(100)) return seconds(5);
    if (rtt >= milliseconds(300)) return seconds(60);
    return seconds(30);
  }
  if (*mode == "immediate") return seconds(5);
  if (*mode == "asynchronous") return seconds(60);
  return seconds(30);  // "normal", and any other text
}

}  // namespace vantle::model::controller
