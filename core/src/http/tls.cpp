/*
 * Runs a TLS client session by giving OpenSSL a custom BIO whose reads and writes go through
 * recv_within and send_within, which apply the connection's limits. open_tls prepares the trust
 * store, context and host checks first, then connects and wraps the result in a TlsStream. The
 * handshake happens inside the first write_all, so certificate errors surface there and not from
 * open_tls. The BIO callbacks and TlsStream share a BioState: the callbacks note errno and end of
 * stream, and failure() turns them into an error text.
 */
#include "http/tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/text.h"
#include "http/socket.h"

namespace tvx::http {
namespace {

constexpr const char* kCutText = "peer closed connection without sending TLS close_notify";

std::once_flag g_init;
BIO_METHOD* g_socket_bio = nullptr;  // lives for the process

// What the socket BIO saw, so failures can be told apart after OpenSSL
// has folded them into its own codes.
struct BioState {
  int fd = -1;
  const IoLimits* limits = nullptr;
  // The errno of a failed socket call, 0 when there was none; reset() zeroes it before each TLS
  // operation.
  int last_errno = 0;
  // Set once recv_within returns 0 and not cleared again, since an ended stream stays ended.
  bool eof = false;
};

// No retry flag is set on failure, so OpenSSL takes it as final instead of asking for the call to
// be repeated. Waiting is left to send_within.
int bio_write(BIO* b, const char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = send_within(st->fd, data, static_cast<std::size_t>(len), *st->limits);
  if (n >= 0) return static_cast<int>(n);
  // Saved at once, because a later call may overwrite errno before failure() looks at it.
  st->last_errno = errno;
  return -1;
}

int bio_read(BIO* b, char* data, int len) {
  auto* st = static_cast<BioState*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  ssize_t n = recv_within(st->fd, data, static_cast<std::size_t>(len), *st->limits);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    st->eof = true;
    return 0;
  }
  st->last_errno = errno;
  return -1;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    // The handshake flushes its BIO and treats a result of 0 as an error. Nothing is buffered
    // here, so reporting success is enough.
    case BIO_CTRL_FLUSH:
      return 1;
    // Lets OpenSSL tell an ended stream from a failed read, which leads to the unexpected-EOF
    // reason tested in failure().
    case BIO_CTRL_EOF:
      return static_cast<BioState*>(BIO_get_data(b))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// Takes the oldest queued error and empties the queue, so leftovers cannot be blamed on a later
// call.
std::string library_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "tls library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

Result<std::unique_ptr<X509_STORE, StoreFree>> build_store(std::string_view roots_pem,
                                                           const std::vector<std::string>& extra_roots) {
  ERR_clear_error();
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return fail(library_error());
  // The memory BIO reads roots_pem in place and by length, so no terminating NUL is needed.
  std::unique_ptr<BIO, BioFree> mem(BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size())));
  if (!mem) return fail(library_error());
  while (true) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr));
    // Null means either that no PEM block is left or that one is broken, and only the reason code
    // tells them apart. One broken certificate fails the whole store.
    if (!cert) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the end of the bundle
        break;
      }
      return fail(library_error());
    }
    // The store takes its own reference, so cert can drop ours at the end of each pass.
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return fail(library_error());
  }
  for (const std::string& der : extra_roots) {
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return fail(library_error());
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return fail(library_error());
  }
  return store;
}

class TlsStream final : public Stream {
 public:
  TlsStream(Connection conn, std::unique_ptr<SSL_CTX, CtxFree> ctx, std::unique_ptr<SSL, SslFree> ssl)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  // Must run once the object is at its final address: the BIO keeps a pointer to state_, and
  // state_ points at conn_.limits.
  Status attach() {
    state_.fd = conn_.socket.fd();
    state_.limits = &conn_.limits;
    BIO* bio = BIO_new(g_socket_bio);
    if (!bio) return fail(library_error());
    BIO_set_data(bio, &state_);
    // Passing the same BIO for both directions uses up the single reference from BIO_new, so
    // SSL_free releases it and nothing here has to.
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_connect_state(ssl_.get());
    return {};
  }

  // Sends until everything is accepted; the first pass also performs the handshake. Empty data
  // returns at once and starts no handshake.
  Status write_all(std::string_view data) override {
    while (!data.empty()) {
      reset();
      std::size_t written = 0;
      if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &written) != 1) return fail(failure(false));
      data.remove_prefix(written);
    }
    return {};
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    reset();
    std::size_t got = 0;
    if (SSL_read_ex(ssl_.get(), buf, n, &got) == 1) return got;
    if (SSL_get_error(ssl_.get(), 0) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};  // close_notify
    return fail(failure(true));
  }

  bool cut_without_close_notify() const override { return cut_; }

 private:
  // SSL_get_error consults the thread's error queue, so an entry left by earlier work would
  // misclassify the next result.
  void reset() {
    ERR_clear_error();
    state_.last_errno = 0;
    cut_ = false;
  }

  // Asks SSL_get_error before anything clears the queue it reads. A TLS error is reported first,
  // then the errno saved by the BIO, then an end of stream. cut_ is raised only when reading, as
  // it describes a failed read.
  std::string failure(bool reading) {
    int err = SSL_get_error(ssl_.get(), 0);
    if (err == SSL_ERROR_SSL) {
      unsigned long e = ERR_peek_error();
      if (reading && ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        cut_ = true;
        return kCutText;
      }
      std::string text = library_error();
      // The queued error says only that verification failed; the verify result adds the cause,
      // such as an expired certificate.
      long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
      return text;
    }
    ERR_clear_error();
    if (state_.last_errno != 0) return text::os_error(state_.last_errno);
    if (state_.eof) {
      cut_ = reading;
      return kCutText;
    }
    return "tls error " + std::to_string(err);
  }

  // Members are destroyed in reverse order, so the session and its BIO go before the connection
  // whose descriptor they use.
  Connection conn_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BioState state_;
  bool cut_ = false;
};

}  // namespace

void init_tls_once() {
  std::call_once(g_init, [] {
    // Loads the default provider; an already initialised library is fine.
    OPENSSL_init_ssl(0, nullptr);
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tvx socket");
    if (!m || !BIO_meth_set_write(m, bio_write) || !BIO_meth_set_read(m, bio_read) ||
        !BIO_meth_set_ctrl(m, bio_ctrl) || !BIO_meth_set_create(m, bio_create)) {
      std::abort();  // out of memory at start-up
    }
    g_socket_bio = m;
  });
}

bool is_ip_literal(std::string_view host) {
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Checks label by label. One trailing dot is dropped, so "example.com." is tested as "example" and
// "com", while "a..b" fails on its empty middle label. Underscores are accepted.
bool is_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  while (true) {
    auto dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

Result<std::unique_ptr<Stream>> open_tls(const std::string& host, std::uint16_t port, std::chrono::nanoseconds step,
                                         std::chrono::nanoseconds budget, std::string_view roots_pem,
                                         const std::vector<std::string>& extra_roots) {
  init_tls_once();
  auto store = build_store(roots_pem, extra_roots);
  if (!store) return fail(std::move(store).error());

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(library_error());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return fail(library_error());
  }
  // A client does not insist on verification by default; without this the handshake would go on
  // despite a bad chain or a wrong name.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The context takes ownership of the store, so it must be released here or it would be freed
  // twice.
  SSL_CTX_set_cert_store(ctx.get(), store->release());

  // Decided before connecting, so a host that is neither form causes no network traffic.
  bool ip = is_ip_literal(host);
  if (!ip && !is_dns_name(host)) return fail("invalid dns name");

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return fail(library_error());
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // only DNS names.
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) return fail(library_error());
  } else {
    // Refuses wildcards that cover part of a label: "*.example.com" can match, "w*.example.com"
    // cannot.
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1) {
      return fail(library_error());
    }
  }

  auto sock = connect_tcp(host, port, step, budget);
  if (!sock) return fail(std::move(sock).error());
  auto stream = std::make_unique<TlsStream>(std::move(*sock), std::move(ctx), std::move(ssl));
  if (auto st = stream->attach(); !st) return fail(std::move(st).error());
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace tvx::http
