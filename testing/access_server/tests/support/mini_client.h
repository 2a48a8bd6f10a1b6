// A bare-bones tunnel client for driving the stand-in in tests.
#pragma once

#include <set>
#include <string>

#include "bytes.h"
#include "control.h"
#include "crypto.h"
#include "envelope.h"

namespace tvx::access {

struct Inbound {
  Header header;
  Bytes fields;     // decrypted command fields (plain body for 2, 3, 14)
  bool dup = false;
};

class MiniClient {
 public:
  MiniClient(Bytes shuf_key, Key32 server_pub, size_t aes_len = 16);

  Bytes handshake(const std::string& devuuid = "dev-1", const std::string& app = "tolvex");
  // Parses one control datagram from the server; nothing for data packets or noise.
  std::optional<Inbound> open(View datagram);
  // Adopts the session of an accept frame; false when it does not fit our handshake.
  bool accept(const Inbound& in);
  std::vector<Bytes> message(uint8_t single_cmd, const std::string& name, View data, uint32_t* id = nullptr);
  Bytes ack(uint32_t seq);
  Bytes data(uint8_t kind, View body);
  std::optional<std::pair<uint8_t, Bytes>> open_data(View datagram);
  Bytes login_body(uint64_t uid, const std::string& token);

  uint64_t sid = 0;
  uint32_t handshake_seq = 0;
  Bytes aes_key;
  Key32 priv{}, pub{};
  Key32 server_pub{};
  Bytes shuf;

 private:
  uint32_t next() { return ++seq_ == 0 ? (seq_ = 1) : seq_; }
  uint32_t seq_ = 777;
  XorShift rng_{0x1234567u};
  std::set<uint32_t> received_;
};

// Every (cmd, fields) of a batch of server datagrams.
std::vector<Inbound> open_all(MiniClient& c, const std::vector<Bytes>& datagrams);

}  // namespace tvx::access
