// Arbitrary bytes as packets on the stack's device. The input is split into packets
// (two length bytes each, then the packet); a flag byte per packet may aim it at the
// stack's address and fill in valid checksums, so that inputs reach the library's
// TCP, UDP and ICMP input and not only the header checks. Whatever the stack answers
// is drained after each packet.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/controller/controlPlane/userspaceNetwork/userspace_tun.h"

namespace {

using vantle::controlplane::UserspaceTUN;

uint16_t FoldSum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint32_t AddBytes(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{p[i]} << 8) | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  return sum;
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = v >> 8;
  p[1] = v & 0xff;
}

// Aims an IPv4-looking packet at 100.64.0.7 with consistent lengths and checksums.
void MakeValid(std::vector<uint8_t>& p) {
  if (p.size() < 20) p.resize(20);
  p[0] = 0x40 | std::max<uint8_t>(5, p[0] & 0x0f);
  const size_t ihl = (p[0] & 0x0f) * 4u;
  if (p.size() < ihl) p.resize(ihl);
  Put16(&p[2], static_cast<uint16_t>(p.size()));
  const uint8_t dst[4] = {100, 64, 0, 7};
  std::copy(dst, dst + 4, p.begin() + 16);
  Put16(&p[10], 0);
  Put16(&p[10], FoldSum(AddBytes(p.data(), ihl)));
  const uint8_t proto = p[9];
  const size_t l4 = p.size() - ihl;
  uint8_t* t = p.data() + ihl;
  size_t at = 0;
  if (proto == 6 && l4 >= 20) at = 16;
  if (proto == 17 && l4 >= 8) at = 6;
  if (proto == 1 && l4 >= 4) at = 2;
  if (at == 0) return;
  if (proto == 17) Put16(&t[4], static_cast<uint16_t>(l4));
  Put16(&t[at], 0);
  uint32_t sum = 0;
  if (proto != 1) {  // TCP and UDP cover a pseudo-header
    sum = AddBytes(p.data() + 12, 8);
    sum += proto;
    sum += static_cast<uint32_t>(l4);
  }
  Put16(&t[at], FoldSum(AddBytes(t, l4, sum)));
}

UserspaceTUN& Stack() {
  static std::unique_ptr<UserspaceTUN> stack = [] {
    auto r = UserspaceTUN::New("cp-tun0", "100.64.0.7/10", 1280);
    if (!r.ok()) __builtin_trap();
    return std::move(*r);
  }();
  return *stack;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UserspaceTUN& stack = Stack();
  static const auto done = [] {
    auto [ctx, cancel] = vantle::util::WithCancel(vantle::util::Background());
    cancel();
    return ctx;
  }();
  std::vector<uint8_t> out(2048);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t flags = data[at];
    const size_t len = std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    std::vector<uint8_t> pkt(data + at + 3, data + at + 3 + len);
    at += 3 + len;
    if (flags & 1) MakeValid(pkt);
    (void)stack.Write(pkt);
    while (stack.Read(out, done).ok()) {
    }
  }
  return 0;
}
