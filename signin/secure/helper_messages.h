// What the unprivileged front-end of norvane-signin and its root helper
// say to each other over the pipe between them. The request carries the
// secrets, so it is read into locked memory only and never logged; the
// helper treats it as outside input.
//
// Request: "NVS1", the action byte (4 secure, 5 release), the token id
// (5 bytes), the group entry (2 bytes, little-endian), then PIN, old
// password, new password and confirmation, each as a 2-byte little-endian
// length and that many bytes (at most kMaxSecretField).
//
// Reply: one line "<finished> <icon> <field> <text>\n" (the text without
// line breaks).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/token/codec/token_id.h"
#include "platform/secret_buffer.h"

namespace Norvane::signin {

enum class SigninAction : uint8_t { Secure = 4, Release = 5 };

inline constexpr size_t kMaxSecretField = 512;
inline constexpr size_t kMaxRequestSize = 4 + 1 + 5 + 2 + 4 * (2 + kMaxSecretField);
inline constexpr size_t kMaxReplySize = 1024;

// Texts more than one side gives.
inline constexpr char kChangeFailedText[] =
    "There was an error that prevented changing the password for this Windows account.";
inline constexpr char kMismatchText[] = "The new Windows passwords you entered do not match. Please try again.";

struct HelperRequest {
  SigninAction action = SigninAction::Secure;
  TokenId tokenId{};
  uint16_t groupEntry = 0;
  SecretBuffer pin;
  SecretBuffer oldPassword;
  SecretBuffer newPassword;
  SecretBuffer confirmation;
};

SecretBuffer EncodeHelperRequest(const HelperRequest& request);
// False for anything but one whole, well-formed request.
[[nodiscard]] bool DecodeHelperRequest(std::span<const uint8_t> bytes, HelperRequest& out);

enum class ReplyIcon : uint8_t { None = 0, Error = 1, Warning = 2, Success = 3 };

// The fields a reply empties and asks again: 4 the old password, 5 the
// PIN, 7 the new password and its confirmation; 0 none.
inline constexpr uint8_t kFieldOldPassword = 4;
inline constexpr uint8_t kFieldPin = 5;
inline constexpr uint8_t kFieldNewPassword = 7;

struct HelperReply {
  bool finished = true;
  ReplyIcon icon = ReplyIcon::Error;
  uint8_t field = 0;
  std::string text;

  bool operator==(const HelperReply&) const = default;
};

std::string EncodeHelperReply(const HelperReply& reply);
std::optional<HelperReply> DecodeHelperReply(std::string_view line);

}  // namespace Norvane::signin
