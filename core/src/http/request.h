#pragma once
// Request texts: header and body go out in one write.

#include <string>
#include <string_view>

#include "http/url.h"

namespace tvx::http {

std::string get_request(const ParsedUrl& url, std::string_view user_agent);
std::string post_form_request(const ParsedUrl& url, std::string_view body, std::string_view user_agent);

}  // namespace tvx::http
