/*
 * Turns one received datagram into an inbound event and, where due, a sequence number to
 * acknowledge. decode_datagram undoes the outer shuffling, then splits on the first byte: data
 * packets go to open_data_packet, while control frames pass a session test, decryption and a
 * duplicate test before handle picks the decoder for the command. The Session holds what outlives
 * a datagram: keys, session id, pending requests and received sequence numbers. A number is
 * recorded after handle has succeeded, so a failed frame can be sent again and get a fresh try.
 */
#include "classify.h"

#include "aes_cbc.h"
#include "common/text.h"
#include "frame_header.h"
#include "pack.h"
#include "packet.h"
#include "shuffle.h"

namespace tvx::plane {

namespace {

using udp_frame::ControlCommand;

constexpr std::uint8_t cmd(ControlCommand c) { return static_cast<std::uint8_t>(c); }

// The range test depends on the numeric order of the enumerators. True is not enough by itself:
// decode_datagram acknowledges only encrypted frames of the current session.
bool asks_for_ack(std::uint8_t c) {
  return c == cmd(ControlCommand::HandshakeAccepted) ||
         (c >= cmd(ControlCommand::Request) && c <= cmd(ControlCommand::LastResponseFragment)) ||
         c == cmd(ControlCommand::AcknowledgeOnly);
}

PlaneResult<Inbound> handle(Session& s, std::uint8_t c, std::uint32_t seq, std::uint64_t h,
                            ByteView body, std::uint64_t clock_ms) {
  switch (static_cast<ControlCommand>(c)) {
    case ControlCommand::HandshakeAccepted:
      return s.accept_handshake(h, body, clock_ms);
    case ControlCommand::Close:
    // These two travel unencrypted, so the body must repeat the key bytes in s.server_pub;
    // otherwise the frame changes nothing.
    case ControlCommand::CloseKeyed: {
      pack::PackReader r(body);
      auto key = r.bytes();
      if (!key || *key != s.server_pub) return Inbound{inbound::Ignored{}};
      s.ping_enabled = false;
      return Inbound{inbound::Close{}};
    }
    case ControlCommand::KeyChange:
      return s.accept_key_change(seq, body);
    case ControlCommand::Notice:
      return decode_notice(body);
    case ControlCommand::Response:
      return decode_response(s, body);
    case ControlCommand::NoticeFragment:
    case ControlCommand::LastNoticeFragment:
    case ControlCommand::ResponseFragment:
    case ControlCommand::LastResponseFragment:
      return s.reassemble_fragment(c, seq, body);
    case ControlCommand::Acknowledgement: {
      auto st = s.apply_acks(body, clock_ms);
      if (!st) return fail(std::move(st).error());
      return Inbound{inbound::Ignored{}};
    }
    case ControlCommand::AcknowledgeOnly:
      return Inbound{inbound::AckOnly{}};
    // No key comparison here: decode_datagram has already decrypted the body and matched its inner
    // sequence number.
    case ControlCommand::CloseEncrypted:
      s.ping_enabled = false;
      return Inbound{inbound::Close{}};
    default:
      return Inbound{inbound::Ignored{}};
  }
}

}  // namespace

PlaneError packet_error(PacketError e) {
  switch (e) {
    case PacketError::Cipher:
      return PlaneError::cipher();
    case PacketError::Seal:
      return PlaneError::seal();
    case PacketError::Malformed:
      break;
  }
  return PlaneError::malformed();
}

PlaneResult<Inbound> notice_from_message(ByteView message) {
  pack::PackReader r(message);
  auto name = r.bytes();
  auto body = r.bytes();
  if (!name || !body) return fail(PlaneError::malformed());
  std::string text(name->begin(), name->end());
  if (!tvx::text::is_utf8(text)) return fail(PlaneError::malformed());
  return Inbound{inbound::Notice{std::move(text), std::move(*body)}};
}

PlaneResult<Inbound> decode_notice(ByteView body) {
  pack::PackReader r(body);
  if (!r.u32()) return fail(PlaneError::malformed());
  auto frame = r.bytes();
  if (!frame) return fail(PlaneError::malformed());
  return notice_from_message(lz4_frame::lz4_decompress(*frame));
}

PlaneResult<Inbound> decode_response(Session& s, ByteView body) {
  pack::PackReader r(body);
  auto id = r.u32();
  if (!id) return fail(PlaneError::malformed());
  auto frame = r.bytes();
  if (!frame) return fail(PlaneError::malformed());
  Bytes answer = lz4_frame::lz4_decompress(*frame);
  // Released only after both fields were read, so a malformed answer leaves the request pending.
  s.pending.erase(*id);
  return Inbound{inbound::Response{*id, std::move(answer)}};
}

PlaneResult<Decoded> decode_datagram(Session& s, ByteView datagram, std::uint64_t clock_ms) {
  auto opened = s.shuf_cipher ? shuffle::deshuf_packet(datagram, *s.shuf_cipher)
                              : shuffle::deshuf_packet(datagram, s.shuf_key.view());
  if (!opened) return fail(PlaneError::seal());
  const Bytes& payload = *opened;
  if (payload.empty()) return Decoded{inbound::Ignored{}, {}};

  if (payload[0] != udp_frame::kControlMarker) {
    auto data = s.aes_cipher ? open_data_packet(payload, *s.aes_cipher)
                             : open_data_packet(payload, s.aes_key.view());
    if (!data) return fail(packet_error(data.error()));
    if (data->ignored) return Decoded{inbound::Ignored{}, {}};
    return Decoded{inbound::Data{data->kind, std::move(data->contents)}, {}};
  }

  if (payload.size() < udp_frame::kControlFrameMin) return Decoded{inbound::Ignored{}, {}};
  const ByteView frame = ByteView(payload).subspan(1);
  auto header = udp_frame::FrameHeader::decode(frame);
  if (!header) return Decoded{inbound::Ignored{}, {}};
  const std::uint32_t seq = header->seq;
  const std::uint8_t c = header->command;
  const std::uint64_t h = header->session_id;

  bool encrypted;
  if (c == cmd(ControlCommand::HandshakeAccepted)) {
    encrypted = true;  // its session test is the handshake's own
  } else if (c == cmd(ControlCommand::KeyChange)) {
    // No session test here and no decryption; being unencrypted, the frame is also neither
    // recorded as received nor acknowledged.
    encrypted = false;
  } else {
    if (s.session_id == 0 || s.session_id != h) return Decoded{inbound::Ignored{}, {}};
    encrypted = !(c == cmd(ControlCommand::Close) || c == cmd(ControlCommand::CloseKeyed));
  }
  const bool wants_ack = asks_for_ack(c);
  // Worked out before decryption, so that a repeat which fails to decrypt is ignored instead of
  // reported as a cipher error.
  const bool dup = encrypted && s.session_id != 0 && s.session_id == h && s.received.contains(seq);

  const ByteView rest = frame.subspan(udp_frame::kFrameHeaderSize);
  // Owns the bytes that body views after decryption, so it must live until handle returns.
  Bytes plain;
  ByteView body = rest;
  if (encrypted) {
    // The IV follows from the sequence number alone: 123 is doubled to 24 digits and cut to
    // 1231231231231231. Decryption strips no padding, so body may end in zero bytes.
    const aes_cbc::Iv iv = aes_cbc::generate_aes_iv_key(seq);
    auto pt = s.aes_cipher ? s.aes_cipher->cbc_crypt(iv, rest, false)
                           : aes_cbc::decode_aes(s.aes_key.view(), rest, true, iv);
    if (!pt) {
      if (dup) return Decoded{inbound::Ignored{}, {}};
      return fail(PlaneError::cipher());
    }
    plain = std::move(*pt);
    // The plaintext must start with the header's sequence number again; on a mismatch the frame is
    // dropped without being recorded or acknowledged.
    if (plain.size() < 4 || pack::get_u32_be(plain.data()) != seq) return Decoded{inbound::Ignored{}, {}};
    body = ByteView(plain).subspan(4);
  }

  // The handler must not run twice, yet the acknowledgement is repeated for a peer that missed the
  // first one.
  if (dup) {
    Decoded d{inbound::Duplicate{seq}, {}};
    if (wants_ack) d.ack = seq;
    return d;
  }

  auto result = handle(s, c, seq, h, body, clock_ms);
  if (!result) return fail(std::move(result).error());

  std::optional<std::uint32_t> ack;
  const bool accepted = std::holds_alternative<inbound::HandshakeAccepted>(*result);
  // s.session_id is read again because handle may have changed it while accepting a handshake. A
  // HandshakeAccepted frame that gave any other result is neither recorded nor acknowledged.
  if (encrypted && s.session_id != 0 && s.session_id == h &&
      (c != cmd(ControlCommand::HandshakeAccepted) || accepted)) {
    s.received.insert(seq);
    if (wants_ack) ack = seq;
  }
  return Decoded{std::move(*result), ack};
}

}  // namespace tvx::plane
