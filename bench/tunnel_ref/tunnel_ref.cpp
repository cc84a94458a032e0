// vantle-tunnel-ref: the simplest user-space tunnel this project knows, the reference
// that later tunnel benchmarks are measured against. Packets read from a TUN device
// are sealed with AES-128-GCM and sent as UDP datagrams to the other end, which opens
// them and writes them to its own TUN device. One packet per system call, one thread
// per direction, a cipher context made once per thread; nothing else (no handshake,
// no replay window, no batching).
//
// Datagram: nonce (12 bytes: the sender's 4-byte id, then a 64-bit counter) |
// ciphertext | tag (16 bytes). Both ends share the key and have different ids.
//
// usage: vantle-tunnel-ref --tun NAME --local IP:PORT --remote IP:PORT --key HEX32 --id N
// The TUN device (IFF_TUN, no packet information) may exist already (made and
// configured by the caller) or is made here; it runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::size_t kKeyLen = 16;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kMaxPacket = 65535;

struct Args {
  std::string tun, local, remote, key;
  uint32_t id = 0;
};

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

bool ParseAddr(const std::string& text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  return inet_pton(AF_INET, text.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

bool ParseKey(std::string_view hex, std::array<uint8_t, kKeyLen>& key) {
  if (hex.size() != 2 * kKeyLen) return false;
  for (std::size_t i = 0; i < kKeyLen; ++i) {
    char byte[3] = {hex[2 * i], hex[2 * i + 1], 0};
    char* end = nullptr;
    key[i] = static_cast<uint8_t>(std::strtoul(byte, &end, 16));
    if (end != byte + 2) return false;
  }
  return true;
}

int OpenTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) Die("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) Die("TUNSETIFF");
  return fd;
}

// TUN -> seal -> UDP.
void SendLoop(int tun, int sock, const std::array<uint8_t, kKeyLen>& key, uint32_t id) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1) Die("cipher");
  static thread_local std::array<uint8_t, kMaxPacket> in;
  static thread_local std::array<uint8_t, kMaxPacket + kNonceLen + kTagLen> out;
  uint64_t counter = 0;
  for (;;) {
    const ssize_t n = ::read(tun, in.data(), in.size());
    if (n <= 0) continue;
    uint8_t* nonce = out.data();
    std::memcpy(nonce, &id, 4);
    ++counter;
    std::memcpy(nonce + 4, &counter, 8);
    int len = 0, fin = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, out.data() + kNonceLen, &len, in.data(), static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + kNonceLen + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + kNonceLen + len + fin) != 1) {
      continue;
    }
    (void)::send(sock, out.data(), kNonceLen + static_cast<std::size_t>(len + fin) + kTagLen, 0);
  }
}

// UDP -> open -> TUN; datagrams that do not open are dropped.
void ReceiveLoop(int tun, int sock, const std::array<uint8_t, kKeyLen>& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1) Die("cipher");
  static thread_local std::array<uint8_t, kMaxPacket + kNonceLen + kTagLen> in;
  static thread_local std::array<uint8_t, kMaxPacket> out;
  for (;;) {
    const ssize_t n = ::recv(sock, in.data(), in.size(), 0);
    if (n < static_cast<ssize_t>(kNonceLen + kTagLen)) continue;
    const int body = static_cast<int>(n - static_cast<ssize_t>(kNonceLen + kTagLen));
    uint8_t* tag = in.data() + kNonceLen + body;
    int len = 0, fin = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, in.data()) != 1 ||
        EVP_DecryptUpdate(ctx, out.data(), &len, in.data() + kNonceLen, body) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) != 1) {
      continue;
    }
    (void)::write(tun, out.data(), static_cast<std::size_t>(len + fin));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--tun") a.tun = value;
    else if (flag == "--local") a.local = value;
    else if (flag == "--remote") a.remote = value;
    else if (flag == "--key") a.key = value;
    else if (flag == "--id") a.id = static_cast<uint32_t>(std::atoi(value.c_str()));
  }
  sockaddr_in local{}, remote{};
  std::array<uint8_t, kKeyLen> key{};
  if (a.tun.empty() || !ParseAddr(a.local, local) || !ParseAddr(a.remote, remote) || !ParseKey(a.key, key)) {
    std::fputs("usage: vantle-tunnel-ref --tun NAME --local IP:PORT --remote IP:PORT --key HEX32 --id N\n", stderr);
    return 2;
  }
  const int tun = OpenTun(a.tun);
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) Die("socket");
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) Die("bind");
  if (::connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0) Die("connect");
  std::printf("ready\n");
  std::fflush(stdout);
  std::thread receiver(ReceiveLoop, tun, sock, std::cref(key));
  SendLoop(tun, sock, key, a.id);
  receiver.join();
  return 0;
}
