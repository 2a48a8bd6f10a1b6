#pragma once
// Classifying every received datagram once its envelope is opened.

#include <cstdint>

#include "inbound.h"
#include "packet.h"
#include "plane_error.h"
#include "session.h"

namespace tvx::plane {

// On an error the caller drops the datagram without acknowledging it.
PlaneResult<Decoded> decode_datagram(Session& s, ByteView datagram, std::uint64_t clock_ms);

// Command 5 from the server: u32 message id, bytes(LZ4 frame of str(name) | bytes(body)).
PlaneResult<Inbound> decode_notice(ByteView body);
// Command 6: u32 request id, bytes(LZ4 frame of the body); releases the request.
PlaneResult<Inbound> decode_response(Session& s, ByteView body);
// The plane's error kind for a data packet that did not open.
PlaneError packet_error(PacketError e);
// str(name) | bytes(body) of a decompressed notice; the name must be UTF-8.
PlaneResult<Inbound> notice_from_message(ByteView message);

}  // namespace tvx::plane
