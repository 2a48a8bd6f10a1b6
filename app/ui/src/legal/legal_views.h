// A link that opens a legal document in a sheet of its own, and that sheet.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "legal/legal_document.h"

namespace tvx::ui {

// 560 x 560: the document's lines, selectable, over a "关闭" button that
// Escape presses too. Lines are drawn as they are written, never translated.
class LegalDocumentSheet : public QDialog {
 public:
  explicit LegalDocumentSheet(std::vector<std::string> lines, QWidget* parent = nullptr);
  const std::vector<std::string>& lines() const { return lines_; }
  // The column the lines are drawn in, one widget per line.
  QVBoxLayout* line_column() const { return column_; }
  QPushButton* close_button() const { return close_; }

 private:
  std::vector<std::string> lines_;
  QVBoxLayout* column_;
  QPushButton* close_;
};

// A link-styled button titled with the document's name; pressing it reads
// the document anew and shows it.
class LegalLink : public QPushButton {
 public:
  LegalLink(LegalDocument document, QWidget* parent = nullptr);
  LegalLink(LegalDocument document, const platform::BundleResources& bundle, QWidget* parent = nullptr);

  LegalDocument document() const { return document_; }
  // The open sheet, or nullptr while none is shown.
  LegalDocumentSheet* sheet() const { return sheet_; }

 private:
  void open_sheet();

  LegalDocument document_;
  const platform::BundleResources* bundle_;
  QPointer<LegalDocumentSheet> sheet_;
};

}  // namespace tvx::ui
