/*
 * Prepares the process for a session test and restores it afterwards. The constructor saves and
 * clears the proxy variables, then writes the settings and, into their folder, the trust store;
 * the destructor drops the settings and puts the variables back. One TLS identity feeds both the
 * trust store and the simulator configs, which is why a client accepts the simulator's
 * certificate. Environment variables are process-wide, so overlapping environments must end in
 * reverse order of creation.
 */
#include "core/net/server_test_support.h"

#include <cstdlib>

#include "platform/system_random.h"

namespace Norvane::test {
namespace {

constexpr const char* kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                           "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};

std::string BootstrapKeyLine() {
  SecretBuffer key = RandomKey();
  return std::string(kChannelBootstrapKeySetting) + " = " + ToHex(key.span());
}

}  // namespace

std::vector<std::vector<std::string>> ReadMessageCases(std::string_view kind) {
  std::vector<std::vector<std::string>> cases;
  for (const DataLine& line : ReadDataFile("server_messages.txt")) {
    // A line with the kind alone is skipped, so each returned case has at least one field.
    if (line.fields.size() < 2 || line.fields[0] != kind) continue;
    cases.emplace_back(line.fields.begin() + 1, line.fields.end());
  }
  return cases;
}

SecretBuffer RandomKey() {
  SecretBuffer key(32);
  if (SystemRandom(key.data(), key.size()) != 0) std::abort();
  return key;
}

SessionTestEnvironment::SessionTestEnvironment(const std::vector<std::string>& extraLines) {
  for (const char* name : kProxyVariables) {
    // An unset variable gets no entry and stays unset after the restore, while one set to an empty
    // string is put back as empty.
    if (const char* value = std::getenv(name)) savedProxyVariables_[name] = value;
    ::unsetenv(name);
  }
  std::vector<std::string> lines{BootstrapKeyLine(), "net.tls_trust_store = {dir}/trust.pem"};
  lines.insert(lines.end(), extraLines.begin(), extraLines.end());
  settings_ = std::make_unique<ScopedSettings>(lines);
  testing::WriteSimTrustStore(Tls(), settings_->dir() + "/trust.pem");
}

SessionTestEnvironment::~SessionTestEnvironment() {
  settings_.reset();
  // Also removes the proxy that UseProxy set, which the restore below would leave in place if none
  // was saved.
  for (const char* name : kProxyVariables) ::unsetenv(name);
  for (const auto& [name, value] : savedProxyVariables_) ::setenv(name.c_str(), value.c_str(), 1);
}

const testing::SimTlsIdentity& SessionTestEnvironment::Tls() {
  static const testing::SimTlsIdentity identity = testing::MakeSimTlsIdentity();
  return identity;
}

void SessionTestEnvironment::UseProxy(uint16_t port) {
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

testing::ServerSimConfig SimConfig(testing::SimOpening opening) {
  return {.opening = opening, .tls = SessionTestEnvironment::Tls()};
}

const char* HostFor(testing::SimOpening opening) {
  return opening == testing::SimOpening::kAnswer || opening == testing::SimOpening::kSplit ? "127.0.0.1"
                                                                                          : "localhost";
}

void EchoHandler(testing::SimContext&, std::span<const uint8_t> request, testing::SimReply& reply) {
  reply.fields.Bytes(32, request);
}

std::vector<uint8_t> MakeRequest(uint8_t tag, std::string_view payload) {
  TlvWriter writer;
  writer.AddText(4, payload);
  writer.Wrap(tag);
  return std::move(writer.Finish().buffer);
}

uint32_t SendTestRequest(NrvConnection& connection, uint8_t tag, std::string_view payload, std::vector<uint8_t>& reply,
                         uint32_t timeoutMs) {
  TlvWriter writer;
  writer.AddText(4, payload);
  writer.Wrap(tag);
  const uint32_t r = connection.SendRequest(writer, timeoutMs);
  // The message starts after the headroom. The copy is made whether or not the request succeeded.
  reply.assign(writer.buffer.begin() + writer.headroom, writer.buffer.end());
  return r;
}

}  // namespace Norvane::test
