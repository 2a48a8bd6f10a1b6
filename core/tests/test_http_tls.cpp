// The HTTPS client against real peers on 127.0.0.1: `openssl s_server` for
// protocol versions and certificate checks, and a scripted server for the
// response rules as they arrive over TLS and plain TCP.

#include <gtest/gtest.h>
#include "cannot_run.h"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "http/response.h"
#include "http/socket.h"
#include "http/transport.h"
#include "support/http_servers.h"

namespace tvx::http {
namespace {

using namespace std::chrono_literals;
using http_test::End;
using http_test::OpensslServer;
using http_test::Script;
using http_test::ScriptedServer;
using http_test::TestPki;

// Makes real calls with HttpTransport to servers started on loopback and checks the response or
// the exact error. The HttpsClient fixture keeps one TestPki for the suite; local() builds a
// transport that trusts its CA, and a test picks the leaf certificate its server presents.
// OpensslServer serves the tests of protocol versions, certificates and server names, while
// ScriptedServer sends given bytes and then ends the connection in a chosen way. A server object
// has to stay alive during the call, so the loops create one per row. The last tests cover
// connecting by address list and the transports with compiled-in roots.
std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, so the kernel picks a free one, which getsockname then
  // reads back.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  // With the socket closed nothing listens here, so a connect is refused unless another process
  // takes the port meanwhile.
  return ntohs(addr.sin_port);
}

// The port and the IPv4 address have to be put in network byte order; in6addr_loopback already is.
// length must match the structure in use.
Address loopback(int family, std::uint16_t port) {
  Address a;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    sin6->sin6_addr = in6addr_loopback;
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

class HttpsClient : public ::testing::Test {
 protected:
  // One PKI serves the whole suite, since the tests merely read it; it is therefore static and
  // made before the first test.
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Loopback-only transport that trusts the test CA and nothing else.
  static HttpTransport local(std::chrono::nanoseconds timeout = 5s) {
    HttpTransport t(std::nullopt, timeout, false);
    t.roots_pem = http_test::read_text(pki_->pem("ca"));
    return t;
  }
  static std::string url(const char* host, std::uint16_t port, const char* path = "/") {
    return std::string("https://") + host + ":" + std::to_string(port) + path;
  }

  static TestPki* pki_;
};

TestPki* HttpsClient::pki_ = nullptr;

TEST_F(HttpsClient, Tls12AndTls13AgainstOpensslServer) {
  struct Case {
    const char* flag;
    const char* host;  // a DNS name is checked by name and sent as SNI; an IP by address
    const char* shown;
  };
  const Case cases[] = {
      {"-tls1_2", "localhost", "TLSv1.2"},
      {"-tls1_2", "127.0.0.1", "TLSv1.2"},
      {"-tls1_3", "localhost", "TLSv1.3"},
      {"-tls1_3", "127.0.0.1", "TLSv1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flag) + " " + c.host);
    // The flag limits the server to one protocol version, so a pass shows that the client can
    // negotiate exactly that one.
    OpensslServer server(pki_->pem("leaf"), pki_->key("leaf"), {c.flag});
    auto r = local().get(url(c.host, server.port()), "mac");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    // The server's status page names the protocol it negotiated.
    EXPECT_NE(r->body.find(c.shown), std::string::npos) << r->body;
  }
}

TEST_F(HttpsClient, CertificateFailuresFailTheCall) {
  struct Case {
    const char* leaf;
    const char* host;
    const char* reason;
  };
  // wronghost fails by name and by address, with a different text for each. rogue fails on its
  // issuer, expired on its dates. The servers get no special flags here, so the refusal comes from
  // the client's own check.
  const Case cases[] = {
      {"wronghost", "localhost", "hostname mismatch"},
      {"wronghost", "127.0.0.1", "IP address mismatch"},
      {"rogue", "localhost", "unable to get local issuer certificate"},
      {"expired", "localhost", "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " " + c.host);
    OpensslServer server(pki_->pem(c.leaf), pki_->key(c.leaf), {});
    auto r = local().get(url(c.host, server.port()), "mac");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("certificate verify failed"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
  }
}

TEST_F(HttpsClient, ExtraRootsAreTrustedBesideTheBuiltInOnes) {
  OpensslServer server(pki_->pem("rogue"), pki_->key("rogue"), {});
  HttpTransport t = local();
  // The same rogue leaf is refused in CertificateFailuresFailTheCall; its CA, read here as DER
  // bytes, is what makes the difference.
  t.extra_roots.push_back(http_test::read_text(pki_->dir.file("rogue_ca.der")));
  auto r = t.get(url("localhost", server.port()), "mac");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);

  HttpTransport broken = local();
  // An extra root that cannot be read fails the whole call; it is not skipped.
  broken.extra_roots.push_back("not a certificate");
  auto b = broken.get(url("localhost", server.port()), "mac");
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().find("error:"), std::string::npos) << b.error();  // the library's own description
}

struct RawCase {
  const char* name;
  std::string reply;
  // How the server leaves the connection after its reply: closed with close_notify, cut without
  // it, held open, or fed slowly.
  End end;
  const char* error;  // nullptr: succeeds
  std::uint16_t status = 0;
  std::string body = {};
};

std::string sized(std::size_t total) {
  // A response with no length of exactly `total` bytes, read to the end of the stream.
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The head is 19 bytes, which is why the case for the full 2,000,000 expects a body of
  // kMaxResponse - 19. A total below 19 would wrap the subtraction.
  return head + std::string(total - head.size(), 'b');
}

TEST_F(HttpsClient, ScriptedResponsesOverTls) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Some rows keep a pointer into this string, so it has to outlive the table.
  const std::string cut_text = "peer closed connection without sending TLS close_notify";
  // After close_notify the parser judges the body, so a missing zero chunk gives its bad chunk
  // size. With End::cut the two responses that prove their end pass, and the other two give the
  // cut text instead. Held connections split in a similar way: a met Content-Length returns at
  // once, while a response without a length runs into the timeout.
  const RawCase cases[] = {
      {"chunked with the zero chunk", chunked + "5\r\nhello\r\n0\r\n\r\n", End::close_notify, nullptr, 200, "hello"},
      {"chunked without the zero chunk", chunked + "5\r\nhello\r\n", End::close_notify, "bad chunk size"},
      {"chunk extension", chunked + "5;ext=1\r\nhello\r\n0\r\n\r\n", End::close_notify,
       "invalid digit found in string"},
      {"chunked beats content-length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "5\r\nhello\r\n0\r\n\r\n",
       End::close_notify, nullptr, 200, "hello"},
      {"short content-length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", End::close_notify,
       "short content-length body"},
      {"plus sign status", "HTTP/1.1 +200 OK\r\nContent-Length: 2\r\n\r\nok", End::close_notify, nullptr, 200, "ok"},
      {"204 with only a status line", "HTTP/1.1 204 No Content\r\n\r\n", End::close_notify, nullptr, 204, ""},
      {"status line with only the version", "HTTP/1.1\r\n\r\n", End::close_notify, "bad status line HTTP/1.1"},
      {"3xx comes back as it is", "HTTP/1.1 301 Moved\r\nLocation: https://elsewhere/\r\nContent-Length: 0\r\n\r\n",
       End::close_notify, nullptr, 301, ""},
      // Content-Length completes the response: no need to wait for the server.
      {"complete by length, server holds", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", End::hold,
       nullptr, 200, "hello"},
      {"exactly 2,000,000 bytes to end of stream", sized(kMaxResponse), End::close_notify, nullptr, 200,
       std::string(kMaxResponse - 19, 'b')},
      {"one byte more", sized(kMaxResponse + 1), End::close_notify, "response too large"},
      // A stream cut without close_notify ends only a response that proves its end.
      {"cut after the zero chunk", chunked + "5\r\nhello\r\n0\r\n\r\n", End::cut, nullptr, 200, "hello"},
      {"cut after a complete length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", End::cut, nullptr, 200, "ok"},
      {"cut before the zero chunk", chunked + "5\r\nhello\r\n", End::cut, cut_text.c_str()},
      {"cut with no length", "HTTP/1.1 200 OK\r\n\r\nhello", End::cut, cut_text.c_str()},
      {"no length, server holds: read timeout", "HTTP/1.1 200 OK\r\n\r\nhello", End::hold,
       "Connection timed out (os error 110)"},
      {"nothing at all, server holds", "", End::hold, "Connection timed out (os error 110)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({c.reply, c.end}, pki_->pem("leaf"), pki_->key("leaf"));
    // Short only where the case waits for the timeout: a loaded machine may
    // take longer than that to complete a handshake.
    auto r = local(c.end == End::hold && c.error ? 300ms : 10s).get(url("localhost", server.port()), "mac");
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    // Compared by size and as a plain truth value, so a mismatch in the two-million-byte row does
    // not print both bodies.
    EXPECT_EQ(r->body.size(), c.body.size());
    EXPECT_TRUE(r->body == c.body);
  }
}

TEST_F(HttpsClient, SlowServersEndByTheStepTimeoutOrTheRequestDeadline) {
  // A byte every 200 ms never lets the 1 s step timeout fire; only the whole
  // request's deadline of 3 s ends it. A silent server ends by the step
  // timeout, long before its deadline. Both with the text of a timeout.
  struct Case {
    const char* name;
    bool tls;
    const char* head;
    End end;
    // step limits the wait for one read, deadline the request as a whole; the rows set them far
    // enough apart for one of them to end the call.
    std::chrono::milliseconds step;
    std::chrono::seconds deadline;
  };
  const Case cases[] = {
      {"tls, body without length", true, "HTTP/1.1 200 OK\r\n\r\n", End::trickle, 1s, 3s},
      {"tls, body short of its length", true, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", End::trickle,
       1s, 3s},
      {"tls, header never ends", true, "HTTP/1.1 200 OK\r\nX-Slow: ", End::trickle, 1s, 3s},
      {"plain, body without length", false, "HTTP/1.1 200 OK\r\n\r\n", End::trickle, 1s, 3s},
      {"tls, silent after the header", true, "HTTP/1.1 200 OK\r\n\r\n", End::hold, 300ms, 120s},
      {"plain, silent", false, "", End::hold, 300ms, 120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty certificate and key paths make the server speak plain TCP.
    ScriptedServer server({c.head, c.end, 200}, c.tls ? pki_->pem("leaf") : "", c.tls ? pki_->key("leaf") : "");
    HttpTransport t = local(c.step);
    t.deadline = c.deadline;
    const std::string u = std::string(c.tls ? "https" : "http") + "://localhost:" + std::to_string(server.port());
    const auto start = std::chrono::steady_clock::now();
    auto r = t.get(u, "mac");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Connection timed out (os error 110)");
    // The bound is loose for a loaded machine, but far under the 120 s deadline, so a silent row
    // that passes must have ended by its step timeout.
    EXPECT_LT(took, 30s);
  }
}

TEST_F(HttpsClient, SniIsSentForDnsNamesOnly) {
  // The server answers with the right certificate only to SNI "localhost".
  OpensslServer server(pki_->pem("wronghost"), pki_->key("wronghost"),
                       {"-servername", "localhost", "-cert2", pki_->pem("leaf"), "-key2", pki_->key("leaf")});
  // Success here means that the name was sent, because the server's default certificate is
  // wronghost.
  auto by_name = local().get(url("localhost", server.port()), "mac");
  ASSERT_TRUE(by_name.ok()) << by_name.error();
  EXPECT_EQ(by_name->status, 200);
  auto by_ip = local().get(url("127.0.0.1", server.port()), "mac");
  ASSERT_FALSE(by_ip.ok());
  EXPECT_NE(by_ip.error().find("IP address mismatch"), std::string::npos) << by_ip.error();
}

TEST_F(HttpsClient, WritesTheRequestTextOnTheWire) {
  // The server holds the connection: the client ends it, without close_notify.
  ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", End::hold}, pki_->pem("leaf"),
                        pki_->key("leaf"));
  // Content-Length lets the call return while the server still holds the connection, so it is the
  // client that closes first.
  auto r = local().post_form(url("localhost", server.port(), "/rpcproxy?x=1"), "rpcbody=QUJD", "mac");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(server.request(), "POST /rpcproxy?x=1 HTTP/1.1\r\n"
                              "Host: localhost:" + std::to_string(server.port()) + "\r\n"
                              "User-Agent: mac\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Accept: application/json, text/json, text/javascript, text/plain\r\n"
                              "Cache-Control: no-transform\r\n"
                              "Content-Length: 12\r\n"
                              "Connection: close\r\n\r\n"
                              "rpcbody=QUJD");
  EXPECT_FALSE(server.client_sent_close_notify());
}

TEST_F(HttpsClient, PlainHttpOnLoopback) {
  // On plain TCP an end without close_notify is an ordinary end of stream, so a body without
  // length is accepted; over TLS the same ending is refused.
  ScriptedServer server({"HTTP/1.1 200 OK\r\n\r\n[1,2]", End::cut});
  std::string u = "http://127.0.0.1:" + std::to_string(server.port());
  auto r = local().get(u, "mac");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "[1,2]");
  EXPECT_EQ(server.request(), "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                  "\r\nUser-Agent: mac\r\nAccept: application/json\r\nConnection: close\r\n\r\n");
}

TEST_F(HttpsClient, ConnectionAndNameFailures) {
  auto refused = local().get(url("127.0.0.1", unused_port()), "mac");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");

  // Not a DNS name: refused before any lookup or connection.
  HttpTransport odd(std::string("bad!host"), 1s, true);
  // The configured host is the same odd name, so the host policy lets it pass and the DNS name
  // check is what refuses it.
  auto bad = odd.get("https://bad!host/", "mac");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid dns name");
}

std::size_t open_fds() {
  std::size_t n = 0;
  // Linux lists the process's descriptors here. Iterating opens one itself, but it is counted in
  // both calls and cancels out.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(HttpsClient, ClosesTheSocketOnEveryPath) {
  const std::size_t before = open_fds();
  // The rows leave the client by different routes: success, read timeout, parse error and size
  // cap.
  const std::pair<Script, const char*> runs[] = {
      {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", End::hold}, nullptr},
      {{"HTTP/1.1 200 OK\r\n\r\nx", End::hold}, "Connection timed out (os error 110)"},
      {{"HTTP/1.1\r\n\r\n", End::close_notify}, "bad status line HTTP/1.1"},
      {{"HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxResponse, 'x'), End::close_notify}, "response too large"},
  };
  for (const auto& [script, error] : runs) {
    {
      // The inner block destroys the server before the next round, so its descriptors cannot be
      // left in the final count.
      ScriptedServer server(script, pki_->pem("leaf"), pki_->key("leaf"));
      auto r = local(script.end == End::hold && error ? 300ms : 10s).get(url("localhost", server.port()), "mac");
      EXPECT_EQ(r.ok(), error == nullptr);
      if (error && !r.ok()) {
        EXPECT_EQ(r.error(), error);
      }
    }
    {
      // A refused certificate ends the call during the handshake, before the script matters, and
      // that route must close the socket too.
      ScriptedServer server(script, pki_->pem("expired"), pki_->key("expired"));
      EXPECT_FALSE(local(10s).get(url("localhost", server.port()), "mac").ok());
    }
  }
  EXPECT_EQ(open_fds(), before);
}

TEST(HttpConnect, OnlyTheFirstAddressIsTriedIpv4First) {
  ScriptedServer server({"", End::cut});
  const std::uint16_t closed = unused_port();
  // An IPv6 answer listed first still loses to the IPv4 one.
  auto ok = connect_first({loopback(AF_INET6, closed), loopback(AF_INET, server.port())}, IoLimits(2s, 2s));
  EXPECT_TRUE(ok.ok()) << ok.error();
  // No fallback: a refused first address ends the attempt.
  auto refused = connect_first({loopback(AF_INET, closed), loopback(AF_INET, server.port())}, IoLimits(2s, 2s));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
  // An empty list gets its own error text, apart from that of a refused connection.
  auto none = connect_first({}, IoLimits(2s, 2s));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "dns returned no address");
}

// The transports the core builds trust only the compiled-in roots.
TEST_F(HttpsClient, ProductionTransportsUseTheBuiltInRoots) {
  const std::string testca = std::string(TVX_BINARY_DIR) + "/testca";
  // Both conditions are needed: the host policy must admit localhost, and the server needs a
  // certificate that the compiled-in roots accept.
  if (std::string(TOLVEX_API_HOST) != "localhost" || !std::filesystem::exists(testca + "/server.pem")) {
    TVX_CANNOT_RUN("needs the end-to-end build (hosts at localhost, build test CA as the only root)");
  }
  {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", End::close_notify},
                          testca + "/server.pem", testca + "/server.key");
    // api() is used as built, with no test root added, so success depends on the compiled-in ones.
    auto r = HttpTransport::api().post_form(url("localhost", server.port(), "/rpcproxy"), "rpcbody=", "mac");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->body, "ok");
  }
  {
    // A CA the build does not know is refused even on the right host.
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", End::close_notify}, pki_->pem("leaf"),
                          pki_->key("leaf"));
    // The same leaf passes with local(), so the missing root is what explains the refusal.
    auto r = HttpTransport::web().get(url("localhost", server.port(), "/appconfig_zh.json"), "mac");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("unable to get local issuer certificate"), std::string::npos) << r.error();
  }
  auto other = HttpTransport::api().get("https://127.0.0.1:1/rpcproxy", "mac");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "host is not the configured control endpoint");
}

}  // namespace
}  // namespace tvx::http
