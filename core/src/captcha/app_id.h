#pragma once
// The captcha application id named by an app-config document.

#include <optional>
#include <string>

#include "common/json.h"

namespace tvx::captcha {

// "captcha_app_id" of the document, as 1 to 32 ASCII digits, not all zeros:
// a non-negative integer in decimal or a text trimmed of white space. Nothing
// for any other form, and without a document.
std::optional<std::string> configured_app_id(const json::Value* document);

}  // namespace tvx::captcha
