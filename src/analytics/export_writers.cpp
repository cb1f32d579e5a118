/*
 * Turns a row source into bytes on an open descriptor, as CSV or as PDF. The CSV path buffers rows
 * and hands the buffer on once it reaches 64 KiB, so output starts before the rows end. The PDF
 * path builds the whole document in libharu's memory: wrap_with() cuts each field into lines,
 * PdfPages places them and opens pages as room runs out, and Document turns library errors into
 * exceptions. Its bytes go out only after the last row. Page text stays UTF-8 until it is measured
 * or drawn, when it becomes WinAnsi.
 */
#include "analytics/export_writers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

#include <hpdf.h>

#include "common/csv.hpp"

namespace quorvel::analytics {

std::string _value(const json& value, bool csv_safe) {
  std::string text = common::csv_value_text(value);
  // Only JSON strings are guarded, so a numeric cell such as -5 keeps its plain text.
  if (csv_safe && value.is_string()) return common::formula_guarded(text);
  return text;
}

namespace {

// write() may accept only part of the bytes, so the loop drops what was taken and offers the rest.
// A call interrupted by a signal is repeated; a result of 0 counts as a failure, which keeps the
// loop from spinning without progress.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Não foi possível gravar o arquivo da exportação.");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// ---------------------------------------------------------------- CSV

void _write_csv(int fd, const std::vector<Column>& columns, RowSource& rows) {
  auto flush = [&](common::CsvWriter& w) { write_all(fd, w.take()); };
  common::CsvWriter csv(common::CsvFormat{';', "\r\n"});
  csv.bom();
  std::vector<std::string> header;
  header.reserve(columns.size());
  for (const auto& c : columns) header.push_back(c.label);
  csv.text_row(header);
  // The header goes out before the first pull, so the descriptor already holds it when there are
  // no rows or when the first pull throws.
  flush(csv);
  std::vector<json> cells(columns.size());
  std::vector<bool> figures;
  while (auto row = rows.next()) {
    // The figure keys are known only after a pull, so the per-column flags are worked out here on
    // the first row and reused for the later ones.
    if (figures.empty()) {
      const std::vector<std::string> keys = rows.figure_keys();
      figures.assign(columns.size(), false);
      for (std::size_t i = 0; i < columns.size(); ++i)
        figures[i] = std::find(keys.begin(), keys.end(), columns[i].key) != keys.end();
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
      auto it = row->find(columns[i].key);
      // An absent key becomes a null cell, which also overwrites the value left from the previous
      // row. The value is moved out of a row that is dropped after this pass, so a column key must
      // not occur twice in `columns`.
      cells[i] = it == row->end() ? json() : std::move(*it);
    }
    csv.value_row(cells, {}, figures);
    if (csv.size() >= 64 * 1024) flush(csv);
  }
  flush(csv);
}

// ---------------------------------------------------------------- PDF

namespace {

constexpr double PAGE_W = 841.89, PAGE_H = 595.28, MARGIN = 32, BODY = 8, TITLE = 12;
constexpr double LINE_ADVANCE = 11, RECORD_GAP = 7;
// The usable line width in points: 841.89 - 2 * 32 - 12 = 765.89.
constexpr double WRAP_WIDTH = PAGE_W - 2 * MARGIN - 12;
constexpr std::size_t TITLE_CHARS = 110;
constexpr const char* REGULAR = "Helvetica";
constexpr const char* BOLD = "Helvetica-Bold";
constexpr const char* ENCODING = "WinAnsiEncoding";

// The code points of a UTF-8 text (an invalid byte stands for U+FFFD).
std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start a
    // sequence, such as a stray continuation byte.
    std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (!n || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t cp = n == 1 ? b : b & (0x7F >> n);
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = ok && (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    // After a broken sequence only one byte is skipped, so a valid character starting right behind
    // the bad lead byte is still read.
    i += ok ? n : 1;
  }
  return out;
}

// Writes the shortest UTF-8 form, the lead byte first and then six bits per byte. For example 0xE7
// gives 0xC0 | 3 = 0xC3 and 0x80 | 0x27 = 0xA7.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The WinAnsi byte of a code point; '?' for one the standard fonts lack,
// a blank for a control character.
char win_ansi(char32_t cp) {
  if (cp < 0x20) return ' ';
  // In these two ranges WinAnsi has the same numbers as Unicode, so the code point is the byte;
  // the table below covers characters that sit between 0x80 and 0x9F.
  if (cp < 0x7F || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
  static const std::pair<char32_t, unsigned char> specials[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
      {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
      {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
      {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
      {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
  for (const auto& [u, b] : specials)
    if (u == cp) return static_cast<char>(b);
  return '?';
}

std::string win_ansi_text(const std::string& utf8) {
  std::string out;
  for (char32_t cp : code_points(utf8)) out.push_back(win_ansi(cp));
  return out;
}

// Runs as a callback inside libharu, so it only records the error and leaves the throwing to
// Document::check(). The first failure is kept, because later ones may merely follow from it.
void on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user) {
  auto* failure = static_cast<std::pair<HPDF_STATUS, HPDF_STATUS>*>(user);
  if (!failure->first) *failure = {error_no, detail_no};
}

// One libharu document; every drawing step is checked, and a library
// failure becomes an exception.
class Document {
public:
  Document() : doc_(HPDF_New(on_error, &failure_)) {
    if (!doc_) throw std::runtime_error("Não foi possível iniciar o PDF.");
  }
  ~Document() { HPDF_Free(doc_); }
  // Copying is barred because the destructor frees the handle and the library keeps a pointer to
  // this object's failure_.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  HPDF_Doc get() const { return doc_; }
  HPDF_Font font(const char* name) {
    HPDF_Font f = HPDF_GetFont(doc_, name, ENCODING);
    check();
    return f;
  }
  void check() const {
    if (!failure_.first && HPDF_GetError(doc_) == HPDF_OK) return;
    char text[96];
    std::snprintf(text, sizeof text, "Falha ao gerar o PDF (erro 0x%04X/%u).",
                  static_cast<unsigned>(failure_.first ? failure_.first : HPDF_GetError(doc_)),
                  static_cast<unsigned>(failure_.second));
    throw std::runtime_error(text);
  }

private:
  // Must stay declared before doc_: members are initialised in this order, and HPDF_New receives
  // the address of this pair. The other way round, an error recorded during HPDF_New would be
  // reset.
  std::pair<HPDF_STATUS, HPDF_STATUS> failure_{0, 0};
  HPDF_Doc doc_;
};

// Font widths come in thousandths of the font size. A Helvetica digit is 556 wide, so at size 8 it
// takes 556 * 8 / 1000 = 4.448 points.
double char_width(HPDF_Font font, char c, double size) {
  const auto w = HPDF_Font_TextWidth(font, reinterpret_cast<const HPDF_BYTE*>(&c), 1);
  return w.width * size / 1000.0;
}

std::vector<std::string> wrap_with(const std::string& text, double width, HPDF_Font font, double size) {
  std::string flat;
  for (char c : text) {
    if (c == '\r') flat.push_back(' ');
    else if (c == '\n') flat += " / ";
    else flat.push_back(c);
  }
  std::vector<std::string> lines;
  std::string current;
  double current_width = 0;
  for (char32_t cp : code_points(flat)) {
    const double w = char_width(font, win_ansi(cp), size);
    // A line takes at least one character even when that character is wider than `width`, so no
    // empty line is pushed here. With digits of 4.448 points and a width of 14, three fit (13.344)
    // and the fourth opens the next line.
    if (!current.empty() && current_width + w > width) {
      lines.push_back(std::move(current));
      current.clear();
      current_width = 0;
    }
    append_utf8(current, cp);
    current_width += w;
  }
  lines.push_back(std::move(current));
  return lines;
}

std::string first_chars(const std::string& text, std::size_t n) {
  std::string out;
  std::size_t k = 0;
  for (char32_t cp : code_points(text)) {
    if (k++ == n) break;
    append_utf8(out, cp);
  }
  return out;
}

// Keeps the current page and the baseline y_ of the next line. PDF heights count up from the
// bottom edge, so writing downwards lowers y_. The Document is held by reference and must outlive
// this object.
class PdfPages {
public:
  PdfPages(Document& doc, std::string title)
      : doc_(doc), title_(std::move(title)), regular_(doc.font(REGULAR)), bold_(doc.font(BOLD)) {}

  void new_page() {
    ++number_;
    page_ = HPDF_AddPage(doc_.get());
    doc_.check();
    HPDF_Page_SetWidth(page_, static_cast<HPDF_REAL>(PAGE_W));
    HPDF_Page_SetHeight(page_, static_cast<HPDF_REAL>(PAGE_H));
    const double top = PAGE_H - MARGIN;
    draw(bold_, TITLE, MARGIN, top, first_chars(title_, TITLE_CHARS));
    const std::string number = win_ansi_text("Página " + std::to_string(number_));
    // HPDF_Page_TextWidth measures with the page's current font, so the regular font must be set
    // first for the number to end exactly at the right margin.
    HPDF_Page_SetFontAndSize(page_, regular_, static_cast<HPDF_REAL>(BODY));
    const double w = HPDF_Page_TextWidth(page_, number.c_str());
    draw(regular_, BODY, PAGE_W - MARGIN - w, top, "Página " + std::to_string(number_));
    HPDF_Page_SetRGBStroke(page_, 0.75f, 0.8f, 0.79f);
    HPDF_Page_MoveTo(page_, static_cast<HPDF_REAL>(MARGIN), static_cast<HPDF_REAL>(top - 8));
    HPDF_Page_LineTo(page_, static_cast<HPDF_REAL>(PAGE_W - MARGIN), static_cast<HPDF_REAL>(top - 8));
    HPDF_Page_Stroke(page_);
    doc_.check();
    // The first text line sits at 595.28 - 32 - 25 = 538.28, below the rule at 555.28. At 11
    // points a line and a lower limit of 44, a page holds 45 lines when no gaps intervene.
    y_ = PAGE_H - MARGIN - 25;
  }

  void line(const std::string& text, bool bold = false) {
    // The check comes before drawing, so a long record flows onto further pages. As y_ starts at
    // 0, a line written before any new_page() would open the first page by itself.
    if (y_ < MARGIN + 12) new_page();
    draw(bold ? bold_ : regular_, BODY, MARGIN, y_, text);
    y_ -= LINE_ADVANCE;
  }

  double y() const { return y_; }
  void gap() { y_ -= RECORD_GAP; }
  HPDF_Font regular() const { return regular_; }

private:
  void draw(HPDF_Font font, double size, double x, double y, const std::string& utf8) {
    // Expects UTF-8 and converts it here; passing text that is already WinAnsi would convert it
    // twice and spoil accented letters.
    const std::string text = win_ansi_text(utf8);
    if (text.empty()) return;
    HPDF_Page_BeginText(page_);
    HPDF_Page_SetFontAndSize(page_, font, static_cast<HPDF_REAL>(size));
    HPDF_Page_TextOut(page_, static_cast<HPDF_REAL>(x), static_cast<HPDF_REAL>(y), text.c_str());
    HPDF_Page_EndText(page_);
    doc_.check();
  }

  Document& doc_;
  std::string title_;
  HPDF_Font regular_, bold_;
  HPDF_Page page_ = nullptr;
  int number_ = 0;
  double y_ = 0.0;
};

}  // namespace

std::vector<std::string> _pdf_wrapped(const std::string& text, double width, const std::string& font, double size) {
  // The document is never saved; it exists because libharu hands out font metrics only through
  // one.
  Document doc;
  return wrap_with(text, width, doc.font(font.c_str()), size);
}

void _write_pdf(int fd, const std::string& title, const std::vector<Column>& columns, RowSource& rows) {
  Document doc;
  HPDF_SetCompressionMode(doc.get(), HPDF_COMP_ALL);
  HPDF_SetCurrentEncoder(doc.get(), ENCODING);
  HPDF_SetInfoAttr(doc.get(), HPDF_INFO_TITLE, win_ansi_text(title).c_str());
  HPDF_SetInfoAttr(doc.get(), HPDF_INFO_AUTHOR, PDF_AUTHOR);
  HPDF_SetInfoAttr(doc.get(), HPDF_INFO_PRODUCER, PDF_AUTHOR);
  doc.check();
  PdfPages pages(doc, title);
  pages.new_page();
  long long written = 0;
  while (auto row = rows.next()) {
    ++written;
    // A heading needs y of at least 58. It then leaves 47 or more for the next line, above the
    // limit of 44 in line(), so the first field line stays on the heading's page.
    if (pages.y() < MARGIN + 26) pages.new_page();
    pages.line("Registro " + std::to_string(written), true);
    for (const auto& c : columns) {
      auto it = row->find(c.key);
      std::string value = it == row->end() ? "" : _value(*it);
      // A missing key and a value with empty text both show as a dash, so the label never stands
      // alone.
      if (value.empty()) value = "\u2014";
      for (const auto& l : wrap_with(c.label + ": " + value, WRAP_WIDTH, pages.regular(), BODY)) pages.line(l);
    }
    pages.gap();
  }
  if (!written) pages.line(PDF_SEM_REGISTROS);
  // The document goes to the library's memory stream and from there to the
  // descriptor: the file is never opened by a name.
  HPDF_SaveToStream(doc.get());
  doc.check();
  HPDF_ResetStream(doc.get());
  doc.check();
  std::string chunk(64 * 1024, '\0');
  for (;;) {
    // `size` carries the buffer's capacity in and the number of bytes read out, so it is set again
    // for each read.
    auto size = static_cast<HPDF_UINT32>(chunk.size());
    const HPDF_STATUS read = HPDF_ReadFromStream(doc.get(), reinterpret_cast<HPDF_BYTE*>(chunk.data()), &size);
    if (read != HPDF_OK && read != HPDF_STREAM_EOF) {
      doc.check();
      throw std::runtime_error("Falha ao gerar o PDF.");
    }
    // The read that reports the end of the stream can still deliver the last bytes, so they are
    // written before the loop stops.
    write_all(fd, std::string_view(chunk.data(), size));
    if (read == HPDF_STREAM_EOF) break;
  }
}

}  // namespace quorvel::analytics
