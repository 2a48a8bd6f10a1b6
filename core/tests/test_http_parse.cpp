// The HTTP client's byte rules, without sockets: URLs, host policy, request
// texts, the completeness rule, response parsing, chunked bodies and the
// read loop over a scripted stream.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <variant>

#include "http/request.h"
#include "http/response.h"
#include "http/socket.h"
#include "http/stream.h"
#include "http/tls.h"
#include "http/url.h"

namespace tvx::http {
namespace {

// Feeds fixed texts to the URL parser, the request writers and the response reader and compares
// results and error strings exactly. The larger tests are tables run in a loop, where SCOPED_TRACE
// names the failing row and a null error means that the row must succeed. A response passes
// through two stages: read_response() collects raw bytes from a Stream until a length, the end of
// the stream, an error or the size cap stops it, and parse_response() then splits and decodes
// them. ScriptedStream stands in for the connection in the first stage.
struct UrlCase {
  const char* url;
  const char* error;  // nullptr: parses
  const char* host = "";
  const char* path = "";
  std::uint16_t port = 0;
  bool https = false;
};

TEST(HttpUrl, ParsesOrFailsWithItsText) {
  // The scheme is compared as written, so HTTPS fails. A missing port becomes 443 or 80 and a
  // missing path "/"; query and fragment stay in the path. The port may carry a plus sign and runs
  // from 0 to 65535, so 65536 gets the too-large text and -1 the invalid-digit one. A bracketed
  // IPv6 host loses its brackets and has no default port.
  const UrlCase cases[] = {
      {"https://api.example.com", nullptr, "api.example.com", "/", 443, true},
      {"http://localhost", nullptr, "localhost", "/", 80, false},
      {"https://h:8443/rpcproxy", nullptr, "h", "/rpcproxy", 8443, true},
      {"https://h/a/b?x=1&y=%2F#frag", nullptr, "h", "/a/b?x=1&y=%2F#frag", 443, true},
      {"https://h?q=1", nullptr, "h?q=1", "/", 443, true},  // the authority runs to the first "/"
      {"https://h:+8080/", nullptr, "h", "/", 8080, true},
      {"https://h:0/", nullptr, "h", "/", 0, true},
      {"https://h:65535/", nullptr, "h", "/", 65535, true},
      {"https://[::1]:8443/x", nullptr, "::1", "/x", 8443, true},
      {"https://[fe80::1]:1/", nullptr, "fe80::1", "/", 1, true},
      {"https://a:b:99/", nullptr, "a:b", "/", 99, true},  // split at the last ":"
      {"HTTPS://h/", "only http and https URLs are accepted"},
      {"ftp://h/", "only http and https URLs are accepted"},
      {"https:/h/", "only http and https URLs are accepted"},
      {"", "only http and https URLs are accepted"},
      {"https://[::1]/x", "ipv6 url needs a port"},
      {"https://[::1]", "ipv6 url needs a port"},
      {"https:///path", "missing host"},
      {"https://", "missing host"},
      {"https://[]:443/", "missing host"},
      {"https://h:/", "cannot parse integer from empty string"},
      {"https://:/", "cannot parse integer from empty string"},  // the port is checked first
      {"https://:x/", "invalid digit found in string"},
      {"https://h:+/", "invalid digit found in string"},
      {"https://h:-1/", "invalid digit found in string"},
      {"https://h: 80/", "invalid digit found in string"},
      {"https://h:65536/", "number too large to fit in target type"},
      {"https://[::1]:99999999999999999999999/", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_url(c.url);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->https, c.https);
  }
}

struct PolicyCase {
  const char* url;
  // The configured host, nullopt when there is none. In production a missing one refuses the URL;
  // outside production it makes no difference.
  std::optional<std::string> host;
  bool production;
  const char* error;  // nullptr: allowed
};

TEST(HttpUrl, HostPolicy) {
  const PolicyCase cases[] = {
      {"https://api.example.com/rpcproxy", "api.example.com", true, nullptr},
      {"https://API.Example.COM/", "api.example.com", true, nullptr},
      {"https://api.example.com:8443/", " api.example.com ", true, nullptr},
      {"https://[::1]:443/", "::1", true, nullptr},
      {"http://api.example.com/", "api.example.com", true, "explicit production control URL must be https"},
      {"https://evil.example.com/", "api.example.com", true, "host is not the configured control endpoint"},
      {"https://api.example.com.evil/", "api.example.com", true, "host is not the configured control endpoint"},
      {"https://api.example.com/", std::nullopt, true, "host is not the configured control endpoint"},
      {"http://localhost:8080/", std::nullopt, false, nullptr},
      {"https://LOCALHOST/", std::nullopt, false, nullptr},
      {"http://127.0.0.1/", "ignored.example", false, nullptr},
      {"http://[::1]:80/", std::nullopt, false, nullptr},
      {"http://127.0.0.2/", std::nullopt, false, "refusing non-loopback host 127.0.0.2"},
      {"https://Example.COM/", std::nullopt, false, "refusing non-loopback host example.com"},
      {"http://localhost.example/", std::nullopt, false, "refusing non-loopback host localhost.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = parse_url(c.url);
    ASSERT_TRUE(url.ok()) << url.error();
    auto st = check_host_policy(*url, c.host, c.production);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.error);
    } else {
      EXPECT_TRUE(st.ok()) << st.error();
    }
  }
}

TEST(HttpRequest, GetAndPostTexts) {
  auto url = parse_url("https://api.example.com/rpcproxy?v=2");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(get_request(*url, "mac"),
            "GET /rpcproxy?v=2 HTTP/1.1\r\n"
            "Host: api.example.com:443\r\n"
            "User-Agent: mac\r\n"
            "Accept: application/json\r\n"
            "Connection: close\r\n\r\n");
  // The form text is sent as given, with no second encoding. Content-Length counts its bytes: 8
  // for rpcbody= and 5 for AB%3D make 13.
  EXPECT_EQ(post_form_request(*url, "rpcbody=AB%3D", "mac"),
            "POST /rpcproxy?v=2 HTTP/1.1\r\n"
            "Host: api.example.com:443\r\n"
            "User-Agent: mac\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Accept: application/json, text/json, text/javascript, text/plain\r\n"
            "Cache-Control: no-transform\r\n"
            "Content-Length: 13\r\n"
            "Connection: close\r\n\r\n"
            "rpcbody=AB%3D");

  // parse_url drops the brackets, so the writer has to put them back in the Host line, or the port
  // would run into the address.
  auto v6 = parse_url("http://[::1]:8080");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(get_request(*v6, "ua"),
            "GET / HTTP/1.1\r\nHost: [::1]:8080\r\nUser-Agent: ua\r\nAccept: application/json\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_TRUE(post_form_request(*v6, "", "ua").find("Content-Length: 0\r\n") != std::string::npos);
}

TEST(HttpResponse, CompletenessRule) {
  // Complete means a finished header and at least as many body bytes as the last Content-Length
  // says: 4 of 5 is not enough, 11 is. 18446744073709551615 fits 64 bits, but adding it to the
  // header size would wrap, so that row guards against a false yes; one more does not fit and
  // counts as no usable length. A chunked response is not complete by this rule even after its
  // zero chunk.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},  // no terminator yet
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhell", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello, more", true},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:  +5 \r\n\r\nhello", true},
      {"HTTP/1.1 200 OK\r\n\r\nhello", false},  // no length: only the end of stream completes
      {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello", false},  // ":" must be at byte 14
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\nhello", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\nhello", false},  // last one counts
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 5\r\n\r\nhello", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\nhello", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nhello", false},
      {"Content-Length: 0\r\n\r\n", false},  // the first line is never a header
      {"HTTP/1.1 200 \xff\r\nContent-Length: 0\r\n\r\n", false},  // invalid UTF-8: no headers
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
  };
  for (const auto& [buffer, complete] : cases) {
    SCOPED_TRACE(testing::PrintToString(buffer));
    EXPECT_EQ(response_complete(buffer), complete);
  }
}

struct ParseCase {
  std::string raw;
  const char* error;  // nullptr: parses
  std::uint16_t status = 0;
  std::string body = {};
};

TEST(HttpResponse, ParsesOrFailsWithItsText) {
  // A Transfer-Encoding header naming chunked, in upper or lower case, decides the body first,
  // even beside Content-Length: 99 or a later identity. Otherwise the last Content-Length cuts it:
  // lengths 2 and 4 give hell from hello, and surplus bytes are dropped. With neither, the body is
  // the rest of the input. The status must fit 16 bits, so 70000 is too large.
  const ParseCase cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", nullptr, 204, ""},
      {"HTTP/1.1 200 OK\r\n\r\n{\"a\":1}", nullptr, 200, "{\"a\":1}"},
      {"HTTP/1.1 +200 OK\r\n\r\nx", nullptr, 200, "x"},
      {"HTTP/1.0 301\r\nLocation: /x\r\n\r\n", nullptr, 301, ""},
      {"HTTP/1.1\t404\tNot Found\r\n\r\n", nullptr, 404, ""},
      {"ICY 200 whatever the version says\r\n\r\nb", nullptr, 200, "b"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", nullptr, 200, "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nhello", nullptr, 200, "hell"},
      {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\nhello", nullptr, 200, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nhello", nullptr, 200, "hello"},  // name is not trimmed
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\nhi", nullptr, 200, "hi"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", nullptr, 200, "hello"},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: gzip, Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", nullptr, 200, "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", nullptr, 200,
       "hi"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n1\r\nx\r\n0\r\n\r\n",
       nullptr, 200, "x"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n1\r\nx\r\n0\r\n\r\n", nullptr, 200, "1\r\nx\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 \xe4\xbd\xa0\xe5\xa5\xbd\r\n\r\n\xff", nullptr, 200, "\xff"},  // the body may be any bytes
      {"", "http response has no header terminator"},
      {"\r\n\r", "http response has no header terminator"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", "http response has no header terminator"},
      {"HTTP/1.1 200 OK\r\n\xc3\x28\r\n\r\n", "invalid utf-8 sequence of 1 bytes from index 17"},
      {"HTTP/1.1 200 \xe4\xbdX\r\n\r\n", "invalid utf-8 sequence of 2 bytes from index 13"},
      {"HTTP/1.1 200 OK\r\nX: \xf0\x9f\x98Y\r\n\r\n", "invalid utf-8 sequence of 3 bytes from index 20"},
      {"HTTP/1.1 200 OK\r\nX: \xf0\x9f\x98\r\n\r\n", "incomplete utf-8 byte sequence from index 20"},
      {"\r\n\r\n", "bad status line "},
      {"HTTP/1.1\r\n\r\n", "bad status line HTTP/1.1"},
      {"HTTP/1.1   \r\n\r\n", "bad status line HTTP/1.1   "},
      {"HTTP/1.1 OK 200\r\n\r\n", "invalid digit found in string"},
      {"HTTP/1.1 70000 Big\r\n\r\n", "number too large to fit in target type"},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", "cannot parse integer from empty string"},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "invalid digit found in string"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", "number too large to fit in target type"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "short content-length body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "bad chunk size"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n",
       "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.raw));
    auto r = parse_response(c.raw);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(HttpResponse, ChunkedDecoding) {
  // Sizes are hexadecimal, so A and a both mean 10; spaces around them, a plus sign and leading
  // zeros are accepted. Decoding ends at the line of the zero chunk, so trailers and the closing
  // blank line are optional. In abcXY0 the size 3 takes abc, XY is skipped and 0 is the next size.
  const std::pair<std::string, std::string> ok_cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n", "hello world"},
      {"A\r\n0123456789\r\n+0\r\n", "0123456789"},
      {"a\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", "0123456789"},
      {" 3 \r\nabc\r\n0\r\n", "abc"},
      {"3\r\nabcXY0\r\n", "abc"},  // the two bytes after the data are not checked
      {"0\r\n", ""},
      {"00000000000000000000000000\r\n", ""},
  };
  for (const auto& [in, out] : ok_cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    auto r = decode_chunked(in);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, out);
  }
  // A size must be followed by that many bytes plus two. With size 6 and hello, the data takes the
  // carriage return too, the line feed and the 0 are skipped, and the empty line left over is read
  // as a size. ffffffffffffffff fits 64 bits and must end as a short chunk, not wrap when added to
  // a position; one more is too large. Size lines are checked as UTF-8, data is not: the ff byte
  // passes as data, the e4 byte after it fails.
  const std::pair<std::string, std::string> bad_cases[] = {
      {"", "bad chunk size"},
      {"0", "bad chunk size"},
      {"5hello", "bad chunk size"},
      {"5\r\nhello\r\n", "bad chunk size"},      // no zero chunk
      {"5\r\nhello\r\n0", "bad chunk size"},     // zero chunk without its line end
      {"5\r\nhello\r\nX", "bad chunk size"},
      {"5;name=value\r\nhello\r\n0\r\n", "invalid digit found in string"},
      {"g\r\n", "invalid digit found in string"},
      {"-1\r\n", "invalid digit found in string"},
      {"0x5\r\nhello\r\n0\r\n", "invalid digit found in string"},
      {"\r\nhello\r\n0\r\n", "cannot parse integer from empty string"},
      {"  \r\n", "cannot parse integer from empty string"},
      {"10000000000000000\r\n", "number too large to fit in target type"},
      {"ffffffffffffffff\r\nab\r\n", "short chunk"},
      {"6\r\nhello\r\n", "short chunk"},
      {"6\r\nhello\r\n0\r\n", "cannot parse integer from empty string"},  // the size is trusted
      {"5\r\nhello", "short chunk"},
      {"5\r\nhello\r", "short chunk"},
      {"\xff\r\n", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"1\r\n\xff\r\n\xe4\r\n", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& [in, error] : bad_cases) {
    SCOPED_TRACE(testing::PrintToString(in));
    auto r = decode_chunked(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), error);
  }
}

// A stream that plays back a script of reads; running past it is a test fault.
class ScriptedStream final : public Stream {
 public:
  // A type of its own, so that the variant can tell a cut from an ordinary read error; both carry
  // a text.
  struct Cut {
    std::string error;
  };
  using Step = std::variant<std::string, Cut, const char*>;  // bytes, cut TLS stream, read error

  explicit ScriptedStream(std::deque<Step> steps) : steps_(std::move(steps)) {}
  Status write_all(std::string_view) override { return {}; }
  // Serves the front step at most n bytes at a time: a step of 5000 bytes answers two reads of
  // 4096 with 4096 and 904. An empty script returns 0, a clean end of stream.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    max_request_ = std::max(max_request_, n);
    if (steps_.empty()) return std::size_t{0};
    Step& s = steps_.front();
    // Cleared by a read that finds a step, so that an earlier cut does not mark a later read.
    cut_ = false;
    if (auto* bytes = std::get_if<std::string>(&s)) {
      std::size_t k = std::min(n, bytes->size() - offset_);
      std::copy_n(bytes->data() + offset_, k, buf);
      offset_ += k;
      if (offset_ == bytes->size()) {
        steps_.pop_front();
        offset_ = 0;
      }
      return k;
    }
    if (auto* cut = std::get_if<Cut>(&s)) {
      // Set before failing, so that the reader can ask after the error whether the stream was cut.
      // Neither kind of error step is removed, so another read fails the same way.
      cut_ = true;
      return fail(cut->error);
    }
    return fail(std::get<const char*>(s));
  }
  bool cut_without_close_notify() const override { return cut_; }
  std::size_t steps_left() const { return steps_.size(); }
  std::size_t max_request() const { return max_request_; }

 private:
  std::deque<Step> steps_;
  std::size_t offset_ = 0;
  bool cut_ = false;
  std::size_t max_request_ = 0;
};

std::string with_length(std::size_t total) {
  // A Content-Length response of exactly `total` bytes.
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // The length's own digits are part of the total, so digit counts are tried until the number has
  // that many. For 2,002,944 the head takes 33 bytes, and 7 digits and 4 bytes of line ends leave
  // 2,002,900, which has 7 digits. A total of 48 fits no count (10 with one digit, 9 with two),
  // and the result is then empty.
  for (std::size_t digits = 1; digits < 10; ++digits) {
    std::size_t body = total - head.size() - digits - 4;
    if (std::to_string(body).size() == digits) return head + std::to_string(body) + "\r\n\r\n" + std::string(body, 'x');
  }
  return {};
}

TEST(HttpReadLoop, StopsAtContentLengthWithoutWaitingForTheEnd) {
  // A bare literal becomes the const char* alternative, a read error, so response bytes have to be
  // wrapped in std::string. One read too many would return that error and fail the test.
  ScriptedStream s({std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), "must not be read"});
  auto r = read_response(s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(s.steps_left(), 1u);
  EXPECT_EQ(s.max_request(), kReadStep);
}

TEST(HttpReadLoop, SizeCap) {
  const std::string plain_head = "HTTP/1.1 200 OK\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The cap may be reached but not passed, except by the read that completes the response:
  // completeness is checked before size. One byte more leaves that response at 2,002,944 of
  // 2,002,945 bytes, incomplete and over the cap, so it fails.
  const Case cases[] = {
      {"exactly the cap, to end of stream", plain_head + std::string(kMaxResponse - plain_head.size(), 'x'), nullptr},
      {"one byte over the cap", plain_head + std::string(kMaxResponse + 1 - plain_head.size(), 'x'),
       "response too large"},
      // Reads come in 4096-byte steps: 489 of them reach 2,002,944 bytes.
      {"complete in the step that crosses the cap", with_length(489 * kReadStep), nullptr},
      {"still incomplete when it crosses the cap", with_length(489 * kReadStep + 1), "response too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s({c.bytes});
    auto r = read_response(s);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->size(), c.bytes.size());
    }
  }
}

// A cut stream is accepted when the chunked body already decodes to its zero chunk; the other cut
// rows return the stream's error, even where the chunk text itself is bad. A timeout fails even
// after the zero chunk. After a clean end the bytes are returned, and judging the body is left to
// parse_response.
TEST(HttpReadLoop, ReadErrorsAndStreamsCutWithoutCloseNotify) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  using Cut = ScriptedStream::Cut;
  struct Case {
    const char* name;
    std::deque<ScriptedStream::Step> steps;
    const char* error;
  };
  // Not const, because the loop moves each row's steps into its stream.
  Case cases[] = {
      {"cut after the zero chunk", {chunked + "2\r\nhi\r\n0\r\n\r\n", Cut{"cut"}}, nullptr},
      {"cut before the zero chunk", {chunked + "2\r\nhi\r\n", Cut{"cut"}}, "cut"},
      {"cut inside a chunk", {chunked + "5\r\nhi", Cut{"cut"}}, "cut"},
      {"cut with no length", {std::string("HTTP/1.1 200 OK\r\n\r\nbody"), Cut{"cut"}}, "cut"},
      {"cut with a bad chunk", {chunked + "2;x\r\nhi\r\n0\r\n\r\n", Cut{"cut"}}, "cut"},
      {"timeout after the zero chunk", {chunked + "2\r\nhi\r\n0\r\n\r\n", "Connection timed out (os error 110)"},
       "Connection timed out (os error 110)"},
      {"timeout with no length", {std::string("HTTP/1.1 200 OK\r\n\r\n"), "Connection reset by peer (os error 104)"},
       "Connection reset by peer (os error 104)"},
      {"clean end after the zero chunk", {chunked + "2\r\nhi\r\n0\r\n\r\n"}, nullptr},
      {"clean end with no length", {std::string("HTTP/1.1 200 OK\r\n\r\nbody")}, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s(std::move(c.steps));
    auto r = read_response(s);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
}

// The port is not set: the ordering test compares addresses by family and text.
Address v4(const char* ip) {
  Address a;
  auto* sin = reinterpret_cast<sockaddr_in*>(&a.storage);
  sin->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sin->sin_addr);
  a.length = sizeof(sockaddr_in);
  return a;
}

Address v6(const char* ip) {
  Address a;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  sin6->sin6_family = AF_INET6;
  inet_pton(AF_INET6, ip, &sin6->sin6_addr);
  a.length = sizeof(sockaddr_in6);
  return a;
}

std::string show(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.family() == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, buf, sizeof buf);
  else inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, buf, sizeof buf);
  return buf;
}

TEST(HttpConnect, AddressOrderPutsIpv4FirstAndKeepsResolverOrder) {
  std::vector<Address> list = {v6("::1"), v4("10.0.0.2"), v6("2001:db8::1"), v4("10.0.0.1")};
  order_addresses(list);
  std::vector<std::string> got;
  for (const auto& a : list) got.push_back(show(a));
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "::1", "2001:db8::1"}));
}

TEST(HttpTls, ServerNames) {
  // Labels may hold letters, digits, hyphens and underscores, but no hyphen at either end, and no
  // label may be empty; one final dot is allowed. Non-ASCII bytes are refused.
  const std::pair<const char*, bool> dns[] = {
      {"localhost", true},    {"api.example.com", true}, {"api.example.com.", true}, {"a-b.c_d.example", true},
      {"", false},            {".", false},              {"a..b", false},            {"-a.example", false},
      {"a-.example", false},  {"a b", false},            {"a/b", false},             {"\xe4\xbd\xa0.cn", false},
      {" localhost", false},  {"a:b", false},
  };
  for (const auto& [name, ok] : dns) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_dns_name(name), ok);
  }
  EXPECT_FALSE(is_dns_name(std::string(64, 'a') + ".example"));
  EXPECT_TRUE(is_dns_name(std::string(63, 'a') + ".example"));
  EXPECT_TRUE(is_ip_literal("127.0.0.1"));
  EXPECT_TRUE(is_ip_literal("::1"));
  EXPECT_TRUE(is_ip_literal("2001:db8::1"));
  EXPECT_FALSE(is_ip_literal("127.1"));
  EXPECT_FALSE(is_ip_literal("localhost"));
}

}  // namespace
}  // namespace tvx::http
