/*
 * Carries messages over a socket or TLS stream and applies the record protection of the current
 * mode. A channel starts plain, and KeyGcm or KeyCtr switches both directions at once. Reading
 * decrypts the head first to learn the length, then takes the rest; sealing only builds the
 * record, which the caller must then write. Counters and key streams advance with each record, so
 * both sides must process every record once and in order.
 */
#include "testing/server-sim/sim_channel.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace Norvane::testing {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext NewContext() { return {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free}; }

// With padding off, 16 bytes in give exactly 16 out. The key length is not checked here;
// SimCtrStream::Start has done so.
bool EcbEncryptBlock(const SecretBuffer& key, const uint8_t in[16], uint8_t out[16]) {
  CipherContext ctx = NewContext();
  int n = 0;
  return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 && EVP_EncryptUpdate(ctx.get(), out, &n, in, 16) == 1 &&
         n == 16;
}

enum class GcmOp { kSeal, kOpen, kKeyStream };

// Nonce: the counter little-endian, then four zero bytes. kKeyStream
// applies the key stream alone (the head of a record before its tag).
bool Gcm(GcmOp op, const SecretBuffer& key, uint64_t counter, uint8_t* data, size_t n, uint8_t* tag) {
  uint8_t nonce[12] = {};
  // Counter 258 gives a nonce that begins 02 01, with the remaining ten bytes zero.
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
  CipherContext ctx = NewContext();
  if (!ctx || key.size() != kSimKeySize) return false;
  const bool decrypt = op == GcmOp::kOpen;
  // The cipher is set first, then the nonce length, and only then the key and nonce, which depend
  // on it. The -1 keeps the direction chosen in the first call.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, decrypt ? 0 : 1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, sizeof nonce, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, -1) != 1) {
    return false;
  }
  int out = 0;
  if (n != 0 && EVP_CipherUpdate(ctx.get(), data, &out, data, static_cast<int>(n)) != 1) return false;
  // Returning before any tag work is what lets callers pass a null tag. GCM only XORs its key
  // stream with the data, so this encrypts and decrypts alike.
  if (op == GcmOp::kKeyStream) return true;
  // The expected tag has to be in place before the final call, which fails if it does not match.
  if (decrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kSimTagSize, tag) != 1) return false;
  uint8_t scratch[16];
  if (EVP_CipherFinal_ex(ctx.get(), scratch, &out) != 1) return false;
  return decrypt || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kSimTagSize, tag) == 1;
}

// 0x83 means three length bytes follow, while 0x05 is itself the length and none follow.
uint32_t ExtraLengthBytes(uint8_t lengthByte) { return (lengthByte & 0x80) != 0 ? (lengthByte & 0x03u) : 0; }

// The length bytes are big-endian: 0x83 10 00 01 gives 0x100001. The extra argument must come from
// ExtraLengthBytes for the same head.
uint32_t ValueLength(const uint8_t* head, uint32_t extra) {
  if ((head[1] & 0x80) == 0) return head[1];
  uint32_t length = 0;
  for (uint32_t i = 0; i < extra; ++i) length = (length << 8) | head[2 + i];
  return length;
}

}  // namespace

// Decrypts two independent blocks without padding, so 32 bytes give 32. The output is allocated
// first and holds no usable key when the result is false.
bool SimEcbDecrypt(const SecretBuffer& key, const uint8_t in[kSimKeySize], SecretBuffer& out) {
  out = SecretBuffer(kSimKeySize);
  CipherContext ctx = NewContext();
  int n = 0;
  return ctx && key.size() == kSimKeySize &&
         EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out.data(), &n, in, kSimKeySize) == 1 && n == kSimKeySize;
}

bool SimCtrStream::Start(std::span<const uint8_t> key) {
  if (key.size() != kSimKeySize) return false;
  key_.Assign(key.data(), key.size());
  counter_.fill(0);
  offset_ = 16;
  return true;
}

// The position in the key stream survives between calls, so a head and its value can be processed
// separately with the same result as in one call.
bool SimCtrStream::Crypt(uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (offset_ == 16) {
      if (!EcbEncryptBlock(key_, counter_.data(), block_.data())) return false;
      // The counter is raised after its block is made, so the first block comes from counter 0.
      // The carry runs upward from the first byte: FF 00 becomes 00 01.
      for (uint8_t& b : counter_) {
        if (++b != 0) break;
      }
      offset_ = 0;
    }
    data[i] ^= block_[offset_++];
  }
  return true;
}

// Leaves the socket open, since the channel does not own the descriptor.
SimChannel::~SimChannel() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
}

// Loops because one read may return less than asked. On false, part of the buffer may already be
// filled and those bytes are gone from the stream.
bool SimChannel::ReadExact(uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (ssl_ != nullptr) {
      const int got = SSL_read(ssl_, p + done, static_cast<int>(n - done));
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    } else {
      const ssize_t got = ::recv(fd_, p + done, n - done, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
  }
  return true;
}

bool SimChannel::Readable(int timeoutMs) {
  // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll alone would
  // miss them.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) > 0;
}

bool SimChannel::WriteAll(const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (ssl_ != nullptr) {
      const int put = SSL_write(ssl_, p + done, static_cast<int>(n - done));
      if (put <= 0) return false;
      done += static_cast<size_t>(put);
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
      const ssize_t put = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += static_cast<size_t>(put);
    }
  }
  return true;
}

bool SimChannel::KeyGcm(SecretBuffer receiveKey, SecretBuffer sendKey) {
  // Both sizes are checked before anything changes, so refused keys leave the channel as it was.
  if (receiveKey.size() != kSimKeySize || sendKey.size() != kSimKeySize) return false;
  gcmReceiveKey_ = std::move(receiveKey);
  gcmSendKey_ = std::move(sendKey);
  receiveCounter_ = 0;
  sendCounter_ = 0;
  mode_ = Mode::kGcm;
  return true;
}

bool SimChannel::KeyCtr(std::span<const uint8_t> receiveKey, std::span<const uint8_t> sendKey) {
  if (!ctrReceive_.Start(receiveKey) || !ctrSend_.Start(sendKey)) return false;
  mode_ = Mode::kCtr;
  return true;
}

bool SimChannel::ReadMessage(std::vector<uint8_t>& message, uint64_t& counter) {
  message.clear();
  counter = receiveCounter_;
  if (mode_ == Mode::kGcm) {
    uint8_t first[8];
    // The shortest record is 18 bytes, a two-byte head and a 16-byte tag, so reading eight never
    // reaches into the next record. Eight also covers the longest head of five.
    if (!ReadExact(first, sizeof first)) return false;
    uint8_t head[8];
    std::memcpy(head, first, sizeof head);
    // Only a copy is decrypted, because the tag check below needs the original encrypted bytes.
    // The counter stays put until the whole record is opened under the same value.
    if (!Gcm(GcmOp::kKeyStream, gcmReceiveKey_, receiveCounter_, head, sizeof head, nullptr)) return false;
    const uint32_t extra = ExtraLengthBytes(head[1]);
    const uint32_t value = ValueLength(head, extra);
    // The cap is applied before the buffer is sized, because this length has not been
    // authenticated yet.
    if (value > kSimMaxValue) return false;
    // A 200-byte value with one extra length byte makes 2 + 1 + 200 + 16 = 219 bytes, eight of
    // which are already read.
    const size_t total = 2 + extra + value + kSimTagSize;
    message.resize(total);
    std::memcpy(message.data(), first, sizeof first);
    if (!ReadExact(message.data() + sizeof first, total - sizeof first)) return false;
    const size_t plain = total - kSimTagSize;
    if (!Gcm(GcmOp::kOpen, gcmReceiveKey_, receiveCounter_++, message.data(), plain, message.data() + plain)) {
      return false;
    }
    message.resize(plain);
    return true;
  }
  // Does nothing in plain mode. In CTR mode each byte must pass through once, in arrival order, or
  // the stream loses step with the client.
  auto decrypt = [this](uint8_t* p, size_t n) { return mode_ != Mode::kCtr || ctrReceive_.Crypt(p, n); };
  uint8_t head[5];
  if (!ReadExact(head, 2) || !decrypt(head, 2)) return false;
  const uint32_t extra = ExtraLengthBytes(head[1]);
  if (extra != 0 && (!ReadExact(head + 2, extra) || !decrypt(head + 2, extra))) return false;
  const uint32_t value = ValueLength(head, extra);
  if (value > kSimMaxValue) return false;
  message.resize(2 + extra + value);
  std::memcpy(message.data(), head, 2 + extra);
  uint8_t* rest = message.data() + 2 + extra;
  return value == 0 || (ReadExact(rest, value) && decrypt(rest, value));
}

bool SimChannel::Seal(std::span<const uint8_t> message, std::vector<uint8_t>& record) {
  record.assign(message.begin(), message.end());
  switch (mode_) {
    case Mode::kPlain:
      return true;
    case Mode::kCtr:
      return ctrSend_.Crypt(record.data(), record.size());
    case Mode::kGcm:
      // The tag needs 16 bytes after the message, so a 10-byte message makes a 26-byte record.
      record.resize(message.size() + kSimTagSize);
      return Gcm(GcmOp::kSeal, gcmSendKey_, sendCounter_++, record.data(), message.size(),
                 record.data() + message.size());
  }
  return false;
}

bool SimChannel::OversizeHead(uint8_t tag, std::vector<uint8_t>& head) {
  // The announced value is one byte above kSimMaxValue.
  head = {tag, 0x83, 0x10, 0x00, 0x01};
  switch (mode_) {
    case Mode::kPlain:
      return true;
    case Mode::kCtr:
      return ctrSend_.Crypt(head.data(), head.size());
    case Mode::kGcm:
      // A GCM reader takes eight bytes before it decodes the length, so three zero bytes fill the
      // head up. No tag follows, yet the send counter still advances.
      head.resize(8);
      return Gcm(GcmOp::kKeyStream, gcmSendKey_, sendCounter_++, head.data(), head.size(), nullptr);
  }
  return false;
}

}  // namespace Norvane::testing
