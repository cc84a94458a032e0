// Controller replies and other HTTP answers arrive from outside, as does a URL (from
// settings, metadata or a redirect). Parsing the URL, reading the reply (whole or
// streamed) and decoding the controller's JSON out of it must not crash, and the
// streamed body must be the body read whole.
// Input: the URL, a line feed, then the bytes the server sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "internal/network/web/api2struct.h"
#include "internal/network/web/api_template.h"
#include "internal/network/web/http_client.h"
#include "model/controller.h"

namespace {

namespace util = vantle::util;

// Serves the reply in pieces of varying size (so every read boundary is met), then
// closes.
class ReplyConn final : public util::HTTPConn {
 public:
  explicit ReplyConn(std::string_view reply) : reply_(reply) {}
  util::Result<std::size_t> Read(std::span<std::uint8_t> buf, util::HTTPDeadline) override {
    const std::size_t want = 1 + (reads_++ * 7) % 97;
    const std::size_t n = std::min({buf.size(), want, reply_.size()});
    std::memcpy(buf.data(), reply_.data(), n);
    reply_.remove_prefix(n);
    return n;
  }
  util::Result<std::size_t> Write(std::span<const std::uint8_t> buf, util::HTTPDeadline) override {
    return buf.size();
  }
  void Close() override {}

 private:
  std::string_view reply_;
  std::size_t reads_ = 0;
};

std::string_view g_reply;

util::HTTPDialer Dialer() {
  return [](const std::string&, std::uint16_t, util::HTTPDeadline) -> util::Result<std::unique_ptr<util::HTTPConn>> {
    return std::unique_ptr<util::HTTPConn>(new ReplyConn(g_reply));
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string url(in.substr(0, nl));
  g_reply = in.substr(nl + 1);

  auto client = util::NewDialerHTTPClient(Dialer(), std::chrono::seconds(10), {.root_ca_pem = {}, .max_body_bytes = 1 << 16});
  const util::HTTPRequest req{"GET", url, {}, {}};
  auto whole = client->Do(req);

  std::string streamed;
  util::HTTPBodySink sink;
  sink.on_head = [](const util::HTTPResponse&) { return util::Status(); };
  sink.on_data = [&](std::span<const std::uint8_t> piece) {
    if (piece.size() > util::kHTTPBodyPiece) std::abort();
    streamed.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return util::Status();
  };
  auto stream = client->DoStreaming(req, sink);
  if (whole.ok() != stream.ok()) std::abort();
  if (whole.ok() && (whole->status_code != stream->status_code || whole->body != streamed)) std::abort();

  // The controller's reply as the daemon decodes it.
  util::HTTPClientFactory.Store([](std::chrono::nanoseconds t) {
    return util::NewDialerHTTPClient(Dialer(), t, {.root_ca_pem = {}, .max_body_bytes = 1 << 16});
  });
  namespace c = vantle::model::controller;
  (void)util::API2Struct<c::InventoryReportResponse>("POST", url, "{}", std::chrono::seconds(10));
  (void)util::API2Struct<c::DiscoverResponse>("POST", url, "{}", std::chrono::seconds(10));
  util::HTTPClientFactory.Clear();

  if (whole.ok()) (void)util::APITemplate(util::Error(), whole->body);
  return 0;
}
