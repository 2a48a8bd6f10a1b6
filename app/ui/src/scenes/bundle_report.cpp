/*
 * Tries each resource loader on the given bundle and writes the outcome as one text line, in a
 * fixed order. A failed load becomes the word "missing" in its line and does not stop the rest.
 */
#include "scenes/bundle_report.h"

#include "calling/calling_codes.h"
#include "captcha/captcha_web_view.h"
#include "legal/legal_document.h"
#include "look/brand_mark.h"

namespace tvx::ui {
namespace {

std::string line(const std::string& kind, const std::string& value) { return "resource " + kind + " " + value + "\n"; }

}  // namespace

std::string bundle_report(const platform::BundleResources& bundle) {
  std::string out;
  out += line("root", bundle.root().empty() ? "missing" : bundle.root());
  const auto regions = load_calling_codes(bundle);
  // An empty list counts as missing, so a count of 0 is never printed.
  out += line("calling-codes", regions.empty() ? "missing" : std::to_string(regions.size()));
  for (LegalDocument d : {LegalDocument::terms, LegalDocument::privacy}) {
    const auto lines = legal_document_lines(d, bundle);
    out += line("legal-" + std::string(raw_value(d)), lines.empty() ? "missing" : std::to_string(lines.size()));
  }
  out += line("captcha-page", read_captcha_page(bundle) ? "found" : "missing");
  out += line("mark", load_brand_mark_image(bundle) ? "found" : "missing");
  const auto& preferred = bundle.preferred_localizations();
  // Only the first preferred localization is reported; with none, the development localization
  // stands in.
  const std::string loc = preferred.empty() ? std::string(platform::kDevelopmentLocalization) : preferred.front();
  out += line("localization", loc);
  out += line("table", bundle.path("Localizable", "json") ? "found" : "missing");
  return out;
}

}  // namespace tvx::ui
