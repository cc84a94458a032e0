// The HTTP GET of a device description, over Boost.Beast on the calling thread.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include "p2pstack/p2p/net/nat/device_description.h"

namespace p2p::nat {

using util::Error;
using util::Result;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

// Bounds the status line and header fields together; the body has its own limit. Past either, the
// read fails with a parser error.
constexpr std::uint32_t kMaxHeaderBytes = 8 * 1024;

struct CancelArg {
  asio::io_context* io;
  beast::tcp_stream* stream;
};

// Posts the cancel instead of calling it here, because the context may end on another thread and a
// tcp_stream must not be used from two threads at once. The cancel then runs inside io.run() on
// the fetching thread.
void CancelFetch(void* p) {
  auto* a = static_cast<CancelArg*>(p);
  asio::post(*a->io, [s = a->stream] { s->cancel(); });
}

}  // namespace

Result<RootDevice> FetchDeviceDescription(const util::ContextPtr& ctx, const HTTPURL& location,
                                          const FetchOptions& opts) {
  const util::ContextPtr c = ctx ? ctx : util::Background();
  if (c->Done()) return c->Err();
  error_code ec;
  const auto addr = asio::ip::make_address_v4(location.host, ec);
  if (ec) return Error::New(fmt::format("device description host {} is not an IPv4 address", location.host));

  asio::io_context io;
  beast::tcp_stream stream(io);
  // Set once, so connect, write and read share this one deadline; it does not restart for each
  // step.
  stream.expires_after(opts.timeout);
  CancelArg arg{&io, &stream};
  // Declared after io, stream and arg, so it is destroyed before the objects its callback points
  // to.
  util::ScopedDoneCallback on_done(c, &CancelFetch, &arg);

  http::request<http::empty_body> req{http::verb::get, location.path, 11};
  req.set(http::field::host, location.HostPort());
  req.set(http::field::connection, "close");
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(opts.max_bytes);
  error_code result;
  const char* step = "connect";

  // Each handler starts the next operation. After an error none is started, so io.run() runs out
  // of work and returns, with step naming the operation that failed.
  stream.async_connect(asio::ip::tcp::endpoint(addr, location.port), [&](error_code e) {
    if (e) { result = e; return; }
    step = "write";
    http::async_write(stream, req, [&](error_code e2, std::size_t) {
      if (e2) { result = e2; return; }
      step = "read";
      http::async_read(stream, buf, parser, [&](error_code e3, std::size_t) { result = e3; });
    });
  });
  try {
    io.run();
  } catch (const std::exception& e) {
    return Error::New(fmt::format("GET {}: {}", location.String(), e.what()));
  }
  // Checked before result: a cancelled operation ends with an abort error, and the caller should
  // see the context's own error instead.
  if (c->Done()) return Error::Wrap(fmt::format("GET {}", location.String()), c->Err());
  if (result) {
    const std::string why = result == beast::error::timeout ? "timed out" : result.message();
    return Error::New(fmt::format("GET {}: {} failed: {}", location.String(), step, why));
  }
  const auto& res = parser.get();
  // Redirects are not followed: a 302 is reported as a failure like any other status.
  if (res.result_int() != 200) {
    return Error::New(fmt::format("GET {}: status {}", location.String(), res.result_int()));
  }
  return ParseDeviceDescription(res.body(), location);
}

}  // namespace p2p::nat
