/*
 * Reads single values of the machine policy. Both public readers go through OpenPolicyKey, hold no
 * state between calls, and turn a failed open or read into an empty result. Texts then pass
 * through ExpandLineBreaks.
 */
#include "ui/policy/policy_values.h"

#include "core/token/codec/text.h"
#include "platform/registry.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

bool OpenPolicyKey(registry::RegKey& key) {
  return registry::RegKey::Open(registry::Hive::LocalMachine, kPolicyKey, registry::Access::Read, key) ==
         ERROR_SUCCESS;
}

std::u16string ExpandLineBreaks(std::u16string text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text, or stands before another character, is copied as it is. The
    // length check keeps text[i + 1] inside the text.
    if (text[i] == u'\\' && i + 1 < text.size() && text[i + 1] == u'n') {
      out += u"\n\r";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<uint32_t> FindPolicyNumber(std::u16string_view name) {
  registry::RegKey key;
  if (!OpenPolicyKey(key)) return std::nullopt;
  uint32_t value = 0;
  if (key.GetDword(name, value) != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// The default replaces only a failed read: a stored 0 is returned as 0.
uint32_t ReadPolicyNumber(std::u16string_view name, uint32_t defaultValue) {
  return FindPolicyNumber(name).value_or(defaultValue);
}

std::u16string ReadPolicyTextW(std::u16string_view name) {
  registry::RegKey key;
  if (!OpenPolicyKey(key)) return {};
  std::u16string text;
  if (key.GetString(name, text) != ERROR_SUCCESS) return {};
  return ExpandLineBreaks(std::move(text));
}

std::string ReadPolicyText(std::u16string_view name) { return WideToUtf8(ReadPolicyTextW(name)); }

}  // namespace Norvane
