/*
 * Decides when a received buffer holds a whole HTTP response, and splits it into status and body.
 * read_response asks response_complete as the buffer grows, and chunked_complete when the stream
 * was cut off. parse_response and chunked_complete share parse_head, whose result keeps a view
 * into the caller's buffer, so the buffer must outlive it. In parse_response chunked framing takes
 * precedence over Content-Length.
 */
#include "http/response.h"

#include <cstdint>
#include <optional>
#include <string>

#include "common/text.h"

namespace tvx::http {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";
constexpr std::string_view kContentLength = "content-length";
constexpr std::string_view kTransferEncoding = "transfer-encoding";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Calls f(line) for every header line after the status line.
template <class F>
void for_each_header_line(std::string_view block, F&& f) {
  auto eol = block.find("\r\n");
  if (eol == std::string_view::npos) return;
  std::string_view rest = block.substr(eol + 2);
  while (true) {
    auto next = rest.find("\r\n");
    // The block stops before the terminator, so its last line has no CRLF; next is then npos and
    // substr takes all that is left.
    f(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 2);
  }
}

struct Parsed {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::string_view rest;  // bytes after the terminator
};

Result<Parsed> parse_head(std::string_view buffer) {
  auto end = buffer.size() < 4 ? std::string_view::npos : buffer.find(kTerminator);
  if (end == std::string_view::npos) return fail("http response has no header terminator");
  std::string_view block = buffer.substr(0, end);
  // Only the header has to be UTF-8; the body may hold any bytes.
  if (auto bad = text::utf8_error(block)) return fail(std::move(*bad));

  Parsed p;
  p.rest = buffer.substr(end + kTerminator.size());
  std::string_view status_line = block.substr(0, block.find("\r\n"));
  auto tokens = text::split_white_space(status_line);
  if (tokens.size() < 2) return fail("bad status line " + std::string(status_line));
  // "HTTP/1.1 200 OK" splits at white space, and the second token, 200, is the status; the reason
  // phrase may be missing.
  auto status = text::parse_u16(tokens[1]);
  if (!status) return fail(std::move(status).error());
  p.status = *status;

  std::optional<std::string> error;
  for_each_header_line(block, [&](std::string_view line) {
    // The walk cannot be stopped from here, so later lines are passed over to keep the first
    // error.
    if (error) return;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (iequals(name, kContentLength)) {
      // Each Content-Length line has to read, or the whole head fails; of several that do, the
      // last one wins.
      auto n = text::parse_u64(text::trim(value));
      if (!n) error = std::move(n).error();
      else p.content_length = *n;
    } else if (iequals(name, kTransferEncoding)) {
      std::string lowered(value);
      for (char& c : lowered) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // The value may be a list such as "gzip, chunked", so it is searched rather than compared
      // whole.
      if (lowered.find("chunked") != std::string::npos) p.chunked = true;
    }
  });
  if (error) return fail(std::move(*error));
  return p;
}

}  // namespace

bool response_complete(std::string_view buffer) {
  auto end = buffer.find(kTerminator);
  if (end == std::string_view::npos) return false;
  std::string_view block = buffer.substr(0, end);
  if (!text::is_utf8(block)) return false;
  // Only the last Content-Length line counts, even when it does not read.
  std::optional<std::string_view> last;
  for_each_header_line(block, [&](std::string_view line) {
    auto colon = line.find(':');
    // A line without a colon gives npos, which never equals the name's 14 characters, so this test
    // drops it too.
    if (colon == kContentLength.size() && iequals(line.substr(0, colon), kContentLength)) {
      last = line.substr(colon + 1);
    }
  });
  // Without a length only the end of the stream can mark the end of the body, so a chunked
  // response without one counts as incomplete here.
  if (!last) return false;
  auto n = text::parse_u64(text::trim(*last));
  if (!n) return false;
  // The terminator was found at end, so the buffer holds at least end + 4 bytes and the
  // subtraction cannot wrap.
  std::size_t body = buffer.size() - end - kTerminator.size();
  return *n <= body;
}

bool chunked_complete(std::string_view buffer) {
  auto head = parse_head(buffer);
  return head && head->chunked && decode_chunked(head->rest).ok();
}

Result<HttpResponse> parse_response(std::string_view buffer) {
  auto head = parse_head(buffer);
  if (!head) return fail(std::move(head).error());
  HttpResponse out;
  out.status = head->status;
  if (head->chunked) {
    auto body = decode_chunked(head->rest);
    if (!body) return fail(std::move(body).error());
    out.body = std::move(*body);
  } else if (head->content_length) {
    // Compared as 64-bit values before the cast below, so a huge length cannot be cut down to a
    // small one. Bytes past the length are dropped.
    if (head->rest.size() < *head->content_length) return fail("short content-length body");
    out.body = std::string(head->rest.substr(0, static_cast<std::size_t>(*head->content_length)));
  } else {
    out.body = std::string(head->rest);
  }
  return out;
}

// Chunks are a hexadecimal size line, the data and two closing bytes: a line "4", then "Wiki",
// then a line "0" gives "Wiki". Input that runs out before the zero chunk is an error, which
// chunked_complete relies on.
Result<std::string> decode_chunked(std::string_view input) {
  std::string body;
  std::string_view rest = input;
  while (true) {
    if (rest.size() < 2) return fail("bad chunk size");
    auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return fail("bad chunk size");
    std::string_view line = rest.substr(0, eol);
    if (auto bad = text::utf8_error(line)) return fail(std::move(*bad));
    auto size = text::parse_u64_radix(text::trim(line), 16);
    if (!size) return fail(std::move(size).error());
    if (*size == 0) return body;  // trailers, if any, are ignored
    rest.remove_prefix(eol + 2);
    // Two is taken from what is left instead of added to the size, since a size near 2^64 would
    // wrap. The first test keeps the subtraction itself from wrapping.
    if (rest.size() < 2 || rest.size() - 2 < *size) return fail("short chunk");
    auto n = static_cast<std::size_t>(*size);
    body.append(rest.substr(0, n));
    // The two bytes after the data are skipped unchecked.
    rest.remove_prefix(n + 2);
  }
}

}  // namespace tvx::http
