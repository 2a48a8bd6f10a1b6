// The control socket's bytes, as either end reads them: the stream is split
// into lines by the line reader (over a real socket pair), and every line is
// read as the tunnel reads an op (its "start" protocol and options) and as the
// app reads a report. A report that decodes encodes to one that decodes the
// same; a line never comes back longer than the cap.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/json.h"
#include "vpn/control.h"

using namespace tvx;
using namespace tvx::platform::vpn;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void read_as_op(const std::string& line) {
  auto msg = json::parse_strict(line);
  if (!msg || !msg->is_object()) return;
  const std::string* op = json::get_string(*msg, "op");
  if (!op || *op != "start") return;
  if (const json::Value* proto = json::get_member(*msg, "protocol")) {
    if (auto p = protocol_from_json(*proto)) {
      auto again = protocol_from_json(protocol_to_json(*p));
      check(again && protocol_to_json(*again) == protocol_to_json(*p));
    }
  }
}

void read_as_report(const std::string& line) {
  auto r = decode_report(line);
  if (!r) return;
  auto again = decode_report(encode_report(*r));
  check(again && *again == *r);
}

}  // namespace

// Input: the bytes the peer writes; a first byte of 0xFF repeats the rest to
// past the line cap.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string stream(reinterpret_cast<const char*>(data), size);
  if (!stream.empty() && static_cast<unsigned char>(stream[0]) == 0xFF) {
    const std::string unit = stream.substr(1).empty() ? std::string("x") : stream.substr(1);
    stream.clear();
    while (stream.size() <= kMaxLineBytes + unit.size()) stream += unit;
  }
  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  std::thread writer([fd = fds[1], &stream] {
    std::size_t off = 0;
    while (off < stream.size()) {
      const ssize_t n = ::send(fd, stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  LineReader reader(fds[0]);
  std::size_t taken = 0, lines = 0;
  while (auto line = reader.next()) {
    check(line->size() <= kMaxLineBytes);
    check(line->find('\n') == std::string::npos);
    taken += line->size() + 1;
    check(taken <= stream.size());
    // A repeated stream holds the same few lines over and over: read the first ones.
    if (++lines <= 64) {
      read_as_op(*line);
      read_as_report(*line);
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);  // a reader that gave up leaves the writer nothing to wait for
  writer.join();
  close(fds[0]);
  close(fds[1]);
  return 0;
}
