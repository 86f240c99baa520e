// The steps of a proxy look-up, on the WinHTTP-shaped surface of the
// platform layer. LookupProxyForServer (proxy_info.h) is the entry point;
// the pieces are here so that they can be run against a stand-in surface.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/net/proxy_info.h"
#include "platform/winhttp_proxy.h"

namespace Norvane {

// How long an asynchronous look-up may take before it counts as timed out
// (ERROR_WINHTTP_TIMEOUT, so the next source of settings is tried).
inline constexpr std::chrono::milliseconds kProxyResolveWait{30000};

ProxyInfo LookupProxyForServer(std::string_view host, int port, const winhttp::Api& api,
                               std::chrono::milliseconds resolveWait = kProxyResolveWait);

// Codes after which a look-up moves on to the next source of settings.
bool IsRecoverableProxyError(uint32_t code);

// Index of the first ';', blank or tab in the first `length` characters of
// text; -1 when there is none or the text is empty.
int FindProxyListSeparator(std::string_view text, size_t length);

// Reduces a proxy list to its first proxy ("[scheme=]host:port"). False
// when that entry has no ':' (a proxy without an explicit port is not
// used). The port is read as atoi reads it.
bool ParseProxyList(std::string_view list, std::string& host, int32_t& port);

// The state of one look-up.
class ProxyLookup {
 public:
  ProxyLookup(const winhttp::Api& api, std::chrono::milliseconds resolveWait);
  ProxyLookup(const ProxyLookup&) = delete;
  ProxyLookup& operator=(const ProxyLookup&) = delete;
  ~ProxyLookup();

  bool HasExtendedApi() const { return extendedApi_; }

  // Walks the sources of settings for the URL; 4317 when called twice.
  [[nodiscard]] uint32_t ResolveProxyForUrl(winhttp::HINTERNET session, std::string_view url);
  // Automatic detection (no script URL) or a configuration script.
  [[nodiscard]] uint32_t QueryAutoProxy(winhttp::HINTERNET session, std::string_view url, const std::string* scriptUrl,
                          winhttp::ProxyInfoRecord& out);
  [[nodiscard]] uint32_t QueryAutoProxyAsync(winhttp::HINTERNET session, std::string_view url,
                               const winhttp::AutoProxyOptions& options);
  // Puts the resolved proxy on a request; 0 or the failing code.
  [[nodiscard]] uint32_t ApplyTo(winhttp::HINTERNET request);

  static void ProxyResolverCallback(winhttp::HINTERNET handle, uintptr_t context, uint32_t status,
                                    const void* statusInformation, uint32_t statusInformationLength);

 private:
  const winhttp::Api& api_;
  std::chrono::milliseconds resolveWait_;

  bool resolved_ = false;
  bool firstReturned_ = false;
  bool lastReturned_ = false;
  bool extendedApi_ = false;
  bool fromAutoProxy_ = false;
  winhttp::ProxyInfoRecord proxyInfo_;
  winhttp::ProxyResult proxyResult_;
  bool haveProxyResult_ = false;
  std::string currentProxy_;
  uint32_t cursor_ = 0;

  // Completion of the asynchronous look-up, written by the callback.
  std::mutex mutex_;
  std::condition_variable completed_;
  bool signalled_ = false;
  bool abandoned_ = false;
  uint32_t asyncResult_ = 0;
};

}  // namespace Norvane
