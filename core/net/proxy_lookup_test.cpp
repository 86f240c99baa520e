#include "core/net/proxy_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "platform/win32_errors.h"
#include "testing/support/test_support.h"

namespace Norvane {
namespace {

using namespace winhttp;

SecretBuffer Secret(std::string_view s) { return SecretBuffer(s.data(), s.size()); }

// What one source of settings answers.
struct SourceAnswer {
  uint32_t error = ERROR_SUCCESS;
  std::string proxy{};  // proxy list text (WinHttpGetProxyForUrl) or "name:port" of the one entry
  bool direct = false;
  bool noEntries = false;
  std::string user{};
  std::string password{};
  bool loginFailureFirst = false;  // 12015 until asked with automatic log-on
};

// A WinHTTP stand-in driven by a script. It records which sources were
// asked and checks that every handle is closed.
class StubSurface {
 public:
  bool extended = true;
  bool neverComplete = false;
  uint32_t configError = ERROR_SUCCESS;
  CurrentUserIEProxyConfig config;
  SourceAnswer autoDetect;
  SourceAnswer script;
  std::vector<std::string> calls;

  ~StubSurface() {
    for (auto& t : threads_) t.join();
  }
  int openHandles() const { return openHandles_; }

  Api MakeApi() {
    Api api;
    api.WinHttpOpen = [this](std::string_view, uint32_t, uint32_t) { return NewHandle(); };
    api.WinHttpGetIEProxyConfigForCurrentUser = [this](CurrentUserIEProxyConfig& out) {
      calls.push_back("config");
      out = {config.autoDetect, config.autoConfigUrl, config.proxy, config.proxyBypass, config.credentials.Clone()};
      return configError;
    };
    api.WinHttpGetProxyForUrl = [this](HINTERNET, std::string_view, const AutoProxyOptions& o, ProxyInfoRecord& info) {
      const SourceAnswer& a = Answer(o);
      if (a.loginFailureFirst && !o.autoLogonIfChallenged) return ERROR_WINHTTP_LOGIN_FAILURE;
      if (a.error != ERROR_SUCCESS) return a.error;
      info.accessType = a.direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
      info.proxy = a.direct ? "" : a.proxy;
      info.credentials = {Secret(a.user), Secret(a.password)};
      return ERROR_SUCCESS;
    };
    api.WinHttpConnect = [this](HINTERNET, std::string_view, uint16_t) { return NewHandle(); };
    api.WinHttpOpenRequest = [this](HINTERNET, std::string_view, std::string_view, uint32_t) { return NewHandle(); };
    api.WinHttpSetProxyOption = [this](HINTERNET, const ProxyInfoRecord& info) {
      request_ = {info.accessType, info.proxy, info.proxyBypass, info.credentials.Clone()};
      return ERROR_SUCCESS;
    };
    api.WinHttpSetProxyResultEntryOption = [this](HINTERNET, const ProxyResultEntry& e) {
      request_ = {};
      request_.accessType = e.proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
      if (e.proxy) request_.proxy = e.proxyName + ":" + std::to_string(e.port);
      request_.credentials = e.credentials.Clone();
      return ERROR_SUCCESS;
    };
    api.WinHttpQueryProxyOption = [this](HINTERNET, ProxyInfoRecord& info) {
      info = {request_.accessType, request_.proxy, request_.proxyBypass, request_.credentials.Clone()};
      return ERROR_SUCCESS;
    };
    api.WinHttpQueryCredentialOption = [this](HINTERNET, uint32_t option, SecretBuffer& value) {
      value = (option == WINHTTP_OPTION_PROXY_USERNAME ? request_.credentials.userName : request_.credentials.password)
                  .Clone();
      return ERROR_SUCCESS;
    };
    api.WinHttpSetStatusCallback = [this](HINTERNET, StatusCallback cb, uint32_t) {
      callback_ = cb;
      return ERROR_SUCCESS;
    };
    api.WinHttpCloseHandle = [this](HINTERNET h) {
      std::lock_guard lock(mutex_);
      if (h == resolver_) resolverClosed_ = true;
      delete reinterpret_cast<char*>(h);
      --openHandles_;
      return true;
    };
    if (!extended) return api;
    api.WinHttpCreateProxyResolver = [this](HINTERNET, HINTERNET* resolver) {
      *resolver = NewHandle();
      std::lock_guard lock(mutex_);
      resolver_ = *resolver;
      resolverClosed_ = false;
      return ERROR_SUCCESS;
    };
    api.WinHttpGetProxyForUrlEx = [this](HINTERNET resolver, std::string_view, const AutoProxyOptions& o,
                                         uintptr_t context) {
      const SourceAnswer& a = Answer(o);
      if (neverComplete) return ERROR_IO_PENDING;
      const bool loginFailure = a.loginFailureFirst && !o.autoLogonIfChallenged;
      // Completion comes on another thread, as WinHTTP's does.
      threads_.emplace_back([this, resolver, context, &a, loginFailure] {
        const uint32_t error = loginFailure ? ERROR_WINHTTP_LOGIN_FAILURE : a.error;
        if (error == ERROR_SUCCESS) {
          pending_ = &a;
          callback_(resolver, context, WINHTTP_CALLBACK_STATUS_GETPROXYFORURL_COMPLETE, nullptr, 0);
        } else {
          AsyncResult info{API_GET_PROXY_FOR_URL, error};
          callback_(resolver, context, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &info, sizeof info);
        }
      });
      return ERROR_IO_PENDING;
    };
    api.WinHttpGetProxyResult = [this](HINTERNET, ProxyResult& result) {
      const SourceAnswer& a = *pending_;
      result.entries.clear();
      if (a.noEntries) return ERROR_SUCCESS;
      ProxyResultEntry e;
      e.proxy = !a.direct;
      if (e.proxy) {
        const size_t colon = a.proxy.find(':');
        e.proxyName = a.proxy.substr(0, colon);
        e.port = static_cast<uint16_t>(std::atoi(a.proxy.c_str() + colon + 1));
      }
      e.credentials = {Secret(a.user), Secret(a.password)};
      result.entries.push_back(std::move(e));
      return ERROR_SUCCESS;
    };
    api.WinHttpFreeProxyResult = [](ProxyResult& result) { result.entries.clear(); };
    return api;
  }

 private:
  HINTERNET NewHandle() {
    std::lock_guard lock(mutex_);
    ++openHandles_;
    return reinterpret_cast<HINTERNET>(new char);
  }
  const SourceAnswer& Answer(const AutoProxyOptions& o) {
    const bool isScript = (o.flags & WINHTTP_AUTOPROXY_CONFIG_URL) != 0;
    calls.push_back(std::string(isScript ? "script" : "auto") + (o.autoLogonIfChallenged ? "+logon" : ""));
    return isScript ? script : autoDetect;
  }

  std::mutex mutex_;
  int openHandles_ = 0;
  HINTERNET resolver_ = nullptr;
  bool resolverClosed_ = false;
  StatusCallback callback_ = nullptr;
  const SourceAnswer* pending_ = nullptr;
  ProxyInfoRecord request_;
  std::vector<std::thread> threads_;
};

struct ListCase {
  std::string list;
  std::optional<std::pair<std::string, int32_t>> expected;
};

std::vector<ListCase> LoadListCases() {
  std::vector<ListCase> cases;
  for (const test::DataLine& line : test::ReadDataFile("proxy_lists.txt")) {
    const std::vector<std::string>& f = line.fields;
    ListCase c{f[0], std::nullopt};
    if (f.size() == 3) c.expected = {{f[1], std::stoi(f[2])}};
    cases.push_back(std::move(c));
  }
  return cases;
}

// A static proxy list goes the same way with and without the extended API.
TEST(ProxyLookupTest, ProxyListCases) {
  const auto cases = LoadListCases();
  ASSERT_FALSE(cases.empty());
  for (bool extended : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE("list '" + c.list + "' extended " + std::to_string(extended));
      StubSurface stub;
      stub.extended = extended;
      stub.config.autoDetect = false;
      stub.config.proxy = c.list;
      const Api api = stub.MakeApi();
      ProxyInfo info = LookupProxyForServer("server.example", 443, api);
      if (c.expected) {
        EXPECT_EQ(info.host, c.expected->first);
        EXPECT_EQ(info.port, c.expected->second);
      } else {
        EXPECT_TRUE(info.host.empty());
      }
      EXPECT_TRUE(info.authorization.empty());
      EXPECT_EQ(stub.openHandles(), 0);
    }
  }
}

TEST(ProxyLookupTest, SeparatorSearch) {
  EXPECT_EQ(FindProxyListSeparator("", 0), -1);
  EXPECT_EQ(FindProxyListSeparator("abc", 3), -1);
  EXPECT_EQ(FindProxyListSeparator("ab;c d", 6), 2);
  EXPECT_EQ(FindProxyListSeparator("ab\tc;d", 6), 2);
  EXPECT_EQ(FindProxyListSeparator("abc;d", 3), -1);  // only the first `length` characters count
}

struct SourceCase {
  const char* name;
  uint32_t configError;
  bool autoDetect;
  std::string scriptUrl;
  SourceAnswer autoAnswer;
  SourceAnswer scriptAnswer;
  std::vector<std::string> expectedCalls;
  std::string expectedHost;  // empty: no proxy
};

TEST(ProxyLookupTest, SourcesAreAskedInOrder) {
  const std::string staticList = "static.example:8000";
  const std::vector<SourceCase> cases = {
      {"no stored settings means detection", ERROR_FILE_NOT_FOUND, false, "", {.proxy = "auto.example:81"}, {},
       {"config", "auto"}, "auto.example"},
      {"detection wins", ERROR_SUCCESS, true, "http://wpad/x.pac", {.proxy = "auto.example:81"},
       {.proxy = "script.example:82"}, {"config", "auto"}, "auto.example"},
      {"failed detection falls to the script", ERROR_SUCCESS, true, "http://wpad/x.pac",
       {.error = ERROR_WINHTTP_AUTODETECTION_FAILED}, {.proxy = "script.example:82"}, {"config", "auto", "script"},
       "script.example"},
      {"failed detection and script fall to static", ERROR_SUCCESS, true, "http://wpad/x.pac",
       {.error = ERROR_WINHTTP_AUTODETECTION_FAILED}, {.error = ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
       {"config", "auto", "script"}, "static.example"},
      {"without a script detection falls to static", ERROR_SUCCESS, true, "",
       {.error = ERROR_WINHTTP_AUTODETECTION_FAILED}, {}, {"config", "auto"}, "static.example"},
      {"a hard detection error ends the look-up", ERROR_SUCCESS, true, "http://wpad/x.pac",
       {.error = ERROR_ACCESS_DENIED}, {.proxy = "script.example:82"}, {"config", "auto"}, ""},
      {"a hard script error ends the look-up", ERROR_SUCCESS, false, "http://wpad/x.pac", {},
       {.error = ERROR_ACCESS_DENIED}, {"config", "script"}, ""},
      {"a login failure is asked again with log-on", ERROR_SUCCESS, true, "",
       {.proxy = "auto.example:81", .loginFailureFirst = true}, {}, {"config", "auto", "auto+logon"},
       "auto.example"},
      {"static only", ERROR_SUCCESS, false, "", {}, {}, {"config"}, "static.example"},
      {"an unreadable configuration ends the look-up", ERROR_ACCESS_DENIED, true, "", {.proxy = "auto.example:81"},
       {}, {"config"}, ""},
      {"a direct answer means no proxy", ERROR_SUCCESS, true, "", {.direct = true}, {}, {"config", "auto"}, ""},
  };
  for (bool extended : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (extended ? " (extended)" : ""));
      StubSurface stub;
      stub.extended = extended;
      stub.configError = c.configError;
      stub.config.autoDetect = c.autoDetect;
      stub.config.autoConfigUrl = c.scriptUrl;
      stub.config.proxy = staticList;
      stub.autoDetect = c.autoAnswer;
      stub.script = c.scriptAnswer;
      const Api api = stub.MakeApi();
      ProxyInfo info = LookupProxyForServer("server.example", 443, api);
      EXPECT_EQ(stub.calls, c.expectedCalls);
      EXPECT_EQ(info.host, c.expectedHost);
      EXPECT_EQ(stub.openHandles(), 0);
    }
  }
}

TEST(ProxyLookupTest, ExtendedResultWithoutEntriesMeansNoProxy) {
  StubSurface stub;
  stub.config.autoDetect = true;
  stub.config.proxy = "static.example:8000";
  stub.autoDetect.noEntries = true;
  const Api api = stub.MakeApi();
  EXPECT_TRUE(LookupProxyForServer("server.example", 443, api).host.empty());
  EXPECT_EQ(stub.openHandles(), 0);
}

// A resolver that never answers is given up after the bound; the look-up
// then goes on with the static settings.
TEST(ProxyLookupTest, UnansweredResolverIsBounded) {
  StubSurface stub;
  stub.neverComplete = true;
  stub.config.autoDetect = true;
  stub.config.proxy = "static.example:8000";
  const Api api = stub.MakeApi();
  ProxyInfo info = LookupProxyForServer("server.example", 443, api, std::chrono::milliseconds(50));
  EXPECT_EQ(info.host, "static.example");
  EXPECT_EQ(stub.openHandles(), 0);
}

TEST(ProxyLookupTest, SecondResolutionIsRefused) {
  StubSurface stub;
  stub.config.proxy = "static.example:8000";
  const Api api = stub.MakeApi();
  HINTERNET session = api.WinHttpOpen("agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_FLAG_ASYNC);
  {
    ProxyLookup lookup(api, kProxyResolveWait);
    EXPECT_EQ(lookup.ResolveProxyForUrl(session, "https://server.example:443"), ERROR_SUCCESS);
    EXPECT_EQ(lookup.ResolveProxyForUrl(session, "https://server.example:443"), ERROR_INVALID_OPERATION);
  }
  api.WinHttpCloseHandle(session);
}

TEST(ProxyLookupTest, CredentialsBecomeBasicAuthorization) {
  struct Case {
    std::string user, password, expected;
  };
  const std::vector<Case> cases = {
      {"user", "", "Basic dXNlcjo="},
      {"", "pw", "Basic OnB3"},
      {"Aladdin", "open sesame", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"", "", ""},
      // A user name that does not fit 256 wide characters is not read.
      {std::string(256, 'u'), "pw", "Basic OnB3"},
  };
  for (bool extended : {false, true}) {
    for (const auto& c : cases) {
      StubSurface stub;
      stub.extended = extended;
      stub.config.autoDetect = true;
      stub.autoDetect = {.proxy = "auto.example:81", .user = c.user, .password = c.password};
      const Api api = stub.MakeApi();
      ProxyInfo info = LookupProxyForServer("server.example", 443, api);
      EXPECT_EQ(info.host, "auto.example");
      EXPECT_EQ(info.authorization.view(), c.expected) << "user of " << c.user.size() << " characters";
    }
  }
}

// The surface on libproxy, through the proxy environment variables.
class EnvironmentProxyTest : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                           "no_proxy",    "NO_PROXY"};
  void SetUp() override {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(EnvironmentProxyTest, StaticProxyFromTheEnvironment) {
  ::setenv("https_proxy", "http://user:p%40ss@127.0.0.1:3128", 1);
  ProxyInfo info = LookupProxyForServer("server.example", 443);
  EXPECT_EQ(info.host, "127.0.0.1");
  EXPECT_EQ(info.port, 3128);
  EXPECT_EQ(info.authorization.view(), "Basic dXNlcjpwQHNz");  // user:p@ss
}

TEST_F(EnvironmentProxyTest, BypassedOrUnsetMeansDirect) {
  EXPECT_TRUE(LookupProxyForServer("server.example", 443).host.empty());
  ::setenv("http_proxy", "http://127.0.0.1:3128", 1);
  ::setenv("no_proxy", "server.example", 1);
  EXPECT_TRUE(LookupProxyForServer("server.example", 443).host.empty());
  EXPECT_EQ(LookupProxyForServer("other.example", 443).host, "127.0.0.1");
}

}  // namespace
}  // namespace Norvane
