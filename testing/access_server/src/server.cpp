#include "server.h"

#include <openssl/crypto.h>

#include <set>
#include <sstream>

#include "control.h"
#include "envelope.h"
#include "fec.h"
#include "kcp.h"
#include "packet.h"
#include "proto.h"

namespace tvx::access {
namespace {
constexpr uint64_t kResendMs = 300;
// Counts the first transmission too. With steady ticks this limit is met after about 16 * 300 ms,
// so kGiveUpMs matters only when ticks come rarely.
constexpr uint32_t kMaxSends = 16;
constexpr uint64_t kGiveUpMs = 30000;
constexpr uint64_t kIdleMs = 300000;
constexpr size_t kMaxPartials = 64;
constexpr size_t kMaxChunks = 64;
constexpr size_t kReceivedWindow = 8192;
constexpr uint8_t kKindRaw = 0x45;

// The highest byte comes first: 0x0A080002 gives 10.8.0.2.
std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

// The range test depends on the numeric order of the command constants. In control, whatever
// passes here and is neither kRequest nor kNotice is handled as a fragment.
bool needs_ack(uint8_t cmd) { return cmd == kRequest || cmd == kNotice || (cmd >= kRequestFrag && cmd <= kNoticeLast); }
}  // namespace

struct Server::Session {
  uint64_t sid = 0;
  PeerId peer = 0;
  Key32 client_pub{};
  Key32 server_pub{};
  uint32_t handshake_seq = 0;
  Bytes aes_key;
  std::string devuuid;
  uint32_t seq = 0;
  uint64_t last_rx = 0;
  uint64_t close_at = 0;
  bool closed = false;
  bool logged_in = false;
  uint64_t uid = 0;
  // A control frame awaiting acknowledgement, stored before the outer envelope is applied. A
  // resend therefore keeps its frame number and body but is enveloped again by emit.
  struct Pending {
    Bytes payload;
    uint64_t first = 0;
    uint64_t next = 0;
    uint32_t sends = 1;
  };
  std::map<uint32_t, Pending> pending;
  // Frame numbers already handled, kept so that a resent frame is acknowledged again but not acted
  // on twice.
  std::set<uint32_t> received;
  // Fragments of one message, keyed by frame number. first and last stay unset until the closing
  // fragment arrives, because it alone tells where the message begins.
  struct Partial {
    std::map<uint32_t, Bytes> chunks;
    std::optional<uint32_t> first, last;
  };
  std::map<uint32_t, Partial> partials;
  Fec fec;
  Kcp kcp;
  uint32_t tunnel_ip = 0;          // handed out in the login answer; 0 before
  uint8_t transport = kKindFec;    // the data kind the client last sent
  ~Session() { OPENSSL_cleanse(aes_key.data(), aes_key.size()); }
};

std::string ServerStats::line() const {
  std::ostringstream o;
  o << "stats datagrams_in=" << datagrams_in << " dropped=" << dropped << " handshakes=" << handshakes
    << " key_changes=" << key_changes << " logins_accepted=" << logins_accepted << " logins_refused=" << logins_refused
    << " pings=" << pings << " closes=" << closes << " acks_in=" << acks_in << " acks_out=" << acks_out
    << " retransmits=" << retransmits << " packets_in=" << packets_in << " packet_bytes_in=" << packet_bytes_in
    << " packets_out=" << packets_out << " pings_answered=" << pings_answered << " fec_rebuilt=" << fec_rebuilt << " fec_reports_in=" << fec_reports_in
    << " fec_reports_out=" << fec_reports_out << " fec_last_peer_report=" << fec_last_peer_report
    << " fec_last_measured=" << fec_last_measured << " fec_data_shards=" << fec_data_shards
    << " fec_parity_shards=" << fec_parity_shards << " fec_smoothed=" << fec_smoothed << " kcp_segments_in=" << kcp_segments_in
    << " kcp_retransmits=" << kcp_retransmits << " forward_unrouted=" << forward_unrouted
    << " forward_foreign_src=" << forward_foreign_src;
  return o.str();
}

// keys_.front() must remain the configured key: public_key returns it, and the key change mode
// recognises clients still using it by that position.
Server::Server(ServerOptions opts) : opts_(std::move(opts)), rng_(opts_.seed) {
  keys_.push_back({opts_.private_key, x25519_public(opts_.private_key)});
  next_sid_ = opts_.session_id;
}

Server::~Server() {
  if (opts_.expect_token) OPENSSL_cleanse(opts_.expect_token->data(), opts_.expect_token->size());
  for (auto& k : keys_) OPENSSL_cleanse(k.priv.data(), k.priv.size());
  OPENSSL_cleanse(opts_.private_key.data(), opts_.private_key.size());
}

void Server::note(const std::string& text) const {
  if (log) log(text);
}

// Session counters are added to a copy, so stats_ is not changed and repeated calls do not count
// twice. Only sessions still in the map contribute; for the last-value fields, the highest session
// id with a value wins.
ServerStats Server::stats() const {
  ServerStats s = stats_;
  for (const auto& [sid, sess] : sessions_) {
    const auto& f = sess->fec.stats();
    s.fec_rebuilt += f.rebuilt;
    s.fec_reports_in += f.reports_in;
    s.fec_reports_out += f.reports_out;
    if (f.last_peer_report >= 0) s.fec_last_peer_report = f.last_peer_report;
    if (f.last_measured >= 0) s.fec_last_measured = f.last_measured;
    if (f.frames_in > 0) {
      s.fec_data_shards = sess->fec.setting().first;
      s.fec_parity_shards = sess->fec.setting().second;
      s.fec_smoothed = sess->fec.smoothed();
    }
    s.kcp_segments_in += sess->kcp.stats().segments_in;
    s.kcp_retransmits += sess->kcp.stats().retransmits;
  }
  return s;
}

void Server::emit(PeerId peer, View payload, bool data, std::vector<Outgoing>& out) {
  auto sealed = seal(payload, view(opts_.shuf_key), rng_);
  if (sealed) out.push_back({peer, std::move(*sealed), data, nullptr});
}

uint32_t Server::next_seq(Session& s) {
  // Zero is skipped on wrap-around: 0xFFFFFFFF is followed by 1. Code that predicts the next
  // number has to apply the same rule.
  if (++s.seq == 0) s.seq = 1;
  return s.seq;
}

void Server::send_control(Session& s, uint8_t cmd, View fields, bool encrypted, bool reliable, uint64_t now,
                          std::vector<Outgoing>& out) {
  Header h;
  // The number is taken first because the body is sealed under it. It stays used up even if
  // sealing fails.
  h.seq = next_seq(s);
  h.cmd = cmd;
  h.sid = s.sid;
  h.flags = cmd == kAck ? kFlagsAck : kFlagsMessage;
  Bytes payload;
  if (encrypted) {
    auto body = seal_body(view(s.aes_key), h.seq, fields);
    if (!body) return;
    payload = control_payload(h, view(*body));
  } else {
    payload = control_payload(h, fields);
  }
  emit(s.peer, view(payload), false, out);
  // Comes after emit because the payload is moved away here. The 1 counts the transmission just
  // made.
  if (reliable) s.pending[h.seq] = {std::move(payload), now, now + kResendMs, 1};
}

void Server::send_message(Session& s, bool response, uint32_t id, View frame, uint64_t now,
                          std::vector<Outgoing>& out) {
  if (frame.size() < kMaxChunk) {
    Bytes fields;
    put_be32(fields, id);
    put_blob(fields, frame);
    send_control(s, response ? kResponse : kNotice, view(fields), true, true, now, out);
    return;
  }
  // A length that is an exact multiple of kMaxChunk ends with an empty fragment: 2 * kMaxChunk
  // bytes make three frames, the third with no data.
  size_t count = frame.size() / kMaxChunk + 1;
  // Predicts the number next_seq will give the first fragment. The fragments need consecutive
  // numbers, so no other frame of this session may be sent inside the loop.
  uint32_t first = s.seq + 1 == 0 ? 1 : s.seq + 1;
  for (size_t i = 0; i < count; ++i) {
    bool last = i + 1 == count;
    size_t at = i * kMaxChunk;
    Bytes fields;
    put_be32(fields, id);
    if (last) put_be32(fields, first);
    put_blob(fields, frame.subspan(at, std::min(kMaxChunk, frame.size() - at)));
    uint8_t cmd = response ? (last ? kResponseLast : kResponseFrag) : (last ? kNoticeLast : kNoticeFrag);
    send_control(s, cmd, view(fields), true, true, now, out);
  }
}

// A notice packs name and body together and compresses both, whereas a response sends only its
// compressed frame, matched to the request by id.
void Server::send_notice(Session& s, std::string_view name, View body, uint64_t now, std::vector<Outgoing>& out) {
  Bytes msg;
  put_blob(msg, view(name));
  put_blob(msg, body);
  Bytes frame = lz4_frame_compress(view(msg));
  uint32_t id = s.seq + 1 == 0 ? 1 : s.seq + 1;  // the id is the first frame's number
  send_message(s, false, id, view(frame), now, out);
}

void Server::send_data(Session& s, uint8_t kind, View body, std::vector<Outgoing>& out) {
  if (defer_data_sealing) {
    auto p = std::make_shared<PendingData>();
    p->kind = kind;
    p->frame = lz4_frame_compress(body);
    p->aes_key.assign(s.aes_key.begin(), s.aes_key.end());
    p->draws = draw_envelope(1 + (4 + p->frame.size() + 15) / 16 * 16, rng_);
    out.push_back({s.peer, {}, true, std::move(p)});
    return;
  }
  auto packet = build_server_data(kind, body, view(s.aes_key));
  if (packet) emit(s.peer, view(*packet), true, out);
}

std::optional<Bytes> finish_data(const PendingData& p, View shuf_key) {
  auto payload = build_server_data_from_frame(p.kind, view(p.frame), view(p.aes_key));
  if (!payload) return std::nullopt;
  return seal_drawn(view(*payload), shuf_key, p.draws);
}

// Each copy gets its own frame number from send_control. The session is only marked closed here;
// the caller releases its address and erases it.
void Server::send_close(Session& s, uint64_t now, std::vector<Outgoing>& out) {
  // Closes are never acknowledged, so a few copies ride out a lossy path.
  for (int i = 0; i < 3; ++i) {
    if (opts_.close_cmd == kCloseSealed) {
      send_control(s, kCloseSealed, {}, true, false, now, out);
    } else {
      Bytes fields;
      put_blob(fields, View(s.server_pub));
      send_control(s, opts_.close_cmd, view(fields), false, false, now, out);
    }
  }
  s.closed = true;
  ++stats_.closes;
  note("close sid=" + std::to_string(s.sid) + " cmd=" + std::to_string(opts_.close_cmd));
}

// Opens the envelope just as receive does but touches no counters or sessions, so it can be called
// on a datagram before that datagram is fed in.
bool Server::carries_data(View datagram) const {
  auto opened = open_envelope(datagram, view(opts_.shuf_key));
  return opened.payload && !opened.payload->empty() && (*opened.payload)[0] != 0;
}

void Server::receive(PeerId from, View datagram, uint64_t now, std::vector<Outgoing>& out) {
  ++stats_.datagrams_in;
  auto opened = open_envelope(datagram, view(opts_.shuf_key));
  if (!opened.payload || opened.payload->empty()) {
    ++stats_.dropped;
    return;
  }
  View payload = view(*opened.payload);
  // A nonzero first byte marks a data packet. Zero marks a control frame, with the header and then
  // the body behind it.
  if (payload[0] != 0) {
    data(from, payload, now, out);
    return;
  }
  auto h = decode_header(payload.subspan(1));
  if (!h) {
    ++stats_.dropped;
    return;
  }
  View body = payload.subspan(1 + kHeaderSize);
  if (h->cmd == kHandshake)
    handshake(from, h->seq, body, now, out);
  else
    control(from, h->seq, h->cmd, h->sid, body, now, out);
}

void Server::handshake(PeerId from, uint32_t seq, View body, uint64_t now, std::vector<Outgoing>& out) {
  auto hs = parse_handshake(body);
  if (!hs) {
    ++stats_.dropped;
    return;
  }
  const KeyPair* key = nullptr;
  for (const auto& k : keys_)
    if (View(k.pub).size() == hs->server_pub.size() && std::equal(k.pub.begin(), k.pub.end(), hs->server_pub.begin()))
      key = &k;
  if (key == nullptr) {
    ++stats_.dropped;
    note("handshake for an unknown server key");
    return;
  }
  auto shared = x25519_shared(key->priv, hs->client_pub);
  if (!shared) {
    ++stats_.dropped;
    return;
  }
  auto secret = open_handshake_secret(view(hs->secret), *shared, seq);
  OPENSSL_cleanse(shared->data(), shared->size());
  // The server key named inside the sealed secret must equal the one sent outside it, and the AES
  // key must have a usable length, before any session state changes.
  if (!secret || !valid_aes_key(secret->aes_key.size()) || secret->server_pub != hs->server_pub) {
    ++stats_.dropped;
    note("handshake secret does not open");
    return;
  }

  // A repeated handshake gets the same session and a fresh copy of its answer.
  for (auto& [sid, s] : sessions_) {
    if (s->peer == from && s->handshake_seq == seq && s->client_pub == hs->client_pub && !s->closed) {
      for (auto& [pseq, p] : s->pending)
        if (p.payload.size() > 7 && p.payload[7] == kAccept) emit(s->peer, view(p.payload), false, out);
      return;
    }
  }

  // Only clients using the configured key are redirected. Their next handshake names the second
  // key, fails this test and goes on to a normal session.
  if (opts_.login == LoginMode::KeyChange && key == &keys_.front()) {
    if (keys_.size() == 1) {
      Key32 priv = random_key();
      // Adding to keys_ may move its elements and leave key dangling, so this branch must not use
      // key afterwards. The second key is created once and then offered to every redirected
      // client.
      keys_.push_back({priv, x25519_public(priv)});
      OPENSSL_cleanse(priv.data(), priv.size());
    }
    // A throwaway session gives send_control a peer and a frame number. It is never stored, so the
    // frame cannot be sent reliably; a client that misses it has to repeat the handshake.
    Session tmp;
    tmp.peer = from;
    tmp.aes_key = secret->aes_key;
    tmp.seq = rng_.next() % 100000;
    // The proof is keyed to the number of the frame that carries it.
    auto proof = cbc_crypt(view(secret->aes_key), view(iv_from_number(tmp.seq + 1)), View(hs->client_pub), true);
    if (!proof) return;
    Bytes fields;
    put_blob(fields, View(keys_.back().pub));
    put_blob(fields, view(*proof));
    send_control(tmp, kKeyChange, view(fields), false, false, now, out);
    ++stats_.key_changes;
    note("key change sent");
    return;
  }

  auto s = std::make_unique<Session>();
  // A configured id is used for the first session and counted up from there. Zero, or an id still
  // in use, is replaced by random draws until one is free.
  if (next_sid_ == 0 || sessions_.count(next_sid_)) {
    do {
      random_fill(reinterpret_cast<uint8_t*>(&next_sid_), sizeof next_sid_);
    } while (next_sid_ == 0 || sessions_.count(next_sid_));
  }
  s->sid = next_sid_++;
  s->peer = from;
  s->client_pub = hs->client_pub;
  s->server_pub = key->pub;
  s->handshake_seq = seq;
  s->aes_key = secret->aes_key;
  s->devuuid.assign(secret->devuuid.begin(), secret->devuuid.end());
  s->seq = static_cast<uint32_t>(rng_.next() % 100000) + 1;
  s->last_rx = now;
  if (opts_.close_after_ms) s->close_at = now + opts_.close_after_ms;
  // Drop this peer's older sessions: the client starts over with each handshake.
  // Its set of frame numbers seen outlives its sessions, so ours carry on
  // where the old session stopped instead of maybe repeating one.
  for (const auto& [osid, old] : sessions_) {
    if (old->peer != from) continue;
    // If the old session stopped at 70000 and the new one drew 1200, the accept goes out as 70001.
    s->seq = std::max(s->seq, old->seq);
    release_address(*old);
  }
  // Must follow the loop above, which still reads the old sessions, and precede the insertion
  // below, because the new session has the same peer.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second->peer == from; });

  Bytes fields;
  put_blob(fields, View(s->client_pub));
  put_be64(fields, s->sid);
  put_blob(fields, {});
  put_be32(fields, seq);
  put_be64(fields, now);
  // Taken before the pointer is moved into the map. The Session itself stays where it is, so the
  // reference remains valid.
  Session& ref = *s;
  sessions_.emplace(s->sid, std::move(s));
  send_control(ref, kAccept, view(fields), true, true, now, out);
  ++stats_.handshakes;
  note("handshake accepted sid=" + std::to_string(ref.sid) + " key_len=" + std::to_string(ref.aes_key.size()));
}

void Server::control(PeerId from, uint32_t seq, uint8_t cmd, uint64_t sid, View body, uint64_t now,
                     std::vector<Outgoing>& out) {
  auto it = sessions_.find(sid);
  if (it == sessions_.end() || it->second->closed) {
    ++stats_.dropped;
    return;
  }
  Session& s = *it->second;
  auto fields = open_body(view(s.aes_key), seq, body);
  if (!fields) {
    ++stats_.dropped;
    return;
  }
  // Peer and idle clock change only once the body has opened under the session key. From then on
  // answers follow the client to its new address.
  s.peer = from;
  s.last_rx = now;
  // Acknowledged before the duplicate check: a repeated frame may mean that the earlier
  // acknowledgement was lost, and without a new one the client would go on resending.
  if (needs_ack(cmd)) {
    Bytes ack = ack_fields({{seq, seq}});
    send_control(s, kAck, view(ack), true, false, now, out);
    ++stats_.acks_out;
  }
  if (!s.received.insert(seq).second) return;
  // The set is ordered by number, so the lowest one is forgotten when the window is full.
  if (s.received.size() > kReceivedWindow) s.received.erase(s.received.begin());

  if (cmd == kAck) {
    auto ranges = parse_ack_fields(view(*fields));
    if (!ranges) return;
    ++stats_.acks_in;
    // An acknowledgement may cover many frames. Whatever falls inside one of its ranges leaves
    // pending and is no longer resent.
    for (const auto& r : *ranges) std::erase_if(s.pending, [&](const auto& kv) { return seq_in_range(kv.first, r); });
    return;
  }
  if (!needs_ack(cmd)) return;
  bool request = cmd == kRequest || cmd == kRequestFrag || cmd == kRequestLast;
  bool last_of_many = cmd == kRequestLast || cmd == kNoticeLast;
  auto frag = parse_fragment(view(*fields), last_of_many);
  if (!frag) return;
  if (cmd == kRequest || cmd == kNotice) {
    message(s, request, frag->message_id, view(frag->chunk), now, out);
    return;
  }
  auto pit = s.partials.find(frag->message_id);
  if (pit == s.partials.end()) {
    // When the table is full, the partial message with the lowest id makes room.
    if (s.partials.size() >= kMaxPartials) s.partials.erase(s.partials.begin());
    pit = s.partials.emplace(frag->message_id, Session::Partial{}).first;
  }
  auto& part = pit->second;
  // Checked before storing, so 64 fragments are accepted and one more discards the whole message.
  if (part.chunks.size() >= kMaxChunks) {
    s.partials.erase(pit);
    return;
  }
  part.chunks[seq] = std::move(frag->chunk);
  if (frag->first_seq) {
    part.first = frag->first_seq;
    part.last = seq;
  }
  if (!part.first) return;
  Bytes joined;
  // Runs again after each fragment once the closing one is known, so arrival order does not
  // matter. For frames 10 to 12 arriving as 12, 10, 11, the walk stops at 10, then at 11, and
  // finally joins all three.
  for (uint32_t n = *part.first;; ++n) {
    auto c = part.chunks.find(n);
    if (c == part.chunks.end()) return;
    append(joined, view(c->second));
    if (n == *part.last) break;
  }
  // The id is copied out first because erasing the entry invalidates pit.
  uint32_t id = pit->first;
  s.partials.erase(pit);
  message(s, request, id, view(joined), now, out);
}

void Server::message(Session& s, bool request, uint32_t id, View joined, uint64_t now, std::vector<Outgoing>& out) {
  Reader r(joined);
  Bytes name, frame;
  if (!r.blob(name) || !r.blob(frame)) return;
  Bytes data = lz4_frame_decompress(view(frame));
  std::string n(name.begin(), name.end());
  if (request && n == "qauth") {
    login(s, id, view(data), now, out);
    // The decompressed request holds the login token, so it is wiped once login is done with it.
    OPENSSL_cleanse(data.data(), data.size());
    return;
  }
  if (!request && n == ".ping") {
    ++stats_.pings;
    note("keep-alive sid=" + std::to_string(s.sid));
    if (opts_.answer_pings) send_notice(s, ".pong", view(std::string_view("pong")), now, out);
    return;
  }
  note(std::string(request ? "request" : "notice") + " name=" + n + " bytes=" + std::to_string(data.size()));
  // Other requests get an empty compressed frame as their answer, so the client is not left
  // waiting. Other notices are only logged.
  if (request) send_message(s, true, id, view(lz4_frame_compress({})), now, out);
}

// An expectation that is not set matches anything. Lengths are compared first because
// CRYPTO_memcmp reads the same number of bytes from both sides.
bool Server::credentials_match(const LoginRequest& req) const {
  if (opts_.expect_uid && req.uid != *opts_.expect_uid) return false;
  if (opts_.expect_token) {
    const Bytes& want = *opts_.expect_token;
    if (req.token.size() != want.size() || CRYPTO_memcmp(req.token.data(), want.data(), want.size()) != 0)
      return false;
  }
  return true;
}

void Server::login(Session& s, uint32_t id, View data, uint64_t now, std::vector<Outgoing>& out) {
  std::string error;
  auto req = decode_login_request(data, error);
  LoginResponse resp;
  if (!req) {
    note("login refused: " + error);
    resp.ret = 2;
    resp.errstr = error;
    ++stats_.logins_refused;
  } else if (!credentials_match(*req)) {
    note("login refused: credentials differ from the expected ones, uid=" + std::to_string(req->uid));
    resp.ret = opts_.reject_ret;
    resp.errstr = "bad credentials";
    ++stats_.logins_refused;
  } else {
    note("login uid=" + std::to_string(req->uid) + " token_bytes=" + std::to_string(req->token.size()) +
         " cliver=" + req->cliver);
    switch (opts_.login) {
      case LoginMode::Silent:
        note("login left unanswered");
        return;
      case LoginMode::Reject:
        resp.ret = opts_.reject_ret;
        resp.errstr = "login refused";
        ++stats_.logins_refused;
        break;
      case LoginMode::WrongUid:
        resp.uid = req->uid + 1;
        ++stats_.logins_accepted;
        break;
      default:
        resp.uid = req->uid;
        resp.accesssrvip = "127.0.0.1";
        s.tunnel_ip = assign_address(s, req->uid);
        resp.clientip = dotted(s.tunnel_ip);
        resp.ipcountry = "CN";
        ++stats_.logins_accepted;
        s.logged_in = true;
        s.uid = req->uid;
        if (opts_.close_after_ms) s.close_at = now + opts_.close_after_ms;
        break;
    }
  }
  if (opts_.response_pad) {
    resp.opaque.resize(opts_.response_pad);
    rng_.fill(resp.opaque.data(), resp.opaque.size());
  }
  Bytes body = encode_login_response(resp);
  if (opts_.login == LoginMode::Garbage) body = {0x0A, 0x01, 0x00};  // ret as a length-delimited field
  send_message(s, true, id, view(lz4_frame_compress(view(body))), now, out);
  if (s.logged_in && opts_.welcome_bytes) {
    Bytes hello(opts_.welcome_bytes);
    rng_.fill(hello.data(), hello.size());
    send_notice(s, "welcome", view(hello), now, out);
  }
}

void Server::data(PeerId from, View payload, uint64_t now, std::vector<Outgoing>& out) {
  auto sid = data_packet_sid(payload);
  auto it = sid ? sessions_.find(*sid) : sessions_.end();
  if (it == sessions_.end() || it->second->closed) {
    ++stats_.dropped;
    return;
  }
  Session& s = *it->second;
  auto d = open_client_data(payload, view(s.aes_key));
  // The session id is carried twice, readable outside and sealed inside. Both must agree before
  // the packet counts as the session's own.
  if (!d || d->inner_sid != s.sid) {
    ++stats_.dropped;
    return;
  }
  s.peer = from;
  s.last_rx = now;
  // Remembered for reply, which has no incoming packet to take the transport from.
  if (d->kind == kKindFec || d->kind == kKindKcp) s.transport = d->kind;
  if (d->kind == kKindFec) {
    s.fec.tick(now);
    auto packets = s.fec.decode(view(d->contents));
    if (packets)
      for (auto& p : *packets) ip_packet(s, kKindFec, std::move(p), now, out);
    // Asked for after decode, so the report can take the frame just received into account.
    if (auto report = s.fec.take_loss_report()) send_data(s, kKindFec, view(*report), out);
  } else if (d->kind == kKindKcp) {
    auto replies = s.kcp.input(view(d->contents), now);
    if (!replies) return;
    // KCP's own replies go out before the delivered packets are handled, since those may produce
    // further segments.
    for (auto& r : *replies) send_data(s, kKindKcp, view(r), out);
    for (auto& p : s.kcp.take_delivered()) ip_packet(s, kKindKcp, std::move(p), now, out);
  } else {
    ++stats_.dropped;
  }
}

namespace {

// Sums big-endian 16-bit words, with an odd last byte padded by a zero low byte, then folds the
// carries back in. FF FF 00 02 adds up to 0x10001, folds to 2 and yields 0xFFFD.
uint16_t inet_checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Turns an IPv4 ICMP echo request into its reply in place; false for any other packet.
bool answer_ping(Bytes& p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  const size_t ihl = size_t(p[0] & 0x0F) * 4;
  const size_t total = size_t(p[2]) << 8 | p[3];
  // The order matters: total is checked against the buffer before p[ihl] is read. All tests
  // precede the first write, so a refused packet is left unchanged.
  if (ihl < 20 || total < ihl + 8 || total > p.size() || p[9] != 1 || p[ihl] != 8 || p[ihl + 1] != 0) return false;
  for (int i = 0; i < 4; ++i) std::swap(p[12 + i], p[16 + i]);
  p[8] = 64;
  // Checksum fields must be zero while their own sum is computed. The IP sum covers the header
  // only.
  p[10] = p[11] = 0;
  const uint16_t ip_sum = inet_checksum(p.data(), ihl);
  p[10] = uint8_t(ip_sum >> 8);
  p[11] = uint8_t(ip_sum);
  p[ihl] = 0;
  p[ihl + 2] = p[ihl + 3] = 0;
  // Runs to total rather than to the end of the buffer, so trailing bytes beyond the IP packet do
  // not spoil the sum.
  const uint16_t icmp_sum = inet_checksum(p.data() + ihl, total - ihl);
  p[ihl + 2] = uint8_t(icmp_sum >> 8);
  p[ihl + 3] = uint8_t(icmp_sum);
  return true;
}

}  // namespace

void Server::ip_packet(Session& s, uint8_t kind, Bytes packet, uint64_t now, std::vector<Outgoing>& out) {
  ++stats_.packets_in;
  stats_.packet_bytes_in += packet.size();
  if (opts_.data == DataReply::Forward) {
    // A foreign source address is only counted; the packet is forwarded all the same. Before login
    // tunnel_ip is 0, so ordinary sources count as foreign too.
    if (packet.size() >= 20 && (packet[0] >> 4) == 4 && get_be32(packet.data() + 12) != s.tunnel_ip)
      ++stats_.forward_foreign_src;
    forwarded_.push_back(std::move(packet));
    return;
  }
  if (opts_.data == DataReply::Count) return;
  // In Ping mode a packet that is not an echo request falls through and is echoed unchanged.
  if (opts_.data == DataReply::Ping && answer_ping(packet)) ++stats_.pings_answered;
  ++stats_.packets_out;
  if (opts_.data == DataReply::Raw)
    send_data(s, kKindRaw, view(packet), out);
  else
    send_packet(s, kind, view(packet), now, out);
}

void Server::send_packet(Session& s, uint8_t kind, View packet, uint64_t now, std::vector<Outgoing>& out) {
  if (kind == kKindFec) {
    s.fec.tick(now);
    // One packet may produce several FEC frames, and each travels as a data packet of its own.
    for (auto& f : s.fec.encode(packet)) send_data(s, kKindFec, view(f), out);
  } else {
    auto segs = s.kcp.send(packet, now);
    if (segs)
      for (auto& g : *segs) send_data(s, kKindKcp, view(g), out);
  }
}

void Server::reply(View packet, uint64_t now, std::vector<Outgoing>& out) {
  Session* owner = nullptr;
  if (packet.size() >= 20 && (packet[0] >> 4) == 4) {
    // Bytes 16 to 19 of an IPv4 header hold the destination. It leads to a session id in owners_
    // and from there to a session that must still be open; otherwise the packet is counted as
    // unrouted.
    auto o = owners_.find(get_be32(packet.data() + 16));
    if (o != owners_.end()) {
      auto it = sessions_.find(o->second);
      if (it != sessions_.end() && !it->second->closed) owner = it->second.get();
    }
  }
  if (owner == nullptr) {
    ++stats_.forward_unrouted;
    return;
  }
  ++stats_.packets_out;
  send_packet(*owner, owner->transport, packet, now, out);
}

void Server::take_forwarded(std::vector<Bytes>& into) {
  // An empty vector is swapped in, which hands over the packets without moving them one by one and
  // keeps its capacity for the next round.
  if (into.empty()) {
    into.swap(forwarded_);
    return;
  }
  for (auto& p : forwarded_) into.push_back(std::move(p));
  forwarded_.clear();
}

uint32_t Server::assign_address(const Session& s, uint64_t uid) {
  if (s.tunnel_ip != 0) return s.tunnel_ip;
  if (opts_.address_per_uid) {
    for (auto& [address, owner] : owners_) {
      auto it = sessions_.find(owner);
      if (it == sessions_.end() || it == sessions_.find(s.sid) || !it->second->logged_in || it->second->uid != uid) continue;
      // The earlier session stays, but packets for the address go to the new one.
      owner = s.sid;
      return address;
    }
  }
  for (uint32_t a = opts_.first_client_ip;; ++a) {
    auto [it, fresh] = owners_.emplace(a, s.sid);
    if (fresh || it->second == s.sid) return a;
  }
}

void Server::release_address(const Session& s) {
  auto it = owners_.find(s.tunnel_ip);
  // The owner is compared as well, so a session cannot give up an address that is recorded for
  // another.
  if (it != owners_.end() && it->second == s.sid) owners_.erase(it);
}

void Server::tick(uint64_t now, std::vector<Outgoing>& out) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = *it->second;
    // A session idle for exactly kIdleMs still lives; one millisecond more ends it, without a
    // close frame.
    if (s.closed || now > s.last_rx + kIdleMs) {
      if (!s.closed) note("session expired sid=" + std::to_string(s.sid));
      release_address(s);
      it = sessions_.erase(it);
      continue;
    }
    if (s.close_at && now >= s.close_at) {
      send_close(s, now, out);
      release_address(s);
      it = sessions_.erase(it);
      continue;
    }
    for (auto p = s.pending.begin(); p != s.pending.end();) {
      // The unsigned subtraction requires that now never runs backwards between calls.
      if (p->second.sends >= kMaxSends || now - p->second.first >= kGiveUpMs) {
        p = s.pending.erase(p);
        continue;
      }
      if (now >= p->second.next) {
        emit(s.peer, view(p->second.payload), false, out);
        ++p->second.sends;
        p->second.next = now + kResendMs;
        ++stats_.retransmits;
      }
      ++p;
    }
    s.fec.tick(now);
    // KCP sends its own due segments here, apart from the pending list, which holds control frames
    // only.
    for (auto& g : s.kcp.flush(now)) send_data(s, kKindKcp, view(g), out);
    ++it;
  }
}

}  // namespace tvx::access
