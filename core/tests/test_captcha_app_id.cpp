// The captcha application id read from an app-config document.
#include <gtest/gtest.h>

#include "captcha/app_id.h"

namespace tvx::captcha {
namespace {

// A text counts after trimming if it has 1 to 32 ASCII digits that are not all zero. It stays
// text, so "007" keeps its zeros and 32 digits need not fit an integer. A JSON number must be a
// positive integer: 190012.0 is refused although its value is whole.
TEST(CaptchaAppId, FromDocument) {
  const struct {
    const char* doc;
    const char* id;  // nullptr: nothing
  } cases[] = {
      {R"({"captcha_app_id":190012})", "190012"},
      {R"({"captcha_app_id":"190012"})", "190012"},
      {R"({"captcha_app_id":" \u3000190012\n"})", "190012"},
      {R"({"captcha_app_id":"007"})", "007"},
      {R"({"captcha_app_id":18446744073709551615})", "18446744073709551615"},
      {R"({"captcha_app_id":"12345678901234567890123456789012"})", "12345678901234567890123456789012"},
      {R"({"captcha_app_id":"123456789012345678901234567890123"})", nullptr},
      {R"({"captcha_app_id":0})", nullptr},
      {R"({"captcha_app_id":"000"})", nullptr},
      {R"({"captcha_app_id":-5})", nullptr},
      {R"({"captcha_app_id":190012.0})", nullptr},
      {R"({"captcha_app_id":"19 0012"})", nullptr},
      {R"({"captcha_app_id":"+190012"})", nullptr},
      {R"({"captcha_app_id":"１２３"})", nullptr},  // full-width digits are not ASCII
      {R"({"captcha_app_id":""})", nullptr},
      {R"({"captcha_app_id":null})", nullptr},
      {R"({"captcha_app_id":[1]})", nullptr},
      {R"({"other":1})", nullptr},
      {R"([{"captcha_app_id":1}])", nullptr},
  };
  for (const auto& c : cases) {
    auto doc = json::Value::parse(c.doc);
    auto id = configured_app_id(&doc);
    if (c.id) {
      EXPECT_EQ(id, std::optional<std::string>(c.id)) << c.doc;
    } else {
      // Reading *id is sound here because the message is only evaluated when the check fails, that
      // is, when id holds a value.
      EXPECT_FALSE(id) << c.doc << " gave " << *id;
    }
  }
  // A null pointer stands for having no document and simply gives no id.
  EXPECT_FALSE(configured_app_id(nullptr));
}

}  // namespace
}  // namespace tvx::captcha
