/*
 * Decides which addresses may leave for the desktop's opener and starts it for them. Web addresses
 * and mail drafts have separate tests and separate entry points, which share the start and its
 * error mapping. A refused address starts nothing, and only its scheme reaches the log.
 */
#include "platform/web_link.h"

#include <syslog.h>

#include <cerrno>

#include "platform/program_start.h"
#include "platform/win32_errors.h"

namespace Norvane {
namespace {

constexpr char kOpener[] = "xdg-open";

// The prefix must be given in lower case, since only the text's letters are folded.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The scheme only: the rest of a refused address may carry anything.
std::string SchemeForLog(std::string_view address) {
  size_t colon = address.find(':');
  std::string_view scheme = colon == std::string_view::npos ? std::string_view("(none)")
                                                            : address.substr(0, colon);
  std::string out;
  // At most 16 characters are logged, and anything outside visible ASCII becomes '?', so an
  // address cannot break up the log line.
  for (char c : scheme.substr(0, 16)) out += (c > 0x20 && c < 0x7F) ? c : '?';
  return out;
}

bool HasNoBlankOrControl(std::string_view address) {
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

uint32_t StartOpener(std::string_view address) {
  std::vector<std::string> argv{kOpener, std::string(address)};
  int rc = StartDetachedProgram(argv);
  if (rc == 0) return ERROR_SUCCESS;
  syslog(LOG_WARNING, "norvane: could not start %s (errno %d)", kOpener, rc);
  return rc == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE;
}

}  // namespace

bool IsWebAddress(std::string_view address) {
  if (!HasNoBlankOrControl(address)) return false;
  std::string_view rest;
  if (StartsWithNoCase(address, "https://")) rest = address.substr(8);
  else if (StartsWithNoCase(address, "http://")) rest = address.substr(7);
  else return false;
  // "user@host:8080/x#y" is cut to "user@host:8080", then to "host:8080" after the last '@', and
  // finally to "host".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    // For "[]" the bracket closes at index 1, which means an empty host; "[::1]" closes at 4 and
    // passes.
    size_t close = host.find(']');
    return close != std::string_view::npos && close > 1;
  }
  // A port without a host, as in ":80", leaves an empty text and is refused.
  return !host.substr(0, host.find(':')).empty();
}

uint32_t OpenWebAddress(std::string_view address) {
  if (!IsWebAddress(address)) {
    syslog(LOG_WARNING, "norvane: refused to open a link with scheme %s",
           SchemeForLog(address).c_str());
    return ERROR_ACCESS_DENIED;
  }
  return StartOpener(address);
}

bool IsMailDraftAddress(std::string_view address) {
  return StartsWithNoCase(address, "mailto:") && HasNoBlankOrControl(address);
}

uint32_t OpenMailDraft(std::string_view address) {
  if (!IsMailDraftAddress(address)) {
    syslog(LOG_WARNING, "norvane: refused to open a mail draft with scheme %s",
           SchemeForLog(address).c_str());
    return ERROR_ACCESS_DENIED;
  }
  return StartOpener(address);
}

}  // namespace Norvane
