#include "platform/http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/regular_file.h"

namespace ledvar::http {
namespace {

namespace ssl = boost::asio::ssl;

// Why OpenSSL failed: a file that cannot be opened gives the system's reason; otherwise the
// reason of the first error queued, such as "no start line" for a file that holds no PEM.
std::string Reason(const std::string& path) {
  std::string m;
  if (std::FILE* f = std::fopen(path.c_str(), "r"); f == nullptr) {
    m = std::strerror(errno);
  } else {
    std::fclose(f);
    const unsigned long e = ERR_peek_error();
    const char* r = e != 0 ? ERR_reason_error_string(e) : nullptr;
    m = r != nullptr ? r : "unreadable";
  }
  ERR_clear_error();
  return m;
}

// Only http/1.1 is spoken: a client that offers it gets it, any other gets no ALPN answer
// and may go on without one.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned i = 0; i < inlen;) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHttp11 && std::memcmp(in + i + 1, kHttp11, len) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// OpenSSL would ask for an encrypted key's passphrase on the terminal, and the start or the
// reload would wait for it: there is none to give.
int RefusePassphrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return 0;
}

}  // namespace

Result<std::shared_ptr<TlsContext>> LoadTls(const std::string& cert_file,
                                            const std::string& key_file) {
  auto ctx = std::make_shared<TlsContext>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                   ssl::context::single_dh_use);
  // The client's choice among our ciphers would let it pick the weakest.
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(native, SelectAlpn, nullptr);

  // OpenSSL reads the files by name, and would block on a FIFO in their place.
  if (auto st = CheckRegularFile(cert_file); !st)
    return Fail("TLS certificate " + cert_file + ": " + st.error().message);
  if (auto st = CheckRegularFile(key_file); !st)
    return Fail("TLS key " + key_file + ": " + st.error().message);
  // Asio's context takes the callback's data for an object of its own and deletes it with
  // the context: it must not outlive this call, whichever way the call ends.
  bool asked = false;
  SSL_CTX_set_default_passwd_cb(native, RefusePassphrase);
  SSL_CTX_set_default_passwd_cb_userdata(native, &asked);
  struct ForgetAsked {
    SSL_CTX* ctx;
    ~ForgetAsked() { SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr); }
  } forget{native};

  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1)
    return Fail("TLS certificate " + cert_file + ": " + Reason(cert_file));
  if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (asked) {
      ERR_clear_error();
      return Fail("TLS key " + key_file + ": the key is encrypted");
    }
    return Fail("TLS key " + key_file + ": " + Reason(key_file));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Fail("TLS key " + key_file + " does not match the certificate");
  }
  return ctx;
}

}  // namespace ledvar::http
