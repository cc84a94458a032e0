// Packet protection cost per cipher suite: sealing and opening a 1200-byte 1-RTT
// payload including header protection, as the connection does it (updatableAEAD,
// in place, one pre-keyed cipher context per direction). After the Google Benchmark
// table the program runs `openssl speed -evp <cipher> -bytes 1200` (and its -aead
// form, which also sets the IV, feeds AAD and takes the tag per block) for the same
// ciphers and prints our throughput as a ratio of OpenSSL's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/utils/rtt_stats.h"

extern char** environ;

namespace {

using namespace quic::handshake;

constexpr size_t kPayload = 1200;
constexpr size_t kHeaderLen = 1 + 8 + 2;  // short header: flags, 8-byte connection ID, 2-byte packet number
constexpr size_t kPNOffset = 9;

struct Suite {
  uint16_t id;
  const char* name;      // benchmark label
  const char* openssl;   // cipher name for `openssl speed -evp`
};
const Suite kSuites[] = {
    {kTLSAES128GCMSHA256, "AES-128-GCM", "aes-128-gcm"},
    {kTLSAES256GCMSHA384, "AES-256-GCM", "aes-256-gcm"},
    {kTLSChaCha20Poly1305SHA256, "ChaCha20-Poly1305", "chacha20-poly1305"},
};

// A sender and a receiver of one direction, keyed with the same random secret.
struct Pair {
  explicit Pair(uint16_t id) : suite(getCipherSuite(id)) {
    std::vector<uint8_t> secret(suite.HashLen());
    RAND_bytes(secret.data(), static_cast<int>(secret.size()));
    sender.SetWriteKey(suite, secret);
    receiver.SetReadKey(suite, secret);
  }
  const cipherSuite& suite;
  quic::utils::RTTStats rtt;
  updatableAEAD sender{&rtt, nullptr, quic::utils::Logger(), quic::protocol::Version1};
  updatableAEAD receiver{&rtt, nullptr, quic::utils::Logger(), quic::protocol::Version1};
};

std::vector<uint8_t> NewPacketBuffer() {
  std::vector<uint8_t> pkt(kHeaderLen + kPayload + kAEADOverhead);
  RAND_bytes(pkt.data(), static_cast<int>(pkt.size()));
  pkt[0] = 0x41;
  return pkt;
}

// Seal in place plus header protection, the send path of one packet.
void BM_Seal(benchmark::State& state, uint16_t id) {
  Pair p(id);
  auto pkt = NewPacketBuffer();
  std::span<uint8_t> buf(pkt);
  int64_t pn = 0;
  for (auto _ : state) {
    p.sender.KeyPhase();
    p.sender.Seal(buf.subspan(kHeaderLen), buf.subspan(kHeaderLen, kPayload), pn, buf.first(kHeaderLen));
    p.sender.EncryptHeader(buf.subspan(kPNOffset + 4, 16), &pkt[0], buf.subspan(kPNOffset, 2));
    ++pn;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

// Header protection removal plus open, the receive path of one packet.
void BM_Open(benchmark::State& state, uint16_t id) {
  Pair p(id);
  auto pkt = NewPacketBuffer();
  std::span<uint8_t> buf(pkt);
  const int64_t pn = 7;
  const auto kp = p.sender.KeyPhase();
  p.sender.Seal(buf.subspan(kHeaderLen), buf.subspan(kHeaderLen, kPayload), pn, buf.first(kHeaderLen));
  p.sender.EncryptHeader(buf.subspan(kPNOffset + 4, 16), &pkt[0], buf.subspan(kPNOffset, 2));
  std::array<uint8_t, kHeaderLen> protectedHeader;
  std::memcpy(protectedHeader.data(), pkt.data(), kHeaderLen);
  std::vector<uint8_t> plain(kPayload);
  const auto now = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::memcpy(pkt.data(), protectedHeader.data(), kHeaderLen);
    p.receiver.DecryptHeader(buf.subspan(kPNOffset + 4, 16), &pkt[0], buf.subspan(kPNOffset, 2));
    auto r = p.receiver.Open(plain, buf.subspan(kHeaderLen), now, pn, kp, buf.first(kHeaderLen));
    if (!r.ok()) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}

// Bytes per second of `openssl speed` on 1200-byte blocks, read from its -mr output.
std::optional<double> OpenSSLSpeed(const char* cipher, bool aead, bool decrypt) {
  std::vector<std::string> args = {"openssl", "speed"};
  if (aead) args.push_back("-aead");
  args.insert(args.end(), {"-evp", cipher, "-bytes", "1200", "-seconds", "2", "-mr"});
  if (decrypt) args.push_back("-decrypt");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  // "+F:<n>:<cipher>:<bytes per second>"
  const auto at = out.find("+F:");
  if (at == std::string::npos) return std::nullopt;
  const auto colon = out.rfind(':', out.find('\n', at));
  return std::strtod(out.c_str() + colon + 1, nullptr);
}

// Records the bytes per second of every benchmark while the console prints them.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // One figure per benchmark: the median when repetitions ran, else the single run.
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      if (r.run_type == Run::RT_Iteration && !medians.count(r.run_name.str())) rates[r.run_name.str()] = it->second;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        rates[r.run_name.str()] = it->second;
        medians.insert(r.run_name.str());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
  std::set<std::string> medians;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& s : kSuites) {
    benchmark::RegisterBenchmark((std::string("Seal1200/") + s.name).c_str(), BM_Seal, s.id);
    benchmark::RegisterBenchmark((std::string("Open1200/") + s.name).c_str(), BM_Open, s.id);
  }
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n%-18s %-5s %9s %9s %9s %9s %11s\n", "cipher", "dir", "ns/pkt", "GB/s", "openssl", "ratio",
              "ratio-aead");
  for (const auto& s : kSuites) {
    for (bool open : {false, true}) {
      const std::string name = std::string(open ? "Open1200/" : "Seal1200/") + s.name;
      auto it = reporter.rates.find(name);
      if (it == reporter.rates.end()) continue;
      const double ours = it->second;
      auto evp = OpenSSLSpeed(s.openssl, false, open);
      auto aead = OpenSSLSpeed(s.openssl, true, open);
      std::printf("%-18s %-5s %9.1f %9.2f %9.2f %9.2f %11.2f\n", s.name, open ? "open" : "seal",
                  1e9 * kPayload / ours, ours / 1e9, evp ? *evp / 1e9 : 0.0, evp ? ours / *evp : 0.0,
                  aead ? ours / *aead : 0.0);
    }
  }
  std::printf("(openssl: GB/s of `openssl speed -evp <cipher> -bytes 1200`, same direction; ratio-aead: against its -aead form)\n");
  benchmark::Shutdown();
  return 0;
}
