/*
 * Plays the client's side of the tunnel so that tests can drive the server: it builds sealed
 * datagrams and takes apart the ones that come back. handshake() comes first, and accept() then
 * adopts the session id that later frames carry. A control frame has its body sealed under
 * aes_key, then goes behind a zero marker byte into an envelope under shuf. Data packets share the
 * envelope but have a non-zero first byte, which is how open() and open_data() each ignore the
 * other's traffic. Control frames and message ids draw on one number counter.
 */
#include "mini_client.h"

#include "packet.h"
#include "proto.h"

namespace tvx::access {

MiniClient::MiniClient(Bytes shuf_key, Key32 spub, size_t aes_len) : server_pub(spub), shuf(std::move(shuf_key)) {
  priv = random_key();
  pub = x25519_public(priv);
  aes_key.resize(aes_len);
  random_fill(aes_key.data(), aes_key.size());
}

Bytes MiniClient::handshake(const std::string& devuuid, const std::string& app) {
  handshake_seq = next();
  HandshakeSecret s;
  s.server_pub.assign(server_pub.begin(), server_pub.end());
  s.aes_key = aes_key;
  s.devuuid.assign(devuuid.begin(), devuuid.end());
  s.app_name.assign(app.begin(), app.end());
  auto shared = x25519_shared(priv, server_pub);
  // The same number goes into the seal and the header, and accept() later compares the number the
  // server echoes with it. A second handshake() replaces it, so an answer to the first one no
  // longer fits.
  auto secret = seal_handshake_secret(s, *shared, handshake_seq);
  Bytes body;
  put_blob(body, View(server_pub));
  put_blob(body, View(pub));
  put_blob(body, view(*secret));
  Header h{handshake_seq, kFlagsMessage, kHandshake, 0};
  return *seal(view(control_payload(h, view(body))), view(shuf), rng_);
}

std::optional<Inbound> MiniClient::open(View datagram) {
  auto o = open_envelope(datagram, view(shuf));
  if (!o.payload || o.payload->empty() || (*o.payload)[0] != 0) return std::nullopt;
  auto h = decode_header(View(*o.payload).subspan(1));
  if (!h) return std::nullopt;
  View body = View(*o.payload).subspan(1 + kHeaderSize);
  Inbound in;
  in.header = *h;
  // These commands carry a plain body, so they return before decryption and before the duplicate
  // check; their dup stays false.
  if (h->cmd == kClose || h->cmd == kKeyChange || h->cmd == kClosePlain) {
    in.fields.assign(body.begin(), body.end());
    return in;
  }
  auto f = open_body(view(aes_key), h->seq, body);
  if (!f) return std::nullopt;
  in.fields = std::move(*f);
  // Recorded only after the body opened, so a frame that fails to decrypt does not use up its
  // number. A repeat is still returned, just marked.
  in.dup = !received_.insert(h->seq).second;
  return in;
}

bool MiniClient::accept(const Inbound& in) {
  if (in.header.cmd != kAccept) return false;
  Reader r(view(in.fields));
  Bytes echoed, ignored;
  uint64_t s = 0, value = 0;
  uint32_t hs = 0;
  if (!r.blob(echoed) || !r.u64(s) || !r.blob(ignored) || !r.u32(hs) || !r.u64(value)) return false;
  // The id inside the encrypted fields must equal the one in the plain header, and the answer must
  // name our latest handshake and our public key. sid stays untouched unless all three hold.
  if (s != in.header.sid || hs != handshake_seq || echoed != Bytes(pub.begin(), pub.end())) return false;
  sid = s;
  return true;
}

std::vector<Bytes> MiniClient::message(uint8_t single_cmd, const std::string& name, View data, uint32_t* id_out) {
  Bytes body;
  put_blob(body, view(name));
  put_blob(body, view(lz4_frame_compress(data)));
  // Names the message as a whole. A single frame also uses it as its sequence number; fragments
  // draw their own, so three fragments of message 800 are frames 801 to 803.
  uint32_t m = next();
  if (id_out) *id_out = m;
  std::vector<Bytes> out;
  auto frame = [&](uint32_t seq, uint8_t cmd, View fields) {
    Header h{seq, kFlagsMessage, cmd, sid};
    auto sealed = seal_body(view(aes_key), seq, fields);
    out.push_back(*seal(view(control_payload(h, view(*sealed))), view(shuf), rng_));
  };
  if (body.size() < kMaxChunk) {
    Bytes fields;
    put_be32(fields, m);
    put_blob(fields, view(body));
    frame(m, single_cmd, view(fields));
    return out;
  }
  // A body of exactly kMaxChunk bytes gives two frames, the last with an empty chunk.
  size_t count = body.size() / kMaxChunk + 1;
  std::vector<uint32_t> seqs;
  for (size_t i = 0; i < count; ++i) seqs.push_back(next());
  for (size_t i = 0; i < count; ++i) {
    bool last = i + 1 == count;
    Bytes fields;
    put_be32(fields, m);
    // Only the last fragment names the first one's number, which marks where the run begins.
    if (last) put_be32(fields, seqs[0]);
    size_t at = i * kMaxChunk;
    put_blob(fields, View(body).subspan(at, std::min(kMaxChunk, body.size() - at)));
    uint8_t cmd = single_cmd == kRequest ? (last ? kRequestLast : kRequestFrag) : (last ? kNoticeLast : kNoticeFrag);
    frame(seqs[i], cmd, view(fields));
  }
  return out;
}

Bytes MiniClient::ack(uint32_t a) {
  uint32_t seq = next();
  Header h{seq, kFlagsAck, kAck, sid};
  auto sealed = seal_body(view(aes_key), seq, view(ack_fields({{a, a}})));
  return *seal(view(control_payload(h, view(*sealed))), view(shuf), rng_);
}

Bytes MiniClient::data(uint8_t kind, View body) {
  auto p = build_client_data(kind, sid, body, view(aes_key));
  return *seal(view(*p), view(shuf), rng_);
}

std::optional<std::pair<uint8_t, Bytes>> MiniClient::open_data(View datagram) {
  auto o = open_envelope(datagram, view(shuf));
  if (!o.payload || o.payload->empty() || (*o.payload)[0] == 0) return std::nullopt;
  return open_server_data(view(*o.payload), view(aes_key));
}

Bytes MiniClient::login_body(uint64_t uid, const std::string& token) {
  Bytes dev;
  put_len_field(dev, 1, view(std::string_view("dev-1")));
  put_len_field(dev, 2, view(std::string_view("1.0.0")));
  put_len_field(dev, 3, view(std::string_view("linux")));
  put_key(dev, 4, 0);
  put_varint(dev, 3);
  put_key(dev, 5, 0);
  put_varint(dev, 1);
  LoginRequest r;
  r.uid = uid;
  r.token.assign(token.begin(), token.end());
  r.devinfo = dev;
  r.time_ms = 1700000000123;
  r.has_flag = true;
  return encode_login_request(r);
}

std::vector<Inbound> open_all(MiniClient& c, const std::vector<Bytes>& datagrams) {
  std::vector<Inbound> out;
  for (const auto& d : datagrams)
    if (auto in = c.open(view(d))) out.push_back(std::move(*in));
  return out;
}

}  // namespace tvx::access
