/*
 * Sets up TLS 1.3 for QUIC on GnuTLS. The server side makes a fresh P-256 key and a self-signed
 * certificate for it, records the SHA-256 of the certificate's DER encoding, and loads both into
 * credentials. The client side makes credentials whose verify callback compares the server's
 * certificate with an optional pinned fingerprint. Each connection then gets a session from
 * new_session, configured for ngtcp2's crypto layer and carrying its TlsLink as the session
 * pointer, which the verify callback reads back.
 */
#include "transport/tls.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <mutex>

namespace tarno::transport::detail {

namespace {

// TLS 1.3 only; suites and groups in our order of preference; no middlebox
// compatibility mode, which QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256:%DISABLE_TLS13_COMPAT_MODE";

// The server appends %SERVER_PRECEDENCE, so the server's own order of suites and groups wins over
// the client's.
Result<gnutls_priority_t> make_priority(bool server) {
  std::string p = kPriority;
  if (server) p += ":%SERVER_PRECEDENCE";
  gnutls_priority_t prio = nullptr;
  const int rv = gnutls_priority_init(&prio, p.c_str(), nullptr);
  if (rv != GNUTLS_E_SUCCESS) return tls_error(rv);
  return prio;
}

// These wrappers deinit their handle on every way out of a function, including the early error
// returns in ServerTls::make.
struct PrivKey {
  gnutls_x509_privkey_t k = nullptr;
  ~PrivKey() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

// Key generation runs only if init succeeded; the first nonzero code is turned into an Error.
Status generate_p256(PrivKey& key) {
  int rv = gnutls_x509_privkey_init(&key.k);
  if (rv == 0)
    rv = gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv != 0) return tls_error(rv);
  return Ok{};
}

// The client accepts any certificate unless it was given the fingerprint to expect;
// GnuTLS still checks the CertificateVerify signature against the presented key.
int verify_server_certificate(gnutls_session_t session) {
  // The pointer is the TlsLink set in new_session. With no link or no pin the callback returns 0,
  // which accepts the chain.
  auto* link = static_cast<TlsLink*>(gnutls_session_get_ptr(session));
  if (!link || !link->pinned_sha256) return 0;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // Only the first, leaf certificate is hashed. Its lowercase hex is compared with the pin, so the
  // pin must be lowercase too.
  if (!certs || n == 0 || sha256_hex(certs[0].data, certs[0].size) != *link->pinned_sha256) {
    // Only the first failure text is kept, so an earlier, more specific message is not
    // overwritten.
    if (link->error.empty()) link->error = "certificate does not match the announced fingerprint";
    return -1;
  }
  return 0;
}

}  // namespace

// call_once lets any number of endpoints, on any threads, trigger global init just once.
void install_crypto_once() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

Error tls_error(int code) { return Error::make(ErrorKind::tls, gnutls_strerror(code)); }

// Each of the 32 digest bytes becomes two lowercase digits, high nibble first: 0x3a becomes "3a",
// 64 characters in all.
std::string sha256_hex(const void* data, size_t len) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, data, len, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// The shared_ptr exists before the first step, so an early error return destroys a half-built
// ServerTls. Its destructor frees only the handles already set.
Result<std::shared_ptr<ServerTls>> ServerTls::make(const CertOptions& options) {
  install_crypto_once();
  std::shared_ptr<ServerTls> tls(new ServerTls());
  PrivKey key, other;
  // With mismatched_key, a second key is made to sign the handshake while the certificate names
  // the first.
  if (auto s = generate_p256(key); !s) return s.error();
  if (options.mismatched_key)
    if (auto s = generate_p256(other); !s) return s.error();

  Crt crt;
  int rv = gnutls_x509_crt_init(&crt.c);
  const std::time_t now = std::time(nullptr);
  unsigned char serial[16];
  if (rv == 0) rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // The top bit of the first byte is cleared, so the 16 bytes read as a positive DER integer.
  serial[0] &= 0x7f;  // a positive serial number
  if (rv == 0) rv = gnutls_x509_crt_set_version(crt.c, 3);
  if (rv == 0) rv = gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial);
  // Unless the options say otherwise, the certificate is valid from a day before now until about
  // ten years after.
  if (rv == 0) rv = gnutls_x509_crt_set_activation_time(crt.c, options.not_before.value_or(now - 86400));
  if (rv == 0)
    rv = gnutls_x509_crt_set_expiration_time(crt.c,
                                             options.not_after.value_or(now + 10 * 365 * 86400L));
  if (rv == 0)
    rv = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, options.dns_name.data(),
                                       static_cast<unsigned>(options.dns_name.size()));
  if (rv == 0)
    rv = gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, options.dns_name.data(),
                                              static_cast<unsigned>(options.dns_name.size()),
                                              GNUTLS_FSAN_SET);
  if (rv == 0) rv = gnutls_x509_crt_set_key(crt.c, key.k);
  // Marks the certificate as not a CA; -1 leaves the path length unset.
  if (rv == 0) rv = gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1);
  if (rv == 0) rv = gnutls_x509_crt_set_key_usage(crt.c, GNUTLS_KEY_DIGITAL_SIGNATURE);
  // The certificate is signed by itself with its own key, which makes it self-signed.
  if (rv == 0) rv = gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0);
  if (rv != 0) return tls_error(rv);

  gnutls_datum_t der{};
  // The fingerprint is taken over the signed DER bytes, the same encoding
  // verify_server_certificate hashes on the client.
  rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der);
  if (rv != 0) return tls_error(rv);
  tls->sha256_ = sha256_hex(der.data, der.size);
  gnutls_free(der.data);

  rv = gnutls_certificate_allocate_credentials(&tls->creds_);
  if (rv != 0) return tls_error(rv);
  // GnuTLS would refuse a certificate whose key differs from the signing key; this flag lets the
  // mismatched pair load.
  if (options.mismatched_key)
    gnutls_certificate_set_flags(tls->creds_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  // This call reports failure as a negative value, hence rv < 0 rather than rv != 0.
  rv = gnutls_certificate_set_x509_key(tls->creds_, &crt.c, 1,
                                       options.mismatched_key ? other.k : key.k);
  if (rv < 0) return tls_error(rv);
  auto prio = make_priority(true);
  if (!prio) return prio.error();
  tls->prio_ = *prio;
  return tls;
}

ServerTls::~ServerTls() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
  if (prio_) gnutls_priority_deinit(prio_);
}

// GNUTLS_NO_END_OF_EARLY_DATA is set because QUIC carries no EndOfEarlyData message. Every failure
// after gnutls_init deinits the session, so nothing is left behind.
Result<gnutls_session_t> ServerTls::new_session(TlsLink* link) {
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tls_error(rv);
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) {
    gnutls_deinit(s);
    return Error::make(ErrorKind::tls, "TLS session setup failed");
  }
  rv = gnutls_priority_set(s, prio_);
  if (rv == 0) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_);
  if (rv != 0) {
    gnutls_deinit(s);
    return tls_error(rv);
  }
  // Clients are never asked for a certificate.
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
  // The link must outlive the session; its ref member comes first for ngtcp2's crypto callbacks.
  gnutls_session_set_ptr(s, link);
  return s;
}

Result<std::shared_ptr<ClientTls>> ClientTls::make() {
  install_crypto_once();
  std::shared_ptr<ClientTls> tls(new ClientTls());
  int rv = gnutls_certificate_allocate_credentials(&tls->creds_);
  if (rv != 0) return tls_error(rv);
  // The callback is set on the shared credentials, but each session's pin comes from its own
  // TlsLink.
  gnutls_certificate_set_verify_function(tls->creds_, verify_server_certificate);
  auto prio = make_priority(false);
  if (!prio) return prio.error();
  tls->prio_ = *prio;
  return tls;
}

ClientTls::~ClientTls() {
  if (creds_) gnutls_certificate_free_credentials(creds_);
  if (prio_) gnutls_priority_deinit(prio_);
}

Result<gnutls_session_t> ClientTls::new_session(TlsLink* link, const std::string& server_name) {
  gnutls_session_t s = nullptr;
  int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tls_error(rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) {
    gnutls_deinit(s);
    return Error::make(ErrorKind::tls, "TLS session setup failed");
  }
  rv = gnutls_priority_set(s, prio_);
  if (rv == 0) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_);
  // SNI is sent only when a server name was given.
  if (rv == 0 && !server_name.empty())
    rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  if (rv != 0) {
    gnutls_deinit(s);
    return tls_error(rv);
  }
  gnutls_session_set_ptr(s, link);
  return s;
}

}  // namespace tarno::transport::detail
