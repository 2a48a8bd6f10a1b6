/* C interface of the tunnel data plane. */
#ifndef TVX_PLANE_H
#define TVX_PLANE_H

#include <stddef.h>
#include <stdint.h>

/* Kind words of the shuffle envelope, written and checked as u32 big-endian at
   offset 4 of the plaintext. The CRC kind says a CRC-32 follows the payload; the
   plain kind carries none. Access servers use the same pair. */
#define TVX_SHUFFLE_KIND_CRC 0x7E1C0A5Du
#define TVX_SHUFFLE_KIND_PLAIN 0x7E1C0A5Cu

/* Results of the calls below: n > 0 bytes written, 0 done or nothing queued,
   -1 bad argument or handle, -2 failure or buffer too small (the item stays
   queued), -3 input over 65535 bytes. */
#define TVX_PLANE_OK 0
#define TVX_PLANE_BAD_ARGUMENT (-1)
#define TVX_PLANE_FAILED (-2)
#define TVX_PLANE_TOO_LONG (-3)

/* tvx_plane_status */
#define TVX_PLANE_PENDING 0
#define TVX_PLANE_READY 1
#define TVX_PLANE_REJECTED 2
#define TVX_PLANE_ENDED 3
#define TVX_PLANE_TIMED_OUT 4

/* Largest datagram or IP packet handed in or out. */
#define TVX_PLANE_MAX_DATAGRAM 65535

/* The calls never unwind into a C++ caller either. */
#ifdef __cplusplus
#define TVX_PLANE_NOEXCEPT noexcept
extern "C" {
#else
#define TVX_PLANE_NOEXCEPT
#endif

typedef struct TvxPlaneHandle TvxPlaneHandle;

/* A plane from a JSON object of strings: "server_pub" and "client_priv" (hex of
   32 bytes), "aes_key" and "shuf_key" (hex of 16, 24 or 32 bytes), optional
   "data_mode" ("fec", the default, or "kcp"), and either all or none of
   "loginUid", "loginToken" and "loginDevInfo" (base64). NULL on any fault. */
TvxPlaneHandle* tvx_plane_create(const char* config) TVX_PLANE_NOEXCEPT;

/* Frees the plane; NULL is ignored. No other call may be running on it. */
void tvx_plane_destroy(TvxPlaneHandle* plane) TVX_PLANE_NOEXCEPT;

/* Queues the handshake and, with a login, starts the 8 s login deadline on the
   plane clock. 0, or -2 (for example a second start). */
int32_t tvx_plane_start(TvxPlaneHandle* plane) TVX_PLANE_NOEXCEPT;

/* Ends the plane (status 3 unless it never had a login) and empties both
   datagram queues. 0. */
int32_t tvx_plane_shutdown(TvxPlaneHandle* plane) TVX_PLANE_NOEXCEPT;

/* Sets the plane clock in ms from any monotonic origin, also backwards. 0. */
int32_t tvx_plane_set_clock(TvxPlaneHandle* plane, uint64_t ms) TVX_PLANE_NOEXCEPT;

/* Moves the clock forward to ms (never back), then polls. 0 or -2. */
int32_t tvx_plane_tick(TvxPlaneHandle* plane, uint64_t ms) TVX_PLANE_NOEXCEPT;

/* Hands in one received datagram and polls. Length 0 is 0 without any work. */
int32_t tvx_plane_push(TvxPlaneHandle* plane, const uint8_t* data, size_t length) TVX_PLANE_NOEXCEPT;

/* Takes the oldest datagram to send: its length, 0 when none, -2 when it does
   not fit (it stays queued). */
int32_t tvx_plane_pull(TvxPlaneHandle* plane, uint8_t* buffer, size_t capacity) TVX_PLANE_NOEXCEPT;

/* Hands in one IP packet from the virtual interface. 0, or -2 when there is no
   session to carry it or the transport cannot take it. */
int32_t tvx_plane_tun_send(TvxPlaneHandle* plane, const uint8_t* data, size_t length) TVX_PLANE_NOEXCEPT;

/* Takes the oldest IP packet for the virtual interface, as tvx_plane_pull. */
int32_t tvx_plane_take_tun(TvxPlaneHandle* plane, uint8_t* buffer, size_t capacity) TVX_PLANE_NOEXCEPT;

/* TVX_PLANE_PENDING .. TVX_PLANE_TIMED_OUT, or -1. */
int32_t tvx_plane_status(TvxPlaneHandle* plane) TVX_PLANE_NOEXCEPT;

/* Makes the next poll send a keep-alive at once (after the system wakes). 0. */
int32_t tvx_plane_check_peer(TvxPlaneHandle* plane) TVX_PLANE_NOEXCEPT;

/* count (1 to 64) bytes from /dev/urandom: count, or -1. */
int32_t tvx_random_bytes(uint8_t* buffer, size_t count) TVX_PLANE_NOEXCEPT;

/* A shuffle key from hex text (white space around it allowed): 16, 24 or 32,
   or -1. */
int32_t tvx_shuffle_key_from_hex(const char* hex, uint8_t* buffer, size_t capacity) TVX_PLANE_NOEXCEPT;

/* The access servers' built-in X25519 public key: 32, or -1. */
int32_t tvx_copy_documented_server_pub(uint8_t* buffer, size_t capacity) TVX_PLANE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TVX_PLANE_H */
