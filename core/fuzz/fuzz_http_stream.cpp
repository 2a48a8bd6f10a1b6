// The streaming response reader over a scripted stream: what each read gives
// is fuzzed, so completion in the middle of a read, the end of the stream,
// read errors, a TLS stream cut without close_notify and the size cap all
// meet the reader in any order. Records, until the input ends (then a clean
// end of stream):
//   0: a read giving blob bytes (cut to what the reader asked for)
//   1: n reads of filler bytes ("x", as much as asked), for the cap (u8 n, x 64)
//   2: a clean end of stream
//   3: a read error; flags bit 0: the stream was cut without close_notify

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/response.h"
#include "http/stream.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Step {
  enum Kind { bytes, filler, end, error } kind;
  std::string data;
  std::size_t repeat = 1;
  bool cut = false;
};

class ScriptedStream final : public tvx::http::Stream {
 public:
  explicit ScriptedStream(std::vector<Step> steps) : steps_(std::move(steps)) {}

  tvx::Status write_all(std::string_view) override { return {}; }

  tvx::Result<std::size_t> read(char* buf, std::size_t n) override {
    check(!finished_);  // nothing is read after the end or an error
    if (at_ >= steps_.size()) return end();
    Step& s = steps_[at_];
    switch (s.kind) {
      case Step::bytes: {
        ++at_;
        const std::size_t k = std::min(n, s.data.size());
        if (k == 0) return end();
        std::memcpy(buf, s.data.data(), k);
        given.append(buf, k);
        boundaries.push_back(given.size());
        return k;
      }
      case Step::filler: {
        if (--s.repeat == 0) ++at_;
        std::memset(buf, 'x', n);
        given.append(buf, n);
        boundaries.push_back(given.size());
        return n;
      }
      case Step::end:
        return end();
      case Step::error:
        finished_ = true;
        cut_ = s.cut;
        return tvx::fail(std::string("read failed"));
    }
    return end();
  }

  bool cut_without_close_notify() const override { return cut_; }

  std::string given;                    // every byte handed to the reader
  std::vector<std::size_t> boundaries;  // given.size() after each read
  bool clean_end = false;

 private:
  tvx::Result<std::size_t> end() {
    finished_ = true;
    clean_end = true;
    return std::size_t{0};
  }

  std::vector<Step> steps_;
  std::size_t at_ = 0;
  bool finished_ = false;
  bool cut_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<Step> steps;
  std::size_t pos = 0;
  auto u8 = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
  while (pos < size) {
    switch (u8() % 4) {
      case 0: {
        const std::size_t n = std::min<std::size_t>(u8(), size - pos);
        steps.push_back({Step::bytes, std::string(reinterpret_cast<const char*>(data + pos), n)});
        pos += n;
        break;
      }
      case 1:
        steps.push_back({Step::filler, {}, std::size_t{u8()} * 64 + 1});
        break;
      case 2:
        steps.push_back({Step::end, {}});
        break;
      case 3:
        steps.push_back({Step::error, {}, 1, (u8() & 1) != 0});
        break;
    }
  }

  ScriptedStream stream(std::move(steps));
  auto got = tvx::http::read_response(stream);
  const std::string& all = stream.given;
  using tvx::http::kMaxResponse;

  // Reading ends at the first read after which the buffer is complete, and
  // never carries on past the cap. Once the header is in, completeness only
  // grows with the buffer, so the read before the last one is the one to check.
  if (stream.boundaries.size() >= 2) {
    const std::string_view before(all.data(), stream.boundaries[stream.boundaries.size() - 2]);
    check(!tvx::http::response_complete(before));
    check(before.size() <= kMaxResponse);
  }
  const bool complete = tvx::http::response_complete(all);
  if (got) {
    check(*got == all);  // nothing dropped, nothing added
    // Taken only when it proves its end, when the stream ended cleanly, or
    // when a cut stream holds a whole chunked body.
    check(complete || stream.clean_end ||
          (stream.cut_without_close_notify() && tvx::http::chunked_complete(all)));
    check(complete || all.size() <= kMaxResponse);
    (void)tvx::http::parse_response(*got);
  } else if (got.error() == "response too large") {
    check(!complete && all.size() > kMaxResponse);
  } else {
    // A failed read: never when the buffer was complete already.
    check(!complete && !stream.clean_end);
    check(!(stream.cut_without_close_notify() && tvx::http::chunked_complete(all)));
  }
  return 0;
}
