#include "core/net/proxy_lookup.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "platform/win32_errors.h"

namespace Norvane {

using namespace winhttp;

namespace {

constexpr std::string_view kAgent = "VivuvUravaz";
// The proxy user name and password are read into buffers of 256 wide
// characters, the terminator included.
constexpr size_t kCredentialChars = 256;

class HandleGuard {
 public:
  HandleGuard(const Api& api, HINTERNET h) : api_(api), h_(h) {}
  ~HandleGuard() {
    if (h_ != nullptr) api_.WinHttpCloseHandle(h_);
  }
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  const Api& api_;
  HINTERNET h_;
};

// atoi: leading white space, an optional sign, then digits; clamped where
// atoi would overflow.
int32_t AtoiValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > int64_t{INT_MAX} + 1) value = int64_t{INT_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int32_t>(value);
}

// Length in UTF-16 units of UTF-8 text.
size_t Utf16Length(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;
    n += (c >= 0xF0) ? 2 : 1;
  }
  return n;
}

void QueryCredential(const Api& api, HINTERNET request, uint32_t option, SecretBuffer& out) {
  SecretBuffer value;
  if (api.WinHttpQueryCredentialOption(request, option, value) != ERROR_SUCCESS) return;
  if (Utf16Length(value.view()) >= kCredentialChars) return;  // does not fit the buffer
  out = std::move(value);
}

// "Basic " + Base64(user ":" password).
SecretBuffer BasicAuthorization(const SecretBuffer& user, const SecretBuffer& password) {
  SecretBuffer plain(user.size() + 1 + password.size());
  if (!user.empty()) std::memcpy(plain.data(), user.data(), user.size());
  plain[user.size()] = ':';
  if (!password.empty()) std::memcpy(plain.data() + user.size() + 1, password.data(), password.size());
  constexpr std::string_view kBasic = "Basic ";
  SecretBuffer out(kBasic.size() + 4 * ((plain.size() + 2) / 3) + 1);
  std::memcpy(out.data(), kBasic.data(), kBasic.size());
  int n = EVP_EncodeBlock(out.data() + kBasic.size(), plain.data(), static_cast<int>(plain.size()));
  out.Resize(kBasic.size() + static_cast<size_t>(n));
  return out;
}

}  // namespace

bool IsRecoverableProxyError(uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS:
    case ERROR_INVALID_PARAMETER:
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_LOGIN_FAILURE:
    case ERROR_WINHTTP_OPERATION_CANCELLED:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      return true;
    default:
      return false;
  }
}

int FindProxyListSeparator(std::string_view text, size_t length) {
  length = std::min(length, text.size());
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == ';' || text[i] == ' ' || text[i] == '\t') return static_cast<int>(i);
  }
  return -1;
}

bool ParseProxyList(std::string_view list, std::string& host, int32_t& port) {
  std::string_view entry = list;
  if (int sep = FindProxyListSeparator(list, list.size()); sep >= 0) entry = list.substr(0, sep);
  if (size_t eq = entry.find('='); eq != std::string_view::npos) entry = entry.substr(eq + 1);
  size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(entry.substr(0, colon));
  port = AtoiValue(entry.substr(colon + 1));
  return true;
}

ProxyLookup::ProxyLookup(const Api& api, std::chrono::milliseconds resolveWait)
    : api_(api), resolveWait_(resolveWait) {
  extendedApi_ = api.WinHttpGetProxyForUrlEx && api.WinHttpFreeProxyResult && api.WinHttpCreateProxyResolver &&
                 api.WinHttpGetProxyResult;
}

ProxyLookup::~ProxyLookup() {
  if (extendedApi_ && haveProxyResult_) api_.WinHttpFreeProxyResult(proxyResult_);
}

uint32_t ProxyLookup::ResolveProxyForUrl(HINTERNET session, std::string_view url) {
  if (resolved_) return ERROR_INVALID_OPERATION;

  CurrentUserIEProxyConfig config;
  uint32_t r = api_.WinHttpGetIEProxyConfigForCurrentUser(config);
  if (r == ERROR_FILE_NOT_FOUND) {
    config = {};
    config.autoDetect = true;
  } else if (r != ERROR_SUCCESS) {
    return r;
  }

  ProxyInfoRecord found;
  bool fromAuto = false;
  if (config.autoDetect) {
    r = QueryAutoProxy(session, url, nullptr, found);
    if (r == ERROR_SUCCESS) {
      fromAuto = true;
    } else if (!IsRecoverableProxyError(r)) {
      return r;
    }
  }
  if (!fromAuto && !config.autoConfigUrl.empty()) {
    r = QueryAutoProxy(session, url, &config.autoConfigUrl, found);
    if (r == ERROR_SUCCESS) {
      fromAuto = true;
    } else if (!IsRecoverableProxyError(r)) {
      return r;
    }
  }
  if (!fromAuto) {
    found.proxy = std::move(config.proxy);
    found.proxyBypass = std::move(config.proxyBypass);
    found.credentials = std::move(config.credentials);
  }

  fromAutoProxy_ = fromAuto;
  proxyInfo_.accessType = found.proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
  proxyInfo_.proxy = std::move(found.proxy);
  proxyInfo_.proxyBypass = std::move(found.proxyBypass);
  proxyInfo_.credentials = std::move(found.credentials);
  resolved_ = true;
  return ERROR_SUCCESS;
}

uint32_t ProxyLookup::QueryAutoProxy(HINTERNET session, std::string_view url, const std::string* scriptUrl,
                                     ProxyInfoRecord& out) {
  AutoProxyOptions options;
  if (scriptUrl != nullptr) {
    options.flags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.autoConfigUrl = *scriptUrl;
  } else {
    options.flags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.autoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  }
  options.autoLogonIfChallenged = false;

  if (extendedApi_) {
    uint32_t r = QueryAutoProxyAsync(session, url, options);
    if (r == ERROR_WINHTTP_LOGIN_FAILURE) {
      options.autoLogonIfChallenged = true;
      r = QueryAutoProxyAsync(session, url, options);
    }
    return r;
  }

  ProxyInfoRecord info;
  uint32_t r = api_.WinHttpGetProxyForUrl(session, url, options, info);
  if (r == ERROR_WINHTTP_LOGIN_FAILURE) {
    options.autoLogonIfChallenged = true;
    info = {};
    r = api_.WinHttpGetProxyForUrl(session, url, options, info);
  }
  if (r == ERROR_SUCCESS) out = std::move(info);
  return r;
}

uint32_t ProxyLookup::QueryAutoProxyAsync(HINTERNET session, std::string_view url, const AutoProxyOptions& options) {
  HINTERNET resolver = nullptr;
  uint32_t r = api_.WinHttpCreateProxyResolver(session, &resolver);
  if (r != ERROR_SUCCESS) return r;
  r = api_.WinHttpSetStatusCallback(
      resolver, &ProxyLookup::ProxyResolverCallback,
      WINHTTP_CALLBACK_FLAG_GETPROXYFORURL_COMPLETE | WINHTTP_CALLBACK_FLAG_REQUEST_ERROR);
  if (r != ERROR_SUCCESS) {
    api_.WinHttpCloseHandle(resolver);
    return r;
  }
  {
    std::lock_guard lock(mutex_);
    signalled_ = false;
    abandoned_ = false;
    asyncResult_ = ERROR_SUCCESS;
  }
  r = api_.WinHttpGetProxyForUrlEx(resolver, url, options, reinterpret_cast<uintptr_t>(this));
  if (r != ERROR_IO_PENDING) {
    api_.WinHttpCloseHandle(resolver);
    return r;
  }
  std::unique_lock lock(mutex_);
  if (completed_.wait_for(lock, resolveWait_, [this] { return signalled_; })) return asyncResult_;
  // Give up: the callback, should it still come, leaves the handle to us,
  // and once it is closed no callback runs any more.
  abandoned_ = true;
  lock.unlock();
  api_.WinHttpCloseHandle(resolver);
  return ERROR_WINHTTP_TIMEOUT;
}

void ProxyLookup::ProxyResolverCallback(HINTERNET handle, uintptr_t context, uint32_t status,
                                        const void* statusInformation, uint32_t statusInformationLength) {
  if (context == 0) return;
  if (status != WINHTTP_CALLBACK_STATUS_GETPROXYFORURL_COMPLETE && status != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
    return;
  }
  auto* self = reinterpret_cast<ProxyLookup*>(context);
  std::lock_guard lock(self->mutex_);
  if (self->abandoned_ || self->signalled_) return;
  uint32_t result;
  if (status == WINHTTP_CALLBACK_STATUS_GETPROXYFORURL_COMPLETE) {
    result = self->api_.WinHttpGetProxyResult(handle, self->proxyResult_);
    if (result == ERROR_SUCCESS) self->haveProxyResult_ = true;
  } else {
    if (statusInformation == nullptr || statusInformationLength < sizeof(AsyncResult)) return;
    AsyncResult info;
    std::memcpy(&info, statusInformation, sizeof info);
    if (info.api != API_GET_PROXY_FOR_URL) return;
    result = info.error;
  }
  self->asyncResult_ = result;
  self->api_.WinHttpCloseHandle(handle);
  self->signalled_ = true;
  self->completed_.notify_all();
}

uint32_t ProxyLookup::ApplyTo(HINTERNET request) {
  firstReturned_ = false;
  lastReturned_ = false;
  currentProxy_.clear();
  cursor_ = 0;
  if (extendedApi_ && fromAutoProxy_) {
    if (proxyResult_.entries.empty()) return ERROR_NO_MORE_ITEMS;
    uint32_t r = api_.WinHttpSetProxyResultEntryOption(request, proxyResult_.entries[0]);
    if (r != ERROR_SUCCESS) return r;
    cursor_ = 1;
    return ERROR_SUCCESS;
  }
  firstReturned_ = true;
  uint32_t r = api_.WinHttpSetProxyOption(request, proxyInfo_);
  if (r == ERROR_SUCCESS && !extendedApi_) currentProxy_ = proxyInfo_.proxy;
  return r;
}

ProxyInfo LookupProxyForServer(std::string_view host, int port, const Api& api, std::chrono::milliseconds resolveWait) {
  if (port < 0 || port > 65535) return {};
  const std::string url = "https://" + std::string(host) + ":" + std::to_string(port);

  HandleGuard syncSession(api, api.WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, 0));
  HandleGuard asyncSession(api, api.WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_FLAG_ASYNC));
  if (!syncSession || !asyncSession) return {};

  ProxyLookup lookup(api, resolveWait);
  if (lookup.ResolveProxyForUrl(asyncSession.get(), url) != ERROR_SUCCESS) return {};

  // A request that is never sent; it only carries the proxy options.
  HandleGuard connection(api, api.WinHttpConnect(syncSession.get(), host, static_cast<uint16_t>(port)));
  if (!connection) return {};
  HandleGuard request(api, api.WinHttpOpenRequest(connection.get(), "GET", "/", WINHTTP_FLAG_SECURE));
  if (!request) return {};
  if (lookup.ApplyTo(request.get()) != ERROR_SUCCESS) return {};

  ProxyInfoRecord readBack;
  if (api.WinHttpQueryProxyOption(request.get(), readBack) != ERROR_SUCCESS ||
      readBack.accessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    return {};
  }
  ProxyInfo out;
  if (!ParseProxyList(readBack.proxy, out.host, out.port)) return {};

  SecretBuffer user;
  SecretBuffer password;
  QueryCredential(api, request.get(), WINHTTP_OPTION_PROXY_USERNAME, user);
  QueryCredential(api, request.get(), WINHTTP_OPTION_PROXY_PASSWORD, password);
  if (!user.empty() || !password.empty()) out.authorization = BasicAuthorization(user, password);
  return out;
}

ProxyInfo LookupProxyForServer(std::string_view host, int port) {
  return LookupProxyForServer(host, port, winhttp::SystemApi());
}

}  // namespace Norvane
