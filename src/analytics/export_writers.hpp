// The writers of the analytics exports. CSV: the system's CSV convention
// (byte-order mark, ';', CR LF, the formula guard) through the one CSV
// writer. PDF: landscape A4 pages in the standard Helvetica fonts, one
// numbered block of "label: value" lines per row, the title, the page number
// and a rule at the top of every page. Both pull the rows one at a time.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/export_rows.hpp"

namespace quorvel::analytics {

inline constexpr const char* PDF_AUTHOR = "eSUS Quorvel";
inline constexpr const char* PDF_SEM_REGISTROS = "Nenhum registro no recorte selecionado.";

// The text of one cell; with `csv_safe` a text value gets the formula guard.
std::string _value(const json& value, bool csv_safe = false);

// Each writer writes to the open descriptor `fd` from where it stands.
void _write_csv(int fd, const std::vector<Column>& columns, RowSource& rows);

// The lines of `text` broken after whichever character would make a line
// wider than `width` points in the standard font `font` at `size` points;
// CR becomes a blank and LF " / ". An empty text gives one empty line.
std::vector<std::string> _pdf_wrapped(const std::string& text, double width, const std::string& font, double size);

void _write_pdf(int fd, const std::string& title, const std::vector<Column>& columns, RowSource& rows);

}  // namespace quorvel::analytics
