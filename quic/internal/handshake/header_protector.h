// Header protection (RFC 9001 section 5.4): AES-ECB of the sample for the AES
// suites, the ChaCha20 key stream for ChaCha20-Poly1305. The mask covers the low 4
// bits of a long header's first byte (5 for a short header) and the packet-number
// bytes. Protecting and removing protection are the same XOR.
//
// A protector owns one keyed cipher context and a mask scratch; it belongs to one
// connection's task (not synchronised) and allocates nothing per packet.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "quic/internal/handshake/cipher_suite.h"

namespace quic::handshake {

class headerProtector {
 public:
  virtual ~headerProtector() = default;
  // sample: exactly 16 bytes of ciphertext (else a BUG, "invalid sample size");
  // firstByte: the header's first byte; pnBytes: the packet-number bytes (1 to 4).
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
  virtual void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) = 0;
};

// The protector of a traffic secret, its key derived with the version's hp label.
std::unique_ptr<headerProtector> newHeaderProtector(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                                                    bool isLongHeader, protocol::Version v);
std::unique_ptr<headerProtector> newAESHeaderProtector(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                                                       bool isLongHeader, std::string_view hkdfLabel);
std::unique_ptr<headerProtector> newChaChaHeaderProtector(const cipherSuite& suite,
                                                          std::span<const uint8_t> trafficSecret, bool isLongHeader,
                                                          std::string_view hkdfLabel);

}  // namespace quic::handshake
