/*
 * Reads the captcha id from a config document as a number or a string, turns either into text, and
 * puts both through the same digit test.
 */
#include "captcha/app_id.h"

#include <algorithm>

#include "common/text.h"

namespace tvx::captcha {

std::optional<std::string> configured_app_id(const json::Value* document) {
  if (document == nullptr) return std::nullopt;
  const json::Value* member = json::get_member(*document, "captcha_app_id");
  if (member == nullptr) return std::nullopt;

  std::string id;
  if (auto n = json::as_u64(*member); n && !member->is_number_float()) {
    id = std::to_string(*n);
  } else if (member->is_string()) {
    id = std::string(text::trim(member->get_ref<const std::string&>()));
  } else {
    return std::nullopt;
  }

  // An empty string passes this test, hence the separate check below. Leading zeros are kept:
  // "007" comes back as "007", while "000" is refused.
  bool digits = std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool some_nonzero = id.find_first_not_of('0') != std::string::npos;
  if (id.empty() || id.size() > 32 || !digits || !some_nonzero) return std::nullopt;
  return id;
}

}  // namespace tvx::captcha
