// The terms of service and the privacy policy: UTF-8 text files in the
// bundle's "Legal/<localisation>" folders, one paragraph or heading a line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/bundle_resources.h"

namespace tvx::ui {

enum class LegalDocument { terms, privacy };

// The file name without extension: "terms", "privacy".
std::string_view raw_value(LegalDocument d);
// The label of the document's link, a key of the default table.
std::string_view title_key(LegalDocument d);

// The document's lines in the first preferred localisation that ships it as
// readable UTF-8, else in "zh-Hans"; empty when neither does. Read anew on
// every call.
std::vector<std::string> legal_document_lines(LegalDocument d, const platform::BundleResources& bundle);

// Splits at every line break (LF, CR, CRLF, VT, FF, U+0085, U+2028, U+2029)
// and drops empty pieces; nothing is trimmed.
std::vector<std::string> split_legal_lines(std::string_view text);

enum class LegalLineKind { title, section, paragraph };
struct LegalLine {
  LegalLineKind kind;
  std::string text;  // without its "# " or "## " mark
};
LegalLine classify_legal_line(const std::string& line);

}  // namespace tvx::ui
