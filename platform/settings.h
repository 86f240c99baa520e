// Settings of the implementation: the built-in values (keys, signatures,
// PINs of server tokens...) that are never compiled in. They come from one
// root-owned file, NORVANE_SETTINGS or /etc/norvane/settings.conf, with
// lines "name = value" ('#' starts a comment). A value is read as hex bytes
// or as text, as its user expects. Values are never printed or logged;
// error texts name only the setting and the file.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/secret_buffer.h"

namespace Norvane::settings {

// Results: ERROR_SUCCESS; ERROR_FILE_NOT_FOUND (no settings file);
// ERROR_ACCESS_DENIED (file writable by others or not owned by root or by
// the running user); ERROR_NOT_FOUND (setting missing); ERROR_INVALID_DATA
// (malformed file or value, wrong length).
// `error`, when given, receives a message that names the setting.

[[nodiscard]] uint32_t ReadBytes(std::string_view name, SecretBuffer& out, std::string* error = nullptr);
// As ReadBytes, and the value must be exactly `size` bytes long.
[[nodiscard]] uint32_t ReadBytes(std::string_view name, size_t size, SecretBuffer& out,
                   std::string* error = nullptr);
[[nodiscard]] uint32_t ReadText(std::string_view name, SecretBuffer& out, std::string* error = nullptr);
// For values that are not secret (host names, identifiers).
uint32_t ReadPublicText(std::string_view name, std::string& out, std::string* error = nullptr);

// The file the values come from.
std::string SettingsPath();

// Forgets the loaded file so the next read loads it again (tests).
void Reload();

}  // namespace Norvane::settings
