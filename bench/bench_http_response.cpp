// The HTTP client's byte rules on large responses: the completeness check that
// runs after every 4 KiB read, and parsing with chunked decoding.

#include <benchmark/benchmark.h>

#include <string>

#include "http/response.h"
#include "http/stream.h"

namespace {

// Responses are built in memory before the timed loops, then either read through a MemoryStream or
// parsed whole. Results are not checked, so a refused response is timed like an accepted one. The
// chunked builder stays below the total asked for: its margin of 16 covers a chunk's framing and
// the closing chunk, 8 + 5 bytes for 8192-byte chunks.
std::string chunked_body(std::size_t total, std::size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  while (out.size() + chunk + 16 < total) {
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk);
    out += size_line;
    out.append(chunk, 'c');
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string length_body(std::size_t body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" + std::string(body, 'l');
}

// Hands out a buffer in read-sized steps, like a socket would.
class MemoryStream final : public tvx::http::Stream {
 public:
  explicit MemoryStream(const std::string& data) : data_(data) {}
  tvx::Status write_all(std::string_view) override { return {}; }
  tvx::Result<std::size_t> read(char* buf, std::size_t n) override {
    // Once the data is used up k is 0, which tells the reader that the stream has ended.
    std::size_t k = std::min(n, data_.size() - off_);
    std::copy_n(data_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  // A reference, not a copy, so the string must outlive the stream.
  const std::string& data_;
  std::size_t off_ = 0;
};

void BM_ReadLoop(benchmark::State& state, std::string raw) {
  for (auto _ : state) {
    MemoryStream s(raw);
    auto r = tvx::http::read_response(s);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

void BM_Parse(benchmark::State& state, std::string raw) {
  for (auto _ : state) {
    auto r = tvx::http::parse_response(raw);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

BENCHMARK_CAPTURE(BM_ReadLoop, length_1_9MB, length_body(1'900'000));
BENCHMARK_CAPTURE(BM_ReadLoop, chunked_1_9MB, chunked_body(1'900'000, 8192));
BENCHMARK_CAPTURE(BM_ReadLoop, no_terminator_2MB, std::string(2'000'000, 'h'));
BENCHMARK_CAPTURE(BM_Parse, chunked_1_9MB_8KiB_chunks, chunked_body(1'900'000, 8192));
// A 16-byte chunk takes 22 bytes with its framing, so this body holds about 86,000 chunks against
// about 231 in the row above, which brings out the cost per chunk.
BENCHMARK_CAPTURE(BM_Parse, chunked_1_9MB_16B_chunks, chunked_body(1'900'000, 16));

}  // namespace
