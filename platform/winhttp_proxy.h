// Proxy discovery in the shape of WinHTTP, as far as the server client's
// proxy look-up calls it, on libproxy.
//
// libproxy consults the proxy environment variables, the desktop's
// settings, automatic detection and configuration scripts in one query and
// answers with URLs ("http://[user:password@]host:port", "direct://"). The
// surface presents that query as automatic detection:
//  - WinHttpGetIEProxyConfigForCurrentUser reports automatic detection on,
//    no script, and as static proxy the one the environment names for
//    https URLs (https_proxy, HTTPS_PROXY, http_proxy, HTTP_PROXY).
//  - The automatic look-up runs libproxy. An answer that is just that
//    static proxy fails with ERROR_WINHTTP_AUTODETECTION_FAILED, so the
//    caller falls back to the static settings; any other answer is the
//    automatic result ("direct://" as a direct entry).
// Credentials in a proxy URL travel with the proxy record to the request,
// where WINHTTP_OPTION_PROXY_USERNAME / _PASSWORD read them back.
//
// All functions are reached through an Api table so that callers can be
// run against a stand-in; SystemApi() is the libproxy one. Results are
// Win32 codes (0 success) instead of BOOL plus GetLastError.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_buffer.h"

namespace Norvane::winhttp {

struct Handle;
using HINTERNET = Handle*;

inline constexpr uint32_t WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr uint32_t WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr uint32_t WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

inline constexpr uint32_t WINHTTP_FLAG_ASYNC = 0x10000000;
inline constexpr uint32_t WINHTTP_FLAG_SECURE = 0x00800000;

inline constexpr uint32_t WINHTTP_AUTOPROXY_AUTO_DETECT = 0x1;
inline constexpr uint32_t WINHTTP_AUTOPROXY_CONFIG_URL = 0x2;
inline constexpr uint32_t WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x1;
inline constexpr uint32_t WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x2;

inline constexpr uint32_t WINHTTP_OPTION_PROXY_USERNAME = 0x1002;
inline constexpr uint32_t WINHTTP_OPTION_PROXY_PASSWORD = 0x1003;

inline constexpr uint32_t WINHTTP_CALLBACK_FLAG_REQUEST_ERROR = 0x00200000;
inline constexpr uint32_t WINHTTP_CALLBACK_FLAG_GETPROXYFORURL_COMPLETE = 0x01000000;
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_REQUEST_ERROR = 0x00200000;
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_GETPROXYFORURL_COMPLETE = 0x01000000;
inline constexpr uint32_t API_GET_PROXY_FOR_URL = 6;

inline constexpr uint32_t INTERNET_SCHEME_HTTP = 1;

inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_INVALID_OPERATION = 4317;
inline constexpr uint32_t ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_OPTION = 12009;
inline constexpr uint32_t ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr uint32_t ERROR_WINHTTP_LOGIN_FAILURE = 12015;
inline constexpr uint32_t ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr uint32_t ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr uint32_t ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
inline constexpr uint32_t ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
inline constexpr uint32_t ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR = 12178;
inline constexpr uint32_t ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;
// Request failures of the HTTP client (core/net/http_client.h).
inline constexpr uint32_t ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr uint32_t ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr uint32_t ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr uint32_t ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12183;

// User name and password of a proxy, when its configuration carries them.
struct ProxyCredentials {
  SecretBuffer userName;
  SecretBuffer password;
  ProxyCredentials Clone() const { return {userName.Clone(), password.Clone()}; }
};

// WINHTTP_CURRENT_USER_IE_PROXY_CONFIG
struct CurrentUserIEProxyConfig {
  bool autoDetect = false;
  std::string autoConfigUrl;  // empty: no configuration script
  std::string proxy;          // proxy list text, empty: none
  std::string proxyBypass;
  ProxyCredentials credentials;  // of the static proxy
};

// WINHTTP_AUTOPROXY_OPTIONS
struct AutoProxyOptions {
  uint32_t flags = 0;
  uint32_t autoDetectFlags = 0;
  std::string autoConfigUrl;
  bool autoLogonIfChallenged = false;
};

// WINHTTP_PROXY_INFO
struct ProxyInfoRecord {
  uint32_t accessType = 0;
  std::string proxy;  // proxy list text
  std::string proxyBypass;
  ProxyCredentials credentials;
};

// WINHTTP_PROXY_RESULT_ENTRY
struct ProxyResultEntry {
  bool proxy = false;  // false: connect directly
  bool bypass = false;
  uint32_t scheme = 0;
  std::string proxyName;
  uint16_t port = 0;
  ProxyCredentials credentials;
};

// WINHTTP_PROXY_RESULT
struct ProxyResult {
  std::vector<ProxyResultEntry> entries;
};

// WINHTTP_ASYNC_RESULT, the status information of a request error.
struct AsyncResult {
  uint32_t api = 0;
  uint32_t error = 0;
};

using StatusCallback = void (*)(HINTERNET handle, uintptr_t context, uint32_t status,
                                const void* statusInformation, uint32_t statusInformationLength);

struct Api {
  std::function<HINTERNET(std::string_view agent, uint32_t accessType, uint32_t flags)> WinHttpOpen;
  std::function<uint32_t(CurrentUserIEProxyConfig& config)> WinHttpGetIEProxyConfigForCurrentUser;
  std::function<uint32_t(HINTERNET session, std::string_view url, const AutoProxyOptions& options,
                         ProxyInfoRecord& info)>
      WinHttpGetProxyForUrl;
  std::function<HINTERNET(HINTERNET session, std::string_view server, uint16_t port)> WinHttpConnect;
  std::function<HINTERNET(HINTERNET connection, std::string_view verb, std::string_view object,
                          uint32_t flags)>
      WinHttpOpenRequest;
  // WinHttpSetOption with WINHTTP_OPTION_PROXY and WINHTTP_OPTION_PROXY_RESULT_ENTRY.
  std::function<uint32_t(HINTERNET request, const ProxyInfoRecord& info)> WinHttpSetProxyOption;
  std::function<uint32_t(HINTERNET request, const ProxyResultEntry& entry)> WinHttpSetProxyResultEntryOption;
  // WinHttpQueryOption with WINHTTP_OPTION_PROXY, and with the proxy user
  // name or password option.
  std::function<uint32_t(HINTERNET request, ProxyInfoRecord& info)> WinHttpQueryProxyOption;
  std::function<uint32_t(HINTERNET request, uint32_t option, SecretBuffer& value)> WinHttpQueryCredentialOption;
  std::function<uint32_t(HINTERNET handle, StatusCallback callback, uint32_t notificationFlags)>
      WinHttpSetStatusCallback;
  // After it returns no status callback runs for the handle any more.
  std::function<bool(HINTERNET handle)> WinHttpCloseHandle;

  // The extended look-up; empty where the system lacks it.
  std::function<uint32_t(HINTERNET session, HINTERNET* resolver)> WinHttpCreateProxyResolver;
  // Returns ERROR_IO_PENDING and completes through the status callback.
  std::function<uint32_t(HINTERNET resolver, std::string_view url, const AutoProxyOptions& options,
                         uintptr_t context)>
      WinHttpGetProxyForUrlEx;
  std::function<uint32_t(HINTERNET resolver, ProxyResult& result)> WinHttpGetProxyResult;
  std::function<void(ProxyResult& result)> WinHttpFreeProxyResult;
};

// The table on libproxy.
const Api& SystemApi();

}  // namespace Norvane::winhttp
