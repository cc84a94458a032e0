#include "util/random.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "util/errno_text.h"

namespace vantle::util {

namespace {

// Small requests (a connection ID, a token nonce, a packet-number skip) are cut from a
// per-thread block read from the kernel at once, so they cost no system call each.
// Bytes handed out are wiped from the block. A forked child starts its own blocks:
// it must never hand out bytes its parent had read.
constexpr std::size_t kBlockSize = 512;
constexpr std::size_t kSmallRequest = 64;

std::atomic<unsigned> forkGeneration{0};

struct randomBlock {
  std::uint8_t bytes[kBlockSize];
  std::size_t left = 0;  // unread bytes, at the end of the block
  unsigned generation = 0;
  ~randomBlock() { explicit_bzero(bytes, sizeof bytes); }
};

Status readKernel(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // Requests above 256 bytes may return short; signals may interrupt any request.
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoError("failed to read random bytes", errno);
    got += static_cast<std::size_t>(n);
  }
  return {};
}

void registerForkHandler() {
  static const bool registered = [] {
    return pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); }) == 0;
  }();
  (void)registered;
}

}  // namespace

Status RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (out.size() > kSmallRequest) return readKernel(out.data(), out.size());
  registerForkHandler();
  thread_local randomBlock block;
  const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
  if (block.generation != generation) {
    explicit_bzero(block.bytes, sizeof block.bytes);
    block.left = 0;
    block.generation = generation;
  }
  if (block.left < out.size()) {
    if (auto st = readKernel(block.bytes, sizeof block.bytes); !st.ok()) {
      block.left = 0;
      return st;
    }
    block.left = sizeof block.bytes;
  }
  std::uint8_t* from = block.bytes + (sizeof block.bytes - block.left);
  std::memcpy(out.data(), from, out.size());
  explicit_bzero(from, out.size());
  block.left -= out.size();
  return {};
}

Result<std::string> NewUUIDv4() {
  std::uint8_t b[16];
  VTRY(RandomBytes(b));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace vantle::util
