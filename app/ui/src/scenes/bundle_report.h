// What the app found of its bundle at start: one line per resource kind, so a
// person (or the app's smoke test) can see a build that lost its resources.
#pragma once

#include <string>

#include "platform/bundle_resources.h"

namespace tvx::ui {

// Lines such as "resource calling-codes 242" or "resource captcha-page missing",
// each ending in a newline.
std::string bundle_report(const platform::BundleResources& bundle);

}  // namespace tvx::ui
