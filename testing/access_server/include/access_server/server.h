// The access server's protocol engine: sessions, handshake, login, keep-alive,
// close and the two data transports. No sockets: the caller feeds datagrams and
// the clock and sends what comes out.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bytes.h"
#include "crypto.h"
#include "envelope.h"

namespace tvx::access {

struct LoginRequest;

enum class LoginMode { Accept, Reject, WrongUid, Silent, Garbage, KeyChange };
// Ping answers IPv4 ICMP echo requests with echo replies and echoes the rest.
// Forward hands client packets to the caller's TUN device (take_forwarded) and
// carries the packets read from it back to the session owning their
// destination (reply).
enum class DataReply { Echo, Count, Raw, Ping, Forward };

struct ServerOptions {
  Key32 private_key{};
  Bytes shuf_key;
  LoginMode login = LoginMode::Accept;
  int32_t reject_ret = -1;
  uint64_t close_after_ms = 0;  // 0: never
  uint8_t close_cmd = 2;        // 2, 14 or 19
  uint64_t session_id = 0;      // 0: drawn at random
  DataReply data = DataReply::Echo;
  uint32_t seed = 1;
  bool answer_pings = true;
  // When set, a login must carry exactly these; otherwise it is refused with reject_ret.
  std::optional<uint64_t> expect_uid;
  std::optional<Bytes> expect_token;
  size_t response_pad = 0;  // opaque bytes added to the login answer (fragments it when large)
  size_t welcome_bytes = 0; // a notice "welcome" of this many bytes after each accepted login
  // Tunnel addresses handed out in login answers: the first free one from here.
  uint32_t first_client_ip = 0x0A080002;  // 10.8.0.2
  // A new login of an account takes over the address its earlier session
  // holds (a client logging in again after a lost line), instead of the next.
  bool address_per_uid = false;
};

using PeerId = uint64_t;

// A data packet laid out with its random draws made, its ciphers not yet
// run: finish_data() gives the datagram the server would have sent.
struct PendingData {
  uint8_t kind = 0;
  Bytes frame;  // the LZ4 frame of the body
  Bytes aes_key;
  EnvelopeDraws draws;
};
std::optional<Bytes> finish_data(const PendingData& p, View shuf_key);

struct Outgoing {
  PeerId peer = 0;
  Bytes datagram;
  bool data = false;  // a data packet rather than a control frame
  std::shared_ptr<PendingData> pending;  // set when sealing was left for later
};

struct ServerStats {
  uint64_t datagrams_in = 0;
  uint64_t dropped = 0;  // did not open or did not belong to a session
  uint64_t handshakes = 0;
  uint64_t key_changes = 0;
  uint64_t logins_accepted = 0;
  uint64_t logins_refused = 0;
  uint64_t pings = 0;
  uint64_t closes = 0;
  uint64_t acks_in = 0;
  uint64_t acks_out = 0;
  uint64_t retransmits = 0;
  uint64_t packets_in = 0;
  uint64_t packet_bytes_in = 0;
  uint64_t packets_out = 0;
  uint64_t pings_answered = 0;
  uint64_t fec_rebuilt = 0;
  uint64_t fec_reports_in = 0;
  uint64_t fec_reports_out = 0;
  int fec_last_peer_report = -1;
  int fec_last_measured = -1;
  int fec_data_shards = -1;
  int fec_parity_shards = -1;
  int fec_smoothed = -1;
  uint64_t kcp_segments_in = 0;
  uint64_t kcp_retransmits = 0;
  uint64_t forward_unrouted = 0;     // read from the TUN for no session's address
  uint64_t forward_foreign_src = 0;  // sent by a session from another address than its own
  std::string line() const;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();

  const Key32& public_key() const { return keys_.front().pub; }
  void receive(PeerId from, View datagram, uint64_t now, std::vector<Outgoing>& out);
  void tick(uint64_t now, std::vector<Outgoing>& out);
  ServerStats stats() const;
  // Whether a datagram opens to a data packet (for loss that spares control frames).
  bool carries_data(View datagram) const;
  size_t sessions() const { return sessions_.size(); }
  // Forward: a packet read from the TUN goes to the session that owns its
  // destination address, over the transport that session last used.
  void reply(View ip_packet, uint64_t now, std::vector<Outgoing>& out);
  // Forward: the client packets for the TUN since the last call, in order.
  void take_forwarded(std::vector<Bytes>& into);

  std::function<void(const std::string&)> log;
  // Data packets leave with their ciphers still to run (finish_data), so
  // the caller can run them outside its lock, in parallel.
  bool defer_data_sealing = false;

 private:
  struct Session;
  struct KeyPair {
    Key32 priv;
    Key32 pub;
  };

  void handshake(PeerId from, uint32_t seq, View body, uint64_t now, std::vector<Outgoing>& out);
  void control(PeerId from, uint32_t seq, uint8_t cmd, uint64_t sid, View body, uint64_t now,
               std::vector<Outgoing>& out);
  void data(PeerId from, View payload, uint64_t now, std::vector<Outgoing>& out);
  void message(Session& s, bool request, uint32_t id, View joined, uint64_t now, std::vector<Outgoing>& out);
  void login(Session& s, uint32_t id, View data, uint64_t now, std::vector<Outgoing>& out);
  bool credentials_match(const LoginRequest& req) const;
  void ip_packet(Session& s, uint8_t kind, Bytes packet, uint64_t now, std::vector<Outgoing>& out);
  void send_packet(Session& s, uint8_t kind, View packet, uint64_t now, std::vector<Outgoing>& out);

  uint32_t next_seq(Session& s);
  void send_control(Session& s, uint8_t cmd, View fields, bool encrypted, bool reliable, uint64_t now,
                    std::vector<Outgoing>& out);
  void send_message(Session& s, bool response, uint32_t id, View frame, uint64_t now, std::vector<Outgoing>& out);
  void send_notice(Session& s, std::string_view name, View body, uint64_t now, std::vector<Outgoing>& out);
  void send_data(Session& s, uint8_t kind, View body, std::vector<Outgoing>& out);
  void send_close(Session& s, uint64_t now, std::vector<Outgoing>& out);
  void emit(PeerId peer, View payload, bool data, std::vector<Outgoing>& out);
  void note(const std::string& text) const;
  uint32_t assign_address(const Session& s, uint64_t uid);
  void release_address(const Session& s);

  ServerOptions opts_;
  std::vector<KeyPair> keys_;
  uint64_t next_sid_;
  std::map<uint64_t, std::unique_ptr<Session>> sessions_;
  std::map<uint32_t, uint64_t> owners_;  // tunnel address -> session id
  std::vector<Bytes> forwarded_;
  ServerStats stats_;
  XorShift rng_;
};

}  // namespace tvx::access
