/* C interface of the tunnel data plane. */
#ifndef TVX_PLANE_H
#define TVX_PLANE_H

/* Kind words of the shuffle envelope, written and checked as u32 big-endian at
   offset 4 of the plaintext. The CRC kind says a CRC-32 follows the payload; the
   plain kind carries none. Access servers use the same pair. */
#define TVX_SHUFFLE_KIND_CRC 0x7E1C0A5Du
#define TVX_SHUFFLE_KIND_PLAIN 0x7E1C0A5Cu

#endif
