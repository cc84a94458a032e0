// Throughput of a multiplexed connection: each iteration opens N streams, writes
// 256 MiB into each while a reader drains it, and the benchmark reports payload bytes
// per second and the process's CPU-seconds per GB (both ends together).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace vantle::bench {

inline double ProcessCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// open() returns the writing end of a new stream, accept() the reading end of the
// same stream; both ends have Read, Write and Close.
template <class Open, class Accept>
void PumpStreams(benchmark::State& state, int streams, Open open, Accept accept) {
  constexpr std::size_t kPerStream = 256u << 20;
  std::vector<uint8_t> chunk(256 * 1024, 0x5a);
  double cpu = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const double cpu0 = ProcessCPUSeconds();
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
      auto out = open();
      auto in = accept();
      threads.emplace_back([in] {
        std::vector<uint8_t> buf(256 * 1024);
        while (!in->Read(buf).Err) {
        }
        (void)in->Close();
      });
      threads.emplace_back([out, &chunk] {
        for (std::size_t sent = 0; sent < kPerStream; sent += chunk.size()) {
          if (out->Write(chunk).Err) return;
        }
        (void)out->Close();
      });
    }
    for (auto& th : threads) th.join();
    cpu += ProcessCPUSeconds() - cpu0;
    bytes += kPerStream * static_cast<std::size_t>(streams);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(bytes) / 1e9);
}

}  // namespace vantle::bench
