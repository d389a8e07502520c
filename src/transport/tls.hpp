#pragma once
// TLS 1.3 for QUIC on GnuTLS: the server's fresh self-signed certificate, the client's
// credentials (any certificate, or one pinned by its SHA-256) and per-connection
// sessions wired to ngtcp2.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "transport/options.hpp"

namespace tarno::transport::detail {

using transport::CertOptions;

// What the session's user pointer points at. `ref` comes first so that ngtcp2's crypto
// helpers, which cast the pointer to ngtcp2_crypto_conn_ref, find it.
struct TlsLink {
  ngtcp2_crypto_conn_ref ref{};
  // Client only: the SHA-256 (lowercase hex) the server's certificate must have.
  std::optional<std::string> pinned_sha256;
  // The first TLS failure in GnuTLS's words (or ours); ngtcp2 only keeps the alert.
  std::string error;
};

class ServerTls {
 public:
  static Result<std::shared_ptr<ServerTls>> make(const CertOptions& options);
  ~ServerTls();
  const std::string& cert_sha256() const { return sha256_; }
  Result<gnutls_session_t> new_session(TlsLink* link);

 private:
  ServerTls() = default;
  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_priority_t prio_ = nullptr;
  std::string sha256_;
};

class ClientTls {
 public:
  static Result<std::shared_ptr<ClientTls>> make();
  ~ClientTls();
  Result<gnutls_session_t> new_session(TlsLink* link, const std::string& server_name);

 private:
  ClientTls() = default;
  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_priority_t prio_ = nullptr;
};

void install_crypto_once();
std::string sha256_hex(const void* data, size_t len);
Error tls_error(int gnutls_code);

}  // namespace tarno::transport::detail
