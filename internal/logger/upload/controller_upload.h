// The controller log upload: the daemon's entries of level info and above are posted
// to the controller, one record per request, while the daemon is connected to it.
//
// A hook on the daemon logger (InstallControllerHook) offers each entry to a bounded
// queue (100 records; a record that finds it full is dropped and counted); one sender
// task takes them in order and posts them through the control plane's HTTP client,
// so logging never waits for the controller. Records taken while not connected are
// dropped, never kept for a later connection.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logger/logger.h"

namespace vantle::logger::upload {

// The record posted to the controller.
struct LogEntery {
  uint64_t ID = 0;  // never set by the daemon
  uint32_t Level = 0;
  std::string Message;   // the entry's message with ", key: value" per other field
  std::string Program;   // field "Program" when text
  std::string Function;  // field "Function" when text
  std::chrono::system_clock::time_point CreatedAt;
  bool IsDiagnose = false;
};

// The JSON body of one upload: an array holding the record, keys "level", "message",
// "program", "function", "createdAt" (RFC 3339 with nanoseconds, local offset).
std::string EncodeLogUpload(const LogEntery& e);

// The hook that queues info-and-above entries for upload.
class ControllerHook final : public Hook {
 public:
  std::vector<Level> Levels() const override;
  util::Status Fire(const EntryData& e) override;
};

// Adds one ControllerHook to the daemon loggers (logger::AddDaemonHook); later calls
// do nothing.
void InstallControllerHook();

inline constexpr size_t kUploadQueueSize = 100;
inline constexpr std::string_view kUploadURLFormat = "http://{}:{}/api/v1/logs/create";
inline constexpr std::string_view kControllerAddress = "100.64.0.1";
inline constexpr std::string_view kControllerPort = "8080";
inline constexpr std::chrono::seconds kUploadTimeout{10};

// Posts one body to the controller; the reply and any failure are ignored by the
// sender. Runs on the single sender thread, one post at a time.
using UploadPoster = std::function<void(const std::string& url, const std::string& body,
                                        std::chrono::seconds timeout)>;
// Tells whether the daemon is connected to the controller (read once per record).
using ConnectedProbe = std::function<bool()>;

// Replace the transport and the connection probe of the sender (tests). By default
// the probe reads model::controller::IsConnectedController and the poster is a POST
// through util::API2Struct's client (NewHTTPClient). While the probe says not
// connected (or no poster is set) records are taken from the queue and dropped; they
// are never kept for a later connection.
void SetUploadPoster(UploadPoster p);
void SetConnectedProbe(ConnectedProbe p);

// Records dropped because the queue was full (since start).
uint64_t DroppedUploads();

}  // namespace vantle::logger::upload
