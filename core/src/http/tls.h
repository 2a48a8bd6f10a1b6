#pragma once
// TLS 1.2/1.3 over our own socket: trust store, host checks, no ALPN.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/stream.h"

namespace tvx::http {

// Once per process; safe under concurrent first use.
void init_tls_once();

// Whether `host` may be used as a TLS server name: a DNS name or an IP literal.
bool is_ip_literal(std::string_view host);
bool is_dns_name(std::string_view host);

// Builds the trust store from `roots_pem` and `extra_roots` (DER), checks the
// server name, connects, and returns a session whose handshake runs on the
// first write. Certificates are checked against the store and `host`. Every
// socket wait keeps the bounds of connect_tcp.
Result<std::unique_ptr<Stream>> open_tls(const std::string& host, std::uint16_t port, std::chrono::nanoseconds step,
                                         std::chrono::nanoseconds budget, std::string_view roots_pem,
                                         const std::vector<std::string>& extra_roots);

}  // namespace tvx::http
