// The session's keys and the two server commands that change them.

#include "session.h"

#include <cstdlib>

#include "aes_cbc.h"
#include "frame_header.h"
#include "keys.h"

namespace tvx::plane {

// The arguments are moved into the members first, so the body must read the members; inside it the
// `_in` names are already emptied.
Session::Session(Bytes server_pub_in, Bytes client_priv_in, Bytes aes_key_in, Bytes shuf_key_in,
                 std::uint32_t initial_counter)
    : server_pub(std::move(server_pub_in)),
      aes_key(std::move(aes_key_in)),
      shuf_key(std::move(shuf_key_in)),
      client_priv(std::move(client_priv_in)),
      seq_counter(initial_counter) {
  aes_cipher = aes_cbc::Cipher::create(aes_key.view());
  shuf_cipher = aes_cbc::Cipher::create(shuf_key.view());
  // Checked before the KeyView below, which spans the full key size whatever the buffer really
  // holds.
  if (client_priv.size() != wire::kX25519KeySize) std::abort();
  const PublicKey pub = ecc::public_key(KeyView(client_priv.data(), wire::kX25519KeySize));
  client_pub.assign(pub.begin(), pub.end());
}

PlaneResult<Inbound> Session::accept_handshake(std::uint64_t h, ByteView body,
                                                std::uint64_t clock_ms) {
  // Id 0 stands for no session, so it cannot open one. While a session is up, a repeated reply
  // changes nothing, neither the id nor the rto.
  if (h == 0 || session_id != 0) return Inbound{inbound::Ignored{}};

  pack::PackReader r(body);
  auto echoed = r.bytes();
  auto sid = r.u64();
  auto ignored = r.bytes();
  auto handshake_seq = r.u32();
  auto value = r.u64();
  if (!echoed || !sid || !ignored || !handshake_seq || !value) return fail(PlaneError::malformed());

  if (*sid != h || *echoed != client_pub) return Inbound{inbound::Ignored{}};

  // The reply must name a handshake frame of ours that is still pending. One that arrives after
  // retransmit_due gave up on that frame is ignored.
  auto it = pending.find(*handshake_seq);
  if (it == pending.end()) return Inbound{inbound::Ignored{}};
  auto header = udp_frame::FrameHeader::decode(it->second.frame);
  if (!header || header->command != static_cast<std::uint8_t>(udp_frame::ControlCommand::Handshake)) {
    return Inbound{inbound::Ignored{}};
  }
  // Copied out first, since erasing the entry destroys it. Everything that can refuse the reply
  // has run by now, so a refused one leaves the session untouched.
  const std::uint64_t sent_ms = it->second.first_send_ms;
  pending.erase(it);

  session_id = h;
  ping_enabled = true;
  peer_dead = false;
  last_heard_ms = clock_ms;
  // Numbers of an earlier session carry its id and never reach the duplicate
  // test, so the window starts over with the new session's numbers.
  received.clear();

  // Measured from the first send, so any waits before a resend are included. A reply within the
  // same millisecond counts as 1, which keeps the rto above zero.
  std::uint64_t sample = clock_ms > sent_ms ? clock_ms - sent_ms : 0;
  if (sample == 0) sample = 1;
  // With the default rto of 230 and cap of 600, a sample of 80 gives 80 and one of 900 gives 600.
  // A sample above the cap is kept only if it still lowers the current rto.
  rto_ms = (sample < rto_cap_ms || sample < rto_ms) ? sample : rto_cap_ms;

  return Inbound{inbound::HandshakeAccepted{h, *value, *handshake_seq}};
}

// Replaces the server's public key, only while no session is up. The proof must decrypt, under the
// AES key and an IV derived from this frame's sequence number, to our own public key.
PlaneResult<Inbound> Session::accept_key_change(std::uint32_t seq, ByteView body) {
  if (session_id != 0) return Inbound{inbound::Ignored{}};

  pack::PackReader r(body);
  auto key = r.bytes();
  auto proof = r.bytes();
  if (!key || !proof) return fail(PlaneError::malformed());

  const aes_cbc::Iv iv = aes_cbc::generate_aes_iv_key(seq);
  auto plain = aes_cbc::cbc_crypt(aes_key.view(), iv, *proof, false);
  if (!plain) return fail(PlaneError::cipher());

  // A key equal to the current one is ignored too, so a repeated command is not reported as a
  // second change.
  if (*plain != client_pub || *key == server_pub) return Inbound{inbound::Ignored{}};

  server_pub = std::move(*key);
  ping_enabled = false;
  return Inbound{inbound::KeyChange{}};
}

}  // namespace tvx::plane
