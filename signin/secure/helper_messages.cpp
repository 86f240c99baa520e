/*
 * Turns requests and replies into the bytes that cross the pipe, and back. A request is a fixed
 * 12-byte head followed by four length-prefixed secrets, which PutField writes and TakeField reads
 * in the same order, with one offset carried from call to call. A reply is a single line of text.
 * Both decoders refuse input that is short, overlong or out of range. A request object may be
 * partly filled when its decoding returns false, so its contents count only after true.
 */
#include "signin/secure/helper_messages.h"

#include <algorithm>
#include <cstring>

namespace Norvane::signin {
namespace {

constexpr char kMagic[] = "NVS1";

void PutField(SecretBuffer& out, size_t& at, const SecretBuffer& field) {
  const size_t size = std::min(field.size(), kMaxSecretField);
  // Low byte first: a size of 512 goes out as 0x00, 0x02. A longer field is cut to
  // kMaxSecretField, which keeps all four within a buffer of kMaxRequestSize.
  out[at++] = static_cast<uint8_t>(size);
  out[at++] = static_cast<uint8_t>(size >> 8);
  if (size > 0) std::memcpy(out.data() + at, field.data(), size);
  at += size;
}

bool TakeField(std::span<const uint8_t> bytes, size_t& at, SecretBuffer& field) {
  // Both length checks subtract from the size. That cannot wrap, because the offset moves only
  // over bytes already found to be there.
  if (bytes.size() - at < 2) return false;
  const size_t size = bytes[at] | (size_t{bytes[at + 1]} << 8);
  at += 2;
  if (size > kMaxSecretField || bytes.size() - at < size) return false;
  field.Assign(bytes.data() + at, size);
  at += size;
  return true;
}

}  // namespace

SecretBuffer EncodeHelperRequest(const HelperRequest& request) {
  SecretBuffer out(kMaxRequestSize);
  size_t at = 0;
  std::memcpy(out.data(), kMagic, 4);
  at = 4;
  out[at++] = static_cast<uint8_t>(request.action);
  std::memcpy(out.data() + at, request.tokenId.data(), request.tokenId.size());
  at += request.tokenId.size();
  out[at++] = static_cast<uint8_t>(request.groupEntry);
  out[at++] = static_cast<uint8_t>(request.groupEntry >> 8);
  for (const SecretBuffer* field : {&request.pin, &request.oldPassword, &request.newPassword, &request.confirmation})
    PutField(out, at, *field);
  // The buffer starts at 2068 bytes, 12 + 4 * 514. The unused tail has to go because the decoder
  // refuses trailing bytes.
  out.Resize(at);
  return out;
}

bool DecodeHelperRequest(std::span<const uint8_t> bytes, HelperRequest& out) {
  if (bytes.size() < 12 || std::memcmp(bytes.data(), kMagic, 4) != 0) return false;
  const uint8_t action = bytes[4];
  if (action != static_cast<uint8_t>(SigninAction::Secure) && action != static_cast<uint8_t>(SigninAction::Release))
    return false;
  out.action = static_cast<SigninAction>(action);
  std::copy_n(bytes.begin() + 5, out.tokenId.size(), out.tokenId.begin());
  out.groupEntry = static_cast<uint16_t>(bytes[10] | (bytes[11] << 8));
  size_t at = 12;
  for (SecretBuffer* field : {&out.pin, &out.oldPassword, &out.newPassword, &out.confirmation})
    if (!TakeField(bytes, at, *field)) return false;
  return at == bytes.size();
}

std::string EncodeHelperReply(const HelperReply& reply) {
  std::string text = reply.text;
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return std::string(reply.finished ? "1" : "0") + " " + std::to_string(static_cast<int>(reply.icon)) + " " +
         std::to_string(reply.field) + " " + text + "\n";
}

std::optional<HelperReply> DecodeHelperReply(std::string_view line) {
  if (line.size() > kMaxReplySize) return std::nullopt;
  // The closing newline is optional here. Empty input fails the length test below, so a helper
  // that wrote nothing yields no reply.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // "F I N " with one digit each, the field 0, 4, 5 or 7.
  if (line.size() < 6 || line[1] != ' ' || line[3] != ' ' || line[5] != ' ') return std::nullopt;
  HelperReply reply;
  if (line[0] != '0' && line[0] != '1') return std::nullopt;
  reply.finished = line[0] == '1';
  if (line[2] < '0' || line[2] > '3') return std::nullopt;
  reply.icon = static_cast<ReplyIcon>(line[2] - '0');
  if (line[4] != '0' && line[4] != '4' && line[4] != '5' && line[4] != '7') return std::nullopt;
  reply.field = static_cast<uint8_t>(line[4] - '0');
  reply.text = std::string(line.substr(6));
  if (reply.text.find('\n') != std::string::npos) return std::nullopt;
  return reply;
}

}  // namespace Norvane::signin
