#include "core/net/test_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/settings.h"

namespace Norvane::test {
namespace {

int ListenLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext != nullptr) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

KeyAndCert MakeCert(const std::string& commonName, const KeyAndCert* issuer, bool isCa, const std::string& dnsName) {
  static std::atomic<long> serial{1};
  KeyAndCert out;
  out.key.reset(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  out.cert.reset(X509_new(), &X509_free);
  X509* x = out.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  if (isCa) {
    AddExtension(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(x, issuerCert, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(x, issuerCert, NID_basic_constraints, "CA:FALSE");
    AddExtension(x, issuerCert, NID_key_usage, "critical,digitalSignature");
    AddExtension(x, issuerCert, NID_ext_key_usage, "serverAuth");
    AddExtension(x, issuerCert, NID_subject_alt_name, ("DNS:" + dnsName).c_str());
  }
  X509_sign(x, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

}  // namespace

LoopbackListener::LoopbackListener(std::function<void(int)> handler) : handler_(std::move(handler)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  listenFd_ = ListenLoopback(port_);
  if (listenFd_ < 0) return;
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents & POLLIN) return;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        handler_(fd);
        ::close(fd);
      });
    }
  });
}

LoopbackListener::~LoopbackListener() {
  if (wake_[1] >= 0) {
    const char stop = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &stop, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : workers_) t.join();
  for (int fd : {listenFd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

uint16_t ClosedLoopbackPort() {
  uint16_t port = 0;
  const int fd = ListenLoopback(port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::string ReadBytes(int fd, size_t n) {
  std::string out;
  char buffer[65536];
  while (out.size() < n) {
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

bool WriteBytes(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

KeyAndCert MakeCa(const std::string& commonName) { return MakeCert(commonName, nullptr, true, {}); }

KeyAndCert MakeServerCert(const KeyAndCert& ca, const std::string& dnsName) {
  return MakeCert(dnsName, &ca, false, dnsName);
}

bool WritePem(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  return std::fclose(f) == 0 && ok;
}

TlsTestServer::TlsTestServer(const KeyAndCert& identity, bool closeAfterHandshake)
    : ctx_(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free), closeAfterHandshake_(closeAfterHandshake) {
  SSL_CTX_use_certificate(ctx_.get(), identity.cert.get());
  SSL_CTX_use_PrivateKey(ctx_.get(), identity.key.get());
  listener_ = std::make_unique<LoopbackListener>([this](int fd) { Serve(fd); });
}

TlsTestServer::~TlsTestServer() { listener_.reset(); }

void TlsTestServer::Serve(int fd) {
  SSL* ssl = SSL_new(ctx_.get());
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    if (!closeAfterHandshake_) {
      char buffer[16384];
      for (;;) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0 || SSL_write(ssl, buffer, n) != n) break;
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

ScopedSettings::ScopedSettings(const std::vector<std::string>& lines) {
  std::string pattern = (std::filesystem::temp_directory_path() / "norvane-net-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  const std::string path = dir_ + "/settings.conf";
  {
    std::ofstream out(path);
    for (std::string line : lines) {
      if (size_t at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, dir_);
      out << line << "\n";
    }
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  if (const char* previous = std::getenv("NORVANE_SETTINGS")) {
    hadPrevious_ = true;
    previous_ = previous;
  }
  ::setenv("NORVANE_SETTINGS", path.c_str(), 1);
  settings::Reload();
}

ScopedSettings::~ScopedSettings() {
  if (hadPrevious_) {
    ::setenv("NORVANE_SETTINGS", previous_.c_str(), 1);
  } else {
    ::unsetenv("NORVANE_SETTINGS");
  }
  settings::Reload();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

}  // namespace Norvane::test
