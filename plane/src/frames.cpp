/*
 * Builds the datagrams a session sends on its control channel. A builder encrypts its plaintext,
 * puts a FrameHeader in front, and passes the frame on to be prefixed with a marker byte and
 * sealed in a shuffle envelope. Handshake and message frames are recorded with track_pending only
 * after sealing has worked, and in unsealed form, so that a resend can go through seal_due_frame
 * and get a new envelope. The session supplies the keys and the sequence counter, which the
 * builders advance.
 */
#include "frames.h"

#include "aes_cbc.h"
#include "frame_header.h"
#include "keys.h"
#include "pack.h"
#include "packet.h"

namespace tvx::plane {

namespace {

using udp_frame::ControlCommand;
using udp_frame::FrameHeader;

constexpr std::uint8_t cmd(ControlCommand c) { return static_cast<std::uint8_t>(c); }

// Header and AES-CBC body (IV from the sequence number) of an encrypted frame.
PlaneResult<Bytes> encrypted_frame(Session& s, std::uint32_t seq, std::uint8_t flags,
                                   std::uint8_t command, ByteView plaintext) {
  // The IV comes from the sequence number alone, so the seq used here and the one written into the
  // header below must stay the same value.
  const aes_cbc::Iv iv = aes_cbc::generate_aes_iv_key(seq);
  // A cipher context kept in the session is used when there is one; otherwise the call works from
  // the raw key.
  auto ct = s.aes_cipher ? s.aes_cipher->cbc_encrypt_padded(iv, plaintext, false)
                         : aes_cbc::encode_aes(s.aes_key.view(), plaintext, true, iv);
  if (!ct) return fail(PlaneError::cipher());
  pack::PackWriter w;
  FrameHeader{seq, flags, command, s.session_id}.encode(w);
  w.raw(*ct);
  return w.take();
}

}  // namespace

namespace {

Bytes with_marker(std::uint8_t marker, ByteView frame) {
  Bytes payload;
  payload.reserve(frame.size() + 1);
  payload.push_back(marker);
  payload.insert(payload.end(), frame.begin(), frame.end());
  return payload;
}

// Folds any shuffle error into the single seal error; the detail is dropped here.
PlaneResult<Bytes> sealed(Result<Bytes, shuffle::ShuffleError> r) {
  if (!r) return fail(PlaneError::seal());
  return std::move(*r);
}

PlaneResult<Bytes> seal_with_marker(Session& s, std::uint8_t marker, ByteView frame,
                                    XorShiftRng& rng) {
  // Without a prepared shuffle context the raw key is used, as in the overloads below that take a
  // bare key.
  if (!s.shuf_cipher) return sealed(shuffle::shuf_packet(with_marker(marker, frame), s.shuf_key.view(), rng));
  return sealed(shuffle::shuf_packet(with_marker(marker, frame), *s.shuf_cipher, rng));
}

}  // namespace

PlaneResult<Bytes> seal_control_frame(Session& s, ByteView frame, XorShiftRng& rng) {
  return seal_with_marker(s, udp_frame::kControlMarker, frame, rng);
}

PlaneResult<Bytes> seal_due_frame(Session& s, const DueFrame& due, XorShiftRng& rng) {
  return seal_with_marker(s, due.marker, due.frame, rng);
}

PlaneResult<Bytes> seal_control_frame(ByteView shuf_key, ByteView frame, XorShiftRng& rng) {
  return sealed(shuffle::shuf_packet(with_marker(udp_frame::kControlMarker, frame), shuf_key, rng));
}

PlaneResult<Bytes> seal_due_frame(ByteView shuf_key, const DueFrame& due, XorShiftRng& rng) {
  return sealed(shuffle::shuf_packet(with_marker(due.marker, due.frame), shuf_key, rng));
}

PlaneResult<Bytes> build_handshake_frame(Session& s, XorShiftRng& rng, std::uint64_t clock_ms) {
  const std::uint32_t seq = s.next_seq();

  // Carries the AES key, so the buffer is wiped when done.
  SecretBytes plain;
  {
    pack::PackWriter w;
    w.reserve(8 + 6 * 4 + s.server_pub.size() + s.aes_key.size() + s.devuuid.size() + s.app_name.size());
    w.u64(0).bytes(s.server_pub).bytes(s.aes_key.view()).bytes(s.devuuid).bytes(s.app_name)
        .bytes(s.reserved1).bytes(s.reserved2);
    plain = SecretBytes(w.take());
  }
  // The KeyView below reads 32 bytes from server_pub.data(), so this check has to come before it.
  if (s.server_pub.size() != wire::kX25519KeySize) return fail(PlaneError::with_text(kEccKeyLength));

  const aes_cbc::Iv iv = aes_cbc::generate_aes_iv_key(seq);
  auto secret = ecc::ecc_aes_encrypt(plain.view(), KeyView(s.client_priv.data(), wire::kX25519KeySize),
                                     KeyView(s.server_pub.data(), wire::kX25519KeySize), iv);
  if (!secret) return fail(PlaneError::key_agreement());

  pack::PackWriter w;
  // Only the low four bits of the session's header flags go on the wire.
  FrameHeader{seq, static_cast<std::uint8_t>(s.header_flags & 0x0F), cmd(ControlCommand::Handshake),
              s.session_id}
      .encode(w);
  // Both public keys stay outside the encrypted part: the receiver needs client_pub to reach the
  // same shared secret.
  w.bytes(s.server_pub).bytes(s.client_pub).bytes(*secret);
  Bytes frame = w.take();

  auto datagram = seal_control_frame(s, frame, rng);
  if (!datagram) return datagram;
  // A handshake has no separate message id, so its sequence number fills both places.
  s.track_pending(seq, seq, std::move(frame), clock_ms);
  return datagram;
}

PlaneResult<std::vector<Bytes>> build_message_frames(Session& s, std::uint8_t command,
                                                     std::uint32_t message_id, std::string_view name,
                                                     ByteView data, XorShiftRng& rng,
                                                     std::uint64_t clock_ms) {
  if (s.session_id == 0) return fail(PlaneError::with_text(kNoSession));

  // The login request carries the account token: every plaintext copy is wiped.
  SecretBytes body;
  {
    SecretBytes packed(lz4_frame::lz4_compress(data));
    pack::PackWriter bw;
    // Reserving for both fields up front keeps the writer from growing, which could leave an
    // unwiped copy of the body in freed memory.
    bw.reserve(8 + name.size() + packed.size());
    bw.str(name).bytes(packed.view());
    body = SecretBytes(bw.take());
  }
  const std::size_t n = body.size();
  const std::size_t k = n / udp_frame::kChunkSize;

  std::uint8_t mid_cmd, last_cmd;
  if (command == cmd(ControlCommand::Request)) {
    mid_cmd = cmd(ControlCommand::RequestFragment);
    last_cmd = cmd(ControlCommand::LastRequestFragment);
  } else if (command == cmd(ControlCommand::Notice)) {
    mid_cmd = cmd(ControlCommand::NoticeFragment);
    last_cmd = cmd(ControlCommand::LastNoticeFragment);
  } else {
    // Any command other than request or notice is fragmented with the response numbers.
    mid_cmd = cmd(ControlCommand::ResponseFragment);
    last_cmd = cmd(ControlCommand::LastResponseFragment);
  }

  // A body of a multiple of 1100 bytes ends with an empty fragment.
  const std::size_t count = n < udp_frame::kChunkSize ? 1 : k + 1;
  std::vector<std::uint32_t> seqs;
  seqs.reserve(count);
  if (count == 1) {
    // An unfragmented message uses message_id as its sequence number too, and so for its IV; no
    // new number is drawn.
    seqs.push_back(message_id);
  } else {
    for (std::size_t i = 0; i < count; ++i) seqs.push_back(s.next_seq());
  }

  const std::uint8_t flags = s.header_flags & 0x0F;
  std::vector<Bytes> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t a = std::min(n, i * udp_frame::kChunkSize);
    // The clamp shortens the last chunk: with n = 2500 and i = 2 the range is 2200 to 2500, and
    // with n = 1100 and i = 1 it is empty.
    const std::size_t b = std::min(n, (i + 1) * udp_frame::kChunkSize);
    const bool last = i + 1 == count;
    std::uint8_t c = command;
    if (count > 1) c = last ? last_cmd : mid_cmd;

    pack::PackWriter pw;
    pw.reserve(16 + (b - a));
    pw.u32(seqs[i]).u32(message_id);
    // The closing fragment also names the first fragment's sequence number, which tells the
    // receiver where the run began.
    if (count > 1 && last) pw.u32(seqs[0]);
    pw.bytes(body.view().subspan(a, b - a));
    const SecretBytes plain(pw.take());

    auto frame = encrypted_frame(s, seqs[i], flags, c, plain.view());
    if (!frame) return fail(std::move(frame).error());
    auto datagram = seal_control_frame(s, *frame, rng);
    if (!datagram) return fail(std::move(datagram).error());
    s.track_pending(seqs[i], message_id, std::move(*frame), clock_ms);
    out.push_back(std::move(*datagram));
  }
  return out;
}

PlaneResult<Bytes> build_ack_frame(Session& s, std::uint32_t acked, XorShiftRng& rng) {
  const std::uint32_t seq = s.next_seq();
  pack::PackWriter pw;
  // One range whose first and last number are equal: acknowledging 7 writes the count 1, then 7
  // and 7.
  pw.u32(seq).u8(1).u32(acked).u32(acked);
  auto frame = encrypted_frame(s, seq, udp_frame::kAckFlags, cmd(ControlCommand::Acknowledgement), pw.data());
  if (!frame) return fail(std::move(frame).error());
  return seal_control_frame(s, *frame, rng);
}

}  // namespace tvx::plane
