/*
 * Provides the WinHTTP proxy calls on top of libproxy, as a table of functions returned by
 * SystemApi. Handles are heap objects of one polymorphic base, and each call checks the handle's
 * type before using it. Look-ups run on detached threads, because libproxy can block for long: the
 * synchronous call waits with a limit, the resolver reports through its callback. State that such
 * a thread touches is held by shared_ptr, so it outlives a caller who gives up or closes the
 * handle. Credentials travel apart from the proxy name and are cloned explicitly.
 */
#include "platform/winhttp_proxy.h"

#include <proxy.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/win32_errors.h"

namespace Norvane::winhttp {

// The virtual destructor lets CloseHandle delete any kind of handle through this base, and makes
// the dynamic_cast in As possible.
struct Handle {
  virtual ~Handle() = default;
};

namespace {

// A synchronous look-up waits this long for libproxy (a configuration
// script or automatic detection on a dead network can take minutes).
constexpr auto kSyncQueryLimit = std::chrono::seconds(30);

struct Session : Handle {
  uint32_t flags = 0;
};

// Holds no data: its type alone lets OpenRequest tell a connection from other handles.
struct Connection : Handle {};

// Starts without a proxy until one of the two set calls replaces the record.
struct Request : Handle {
  ProxyInfoRecord proxy{WINHTTP_ACCESS_TYPE_NO_PROXY, {}, {}, {}};
};

// Shared between a resolver handle and the thread that runs its query, so
// that closing the handle while the query runs is safe.
struct ResolverState {
  // Recursive because the callback runs with it held and may itself call GetProxyResult,
  // SetStatusCallback or CloseHandle on the same thread.
  std::recursive_mutex mutex;
  bool closed = false;
  StatusCallback callback = nullptr;
  uint32_t notifications = 0;
  // Until a query has finished, this initial value makes GetProxyResult refuse.
  uint32_t error = ERROR_INVALID_OPERATION;
  ProxyResult result;
};

struct Resolver : Handle {
  std::shared_ptr<ResolverState> state = std::make_shared<ResolverState>();
};

ProxyInfoRecord CloneRecord(const ProxyInfoRecord& r) {
  return {r.accessType, r.proxy, r.proxyBypass, r.credentials.Clone()};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// URL user information is percent-encoded.
SecretBuffer PercentDecode(std::string_view s) {
  // Decoding never lengthens the text, so the input size is enough. "p%40s" takes 5 bytes and ends
  // as the 3 bytes "p@s".
  SecretBuffer out(s.size());
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands and does not fail the parse.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out[n++] = static_cast<uint8_t>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out[n++] = static_cast<uint8_t>(s[i]);
    }
  }
  out.Resize(n);
  return out;
}

struct ProxyUrl {
  bool direct = false;
  std::string host;
  uint16_t port = 0;
  ProxyCredentials credentials;
};

// "direct://" or "http://[user[:password]@]host[:port][/]"; other schemes
// (SOCKS and the like) cannot carry an HTTP CONNECT tunnel.
std::optional<ProxyUrl> ParseProxyUrl(std::string_view url) {
  ProxyUrl out;
  if (url == "direct://") {
    out.direct = true;
    return out;
  }
  constexpr std::string_view kHttp = "http://";
  if (url.size() < kHttp.size()) return std::nullopt;
  for (size_t i = 0; i < kHttp.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kHttp[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(kHttp.size());
  rest = rest.substr(0, rest.find('/'));
  // The last '@' separates the host, so an unencoded '@' in the password stays in the user
  // information.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon ends the user name, so a password may contain further colons. Without a
    // colon the password stays unset.
    size_t colon = userInfo.find(':');
    out.credentials.userName = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) out.credentials.password = PercentDecode(userInfo.substr(colon + 1));
  }
  std::string_view portText;
  // Exactly one colon is taken as the port separator; "proxy:3128" gives "proxy" and 3128.
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(':') == colon) {
    portText = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  } else if (colon != std::string_view::npos) {
    return std::nullopt;  // bracketed IPv6 proxies are not used
  }
  if (rest.empty()) return std::nullopt;
  out.host = std::string(rest);
  // Stays in force when the port is missing or empty, as in "proxy:".
  out.port = 80;
  if (!portText.empty()) {
    uint32_t port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<uint32_t>(c - '0');
      // Checked after each digit, so a long digit string is refused before the 32-bit value can
      // overflow.
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    out.port = static_cast<uint16_t>(port);
  }
  return out;
}

// The static proxy that the environment names for https URLs, in the
// order libproxy's environment source reads the variables.
std::optional<ProxyUrl> EnvironmentProxy() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    auto parsed = ParseProxyUrl(value);
    // The first variable with a value decides. If it says direct or cannot be parsed, the later
    // ones are not tried.
    if (!parsed || parsed->direct) return std::nullopt;
    return parsed;
  }
  return std::nullopt;
}

// One libproxy query.
uint32_t QueryLibproxy(const std::string& url, ProxyResult& result) {
  result.entries.clear();
  pxProxyFactory* factory = px_proxy_factory_new();
  if (factory == nullptr) return ERROR_WINHTTP_AUTODETECTION_FAILED;
  char** proxies = px_proxy_factory_get_proxies(factory, url.c_str());
  if (proxies == nullptr) {
    px_proxy_factory_free(factory);
    return ERROR_WINHTTP_AUTODETECTION_FAILED;
  }
  for (char** p = proxies; *p != nullptr; ++p) {
    // Entries that cannot be parsed are skipped, so the query can succeed with an empty list.
    if (auto parsed = ParseProxyUrl(*p)) {
      ProxyResultEntry entry;
      entry.proxy = !parsed->direct;
      if (entry.proxy) {
        entry.scheme = INTERNET_SCHEME_HTTP;
        entry.proxyName = std::move(parsed->host);
        entry.port = parsed->port;
        entry.credentials = std::move(parsed->credentials);
      }
      result.entries.push_back(std::move(entry));
    }
    // Must come before libproxy frees the strings and after parsing, which has made its own copies
    // by then.
    SecureWipe(*p, std::strlen(*p));  // may hold a password
  }
  px_proxy_factory_free_proxies(proxies);
  px_proxy_factory_free(factory);

  // The static proxy of the environment is the caller's last source; an
  // answer that is just that one is not an automatic result.
  if (auto env = EnvironmentProxy(); env && !result.entries.empty() && result.entries[0].proxy &&
                                     result.entries[0].proxyName == env->host &&
                                     result.entries[0].port == env->port) {
    // Only the host and port of the first entry are compared; credentials and later entries play
    // no part.
    result.entries.clear();
    return ERROR_WINHTTP_AUTODETECTION_FAILED;
  }
  return ERROR_SUCCESS;
}

template <typename T>
T* As(HINTERNET h) {
  // Gives null for a null handle and for one of another kind, but the pointer must still refer to
  // a living object.
  return dynamic_cast<T*>(h);
}

HINTERNET Open(std::string_view, uint32_t, uint32_t flags) {
  auto* s = new Session;
  s->flags = flags;
  return s;
}

// Automatic detection is always reported as on. The environment's proxy, if there is one, comes as
// "host:port", with its credentials kept out of that text.
uint32_t GetIEProxyConfig(CurrentUserIEProxyConfig& config) {
  config = {};
  config.autoDetect = true;
  if (auto env = EnvironmentProxy()) {
    config.proxy = env->host + ":" + std::to_string(env->port);
    config.credentials = std::move(env->credentials);
  }
  return ERROR_SUCCESS;
}

uint32_t GetProxyForUrl(HINTERNET session, std::string_view url, const AutoProxyOptions&,
                        ProxyInfoRecord& info) {
  if (As<Session>(session) == nullptr) return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  // Owned jointly with the worker thread, which may still be running when this call has returned
  // after its time-out.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    uint32_t error = 0;
    ProxyResult result;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, u = std::string(url)] {
    ProxyResult result;
    // Runs without the lock, as the waiting side needs the mutex to notice its time-out.
    uint32_t error = QueryLibproxy(u, result);
    std::lock_guard lock(shared->mutex);
    shared->error = error;
    shared->result = std::move(result);
    shared->finished = true;
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  // The predicate also covers a query that finished before the wait began. After a time-out the
  // late result is simply dropped with the shared state.
  if (!shared->done.wait_for(lock, kSyncQueryLimit, [&] { return shared->finished; })) {
    return ERROR_WINHTTP_TIMEOUT;
  }
  if (shared->error != ERROR_SUCCESS) return shared->error;
  info = {WINHTTP_ACCESS_TYPE_NO_PROXY, {}, {}, {}};
  // Only the first entry counts. An empty list or a direct first entry leaves the record at no
  // proxy.
  if (!shared->result.entries.empty() && shared->result.entries[0].proxy) {
    ProxyResultEntry& e = shared->result.entries[0];
    info.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info.proxy = e.proxyName + ":" + std::to_string(e.port);
    info.credentials = std::move(e.credentials);
  }
  return ERROR_SUCCESS;
}

HINTERNET Connect(HINTERNET session, std::string_view, uint16_t) {
  if (As<Session>(session) == nullptr) return nullptr;
  return new Connection;
}

HINTERNET OpenRequest(HINTERNET connection, std::string_view, std::string_view, uint32_t) {
  if (As<Connection>(connection) == nullptr) return nullptr;
  return new Request;
}

uint32_t SetProxyOption(HINTERNET request, const ProxyInfoRecord& info) {
  auto* r = As<Request>(request);
  if (r == nullptr) return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  // A deep copy, so the caller keeps its record and the credentials in it.
  r->proxy = CloneRecord(info);
  return ERROR_SUCCESS;
}

uint32_t SetProxyResultEntryOption(HINTERNET request, const ProxyResultEntry& entry) {
  auto* r = As<Request>(request);
  if (r == nullptr) return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  // Reset first, so that a direct entry also clears the proxy and credentials of an earlier one.
  r->proxy = {WINHTTP_ACCESS_TYPE_NO_PROXY, {}, {}, {}};
  if (entry.proxy) {
    r->proxy.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    r->proxy.proxy = entry.proxyName + ":" + std::to_string(entry.port);
    r->proxy.credentials = entry.credentials.Clone();
  }
  return ERROR_SUCCESS;
}

uint32_t QueryProxyOption(HINTERNET request, ProxyInfoRecord& info) {
  auto* r = As<Request>(request);
  if (r == nullptr) return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  info = CloneRecord(r->proxy);
  return ERROR_SUCCESS;
}

// Hands out a clone, so the request keeps its credentials. With an unknown option, value is left
// as it was.
uint32_t QueryCredentialOption(HINTERNET request, uint32_t option, SecretBuffer& value) {
  auto* r = As<Request>(request);
  if (r == nullptr) return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  if (option == WINHTTP_OPTION_PROXY_USERNAME) {
    value = r->proxy.credentials.userName.Clone();
  } else if (option == WINHTTP_OPTION_PROXY_PASSWORD) {
    value = r->proxy.credentials.password.Clone();
  } else {
    return ERROR_WINHTTP_INVALID_OPTION;
  }
  return ERROR_SUCCESS;
}

// Waits while a callback runs on another thread. A query already under way uses the new settings,
// since it reads them only when it finishes.
uint32_t SetStatusCallback(HINTERNET handle, StatusCallback callback, uint32_t notifications) {
  auto* r = As<Resolver>(handle);
  if (r == nullptr) return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  std::lock_guard lock(r->state->mutex);
  r->state->callback = callback;
  r->state->notifications = notifications;
  return ERROR_SUCCESS;
}

bool CloseHandle(HINTERNET handle) {
  if (handle == nullptr) return false;
  if (auto* r = As<Resolver>(handle)) {
    // Waits for a callback in progress; none runs afterwards.
    std::lock_guard lock(r->state->mutex);
    r->state->closed = true;
  }
  // The lock has ended with the block above; this delete may drop the last reference to the state
  // and its mutex. A running query holds its own reference.
  delete handle;
  return true;
}

// Only a session opened with the asynchronous flag may have resolvers. The resolver keeps no link
// to the session.
uint32_t CreateProxyResolver(HINTERNET session, HINTERNET* resolver) {
  auto* s = As<Session>(session);
  if (s == nullptr || resolver == nullptr) return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  if ((s->flags & WINHTTP_FLAG_ASYNC) == 0) return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  *resolver = new Resolver;
  return ERROR_SUCCESS;
}

uint32_t GetProxyForUrlEx(HINTERNET resolver, std::string_view url, const AutoProxyOptions&,
                          uintptr_t context) {
  auto* r = As<Resolver>(resolver);
  if (r == nullptr) return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  // The thread works on the shared state and never follows the raw handle; it only passes it to
  // the callback, and not once the resolver is closed.
  std::thread([state = r->state, handle = resolver, u = std::string(url), context] {
    ProxyResult result;
    uint32_t error = QueryLibproxy(u, result);
    // Held through the callback, which is what makes CloseHandle on another thread wait for it.
    std::lock_guard lock(state->mutex);
    if (state->closed) return;
    // Stored before the callback is called, so that the callback can fetch the result at once.
    state->error = error;
    state->result = std::move(result);
    if (state->callback == nullptr) return;
    if (error == ERROR_SUCCESS) {
      if (state->notifications & WINHTTP_CALLBACK_FLAG_GETPROXYFORURL_COMPLETE) {
        state->callback(handle, context, WINHTTP_CALLBACK_STATUS_GETPROXYFORURL_COMPLETE, nullptr, 0);
      }
    } else if (state->notifications & WINHTTP_CALLBACK_FLAG_REQUEST_ERROR) {
      // Lives on this thread's stack, so the callback must copy what it wants to keep.
      AsyncResult info{API_GET_PROXY_FOR_URL, error};
      state->callback(handle, context, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &info, sizeof info);
    }
  }).detach();
  return ERROR_IO_PENDING;
}

// Moves the result out: a second call after the same query succeeds with an empty list. Whatever
// the query's error was, the caller sees ERROR_INVALID_OPERATION here; the real code goes to the
// callback.
uint32_t GetProxyResult(HINTERNET resolver, ProxyResult& result) {
  auto* r = As<Resolver>(resolver);
  if (r == nullptr) return ERROR_WINHTTP_INCORRECT_HANDLE_TYPE;
  std::lock_guard lock(r->state->mutex);
  if (r->state->error != ERROR_SUCCESS) return ERROR_INVALID_OPERATION;
  result = std::move(r->state->result);
  r->state->result = {};
  return ERROR_SUCCESS;
}

void FreeProxyResult(ProxyResult& result) { result.entries.clear(); }

}  // namespace

const Api& SystemApi() {
  // The functions are matched to the table's members by position, so the order here must follow
  // the declaration of Api.
  static const Api api{
      Open,
      GetIEProxyConfig,
      GetProxyForUrl,
      Connect,
      OpenRequest,
      SetProxyOption,
      SetProxyResultEntryOption,
      QueryProxyOption,
      QueryCredentialOption,
      SetStatusCallback,
      CloseHandle,
      CreateProxyResolver,
      GetProxyForUrlEx,
      GetProxyResult,
      FreeProxyResult,
  };
  return api;
}

}  // namespace Norvane::winhttp
