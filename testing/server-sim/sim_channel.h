// The server side of one channel: the byte stream (socket or TLS) and the
// record layer over it, plain, AES-GCM per record (keyed TCP) or an AES-CTR
// stream (keyed TLS). Built on OpenSSL alone, apart from the client's code.
#pragma once
#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/secret_buffer.h"

namespace Norvane::testing {

inline constexpr size_t kSimKeySize = 32;
inline constexpr size_t kSimTagSize = 16;
inline constexpr uint32_t kSimMaxValue = 0x100000;

// AES-256-ECB decryption of 32 bytes (the handshake's key derivation).
bool SimEcbDecrypt(const SecretBuffer& key, const uint8_t in[kSimKeySize], SecretBuffer& out);

// A key stream AES(C), AES(C+1), ... with C a little-endian 128-bit counter.
class SimCtrStream {
 public:
  bool Start(std::span<const uint8_t> key);  // counter 0, offset 0
  bool Crypt(uint8_t* data, size_t n);

 private:
  SecretBuffer key_;
  std::array<uint8_t, 16> counter_{};
  std::array<uint8_t, 16> block_{};
  size_t offset_ = 16;  // 16: the block for the counter is still to be made
};

class SimChannel {
 public:
  enum class Mode { kPlain, kGcm, kCtr };

  SimChannel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~SimChannel();
  SimChannel(const SimChannel&) = delete;
  SimChannel& operator=(const SimChannel&) = delete;

  bool IsTls() const { return ssl_ != nullptr; }
  Mode mode() const { return mode_; }

  bool ReadExact(uint8_t* p, size_t n);
  // Whether bytes wait to be read, within timeoutMs.
  bool Readable(int timeoutMs);
  bool WriteAll(const uint8_t* p, size_t n);

  // Keys of the server's direction: it receives what the client sends.
  bool KeyGcm(SecretBuffer receiveKey, SecretBuffer sendKey);
  bool KeyCtr(std::span<const uint8_t> receiveKey, std::span<const uint8_t> sendKey);

  // One whole message; false on a broken stream, a failed tag or a value
  // over the cap. `counter` is the GCM counter it came under.
  bool ReadMessage(std::vector<uint8_t>& message, uint64_t& counter);
  // The record for a message, advancing the send counter or stream.
  bool Seal(std::span<const uint8_t> message, std::vector<uint8_t>& record);
  // The head of a record whose value would be 0x100001 bytes long: 8
  // bytes on keyed TCP, 5 otherwise.
  bool OversizeHead(uint8_t tag, std::vector<uint8_t>& head);

 private:
  int fd_;
  SSL* ssl_;
  Mode mode_ = Mode::kPlain;
  SecretBuffer gcmReceiveKey_;
  SecretBuffer gcmSendKey_;
  uint64_t receiveCounter_ = 0;
  uint64_t sendCounter_ = 0;
  SimCtrStream ctrReceive_;
  SimCtrStream ctrSend_;
};

}  // namespace Norvane::testing
