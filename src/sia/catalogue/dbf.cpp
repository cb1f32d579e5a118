/*
 * Reads dBASE tables from a byte view. Every record walk starts with dbf_structure, which checks
 * the header and descriptors and yields the field offsets and sizes that the walkers cut records
 * with. Field bytes are trimmed first and converted to UTF-8 afterwards. linhas_da_competencia
 * streams chosen fields to a callback, while parse_s_proced builds the whole procedure table in
 * memory and validar_dbf_bytes reduces that table to the RAAS codes. Bad input ends in a
 * CatalogueError thrown through fail.
 */
#include "sia/catalogue/dbf.hpp"

#include "sia/catalogue/errors.hpp"

#include <cstring>
#include <tuple>

namespace quorvel::sia {

namespace {

// Little-endian, assembled byte by byte so neither alignment nor host byte order matters. There is
// no bounds check: the caller must know that at + 4 bytes exist, which dbf_structure ensures by
// testing the size first.
std::uint32_t u32(std::string_view raw, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + at);
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t u16(std::string_view raw, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + at);
  return std::uint16_t(p[0] | p[1] << 8);
}

// Wider than is_ascii_space: it adds the separators 0x1C to 0x1F, 0x85 and the no-break space
// 0xA0. It is meant for ISO-8859-1 bytes only; in UTF-8 an 0xA0 can be the second byte of a
// letter, so trimming has to precede conversion.
bool is_blank(unsigned char c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x20 || c == 0x85 || c == 0xA0;
}

bool is_ascii_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

std::string_view trim_ascii(std::string_view v) {
  while (!v.empty() && is_ascii_space(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && is_ascii_space(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

bool all_digits(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (c < '0' || c > '9') return false;
  return true;
}

[[noreturn]] void fail(const char* message) { throw CatalogueError(message); }

}  // namespace

// Exact, case-sensitive match. The pointer goes into `fields`, so it holds only while the
// structure lives and no field is added.
const DbfField* DbfStructure::find(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

DbfStructure dbf_structure(std::string_view raw) {
  if (raw.size() < 33) fail("DBF incompleto.");
  DbfStructure s;
  s.count = u32(raw, 4);
  s.header = u16(raw, 8);
  s.record = u16(raw, 10);
  // 33 is the 32-byte fixed part plus at least the terminator. The product is taken in 64 bits so
  // a huge count cannot wrap past the test. With header 97, record 20 and count 3 the table needs
  // 157 bytes; extra bytes after the records are accepted.
  if (s.header < 33 || s.header > raw.size() || s.record < 2 ||
      raw.size() < s.header + std::uint64_t(s.count) * s.record)
    fail("Estrutura do DBF invalida.");
  // Byte 0 of a record is its deletion marker, so the first field starts at 1.
  std::size_t running = 1;
  bool terminated = false;
  for (std::size_t p = 32; p < s.header; p += 32) {
    if (static_cast<unsigned char>(raw[p]) == 0x0D) {
      terminated = true;
      break;
    }
    if (p + 32 > s.header) fail("Descritor de campo DBF incompleto.");
    std::string_view name = raw.substr(p, 11);
    // The name ends at the first NUL of its 11 bytes; whatever follows is ignored.
    if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
    for (char c : name)
      if (static_cast<unsigned char>(c) >= 0x80) fail("Nome de campo DBF invalido.");
    std::size_t size = static_cast<unsigned char>(raw[p + 16]);
    char type = raw[p + 11];
    // strchr also matches the string's own terminating NUL, hence the separate test for a zero
    // type. Duplicate names are refused because find would only ever reach the first.
    if (name.empty() || s.find(name) || size == 0 || std::strchr("CNDFLM", type) == nullptr || type == '\0')
      fail("Descritor de campo DBF invalido.");
    s.fields.push_back({std::string(name), running, size});
    running += size;
  }
  // This equality keeps each offset + size inside the record, which the walkers rely on when
  // slicing. Fields of 9, 1 and 6 bytes need a record of 17, marker included.
  if (!terminated || running != s.record) fail("Comprimento dos campos DBF diferente do registro.");
  return s;
}

namespace {

std::string_view trim_blank(std::string_view bytes) {
  while (!bytes.empty() && is_blank(static_cast<unsigned char>(bytes.front()))) bytes.remove_prefix(1);
  while (!bytes.empty() && is_blank(static_cast<unsigned char>(bytes.back()))) bytes.remove_suffix(1);
  return bytes;
}

bool ascii_only(std::string_view bytes) {
  for (char ch : bytes)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

void latin1_into(std::string& out, std::string_view bytes) {
  if (ascii_only(bytes)) {
    out.assign(bytes);
    return;
  }
  out.clear();
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      // Code points 0x80 to 0xFF take two UTF-8 bytes: 0xE7 becomes 0xC3 0xA7.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

// dbf_text written into a string the caller reuses from record to record.
void dbf_text_into(std::string& out, std::string_view bytes) { latin1_into(out, trim_blank(bytes)); }

}  // namespace

std::string dbf_text(std::string_view bytes) {
  std::string out;
  dbf_text_into(out, bytes);
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  latin1_into(out, bytes);
  return out;
}

void linhas_da_competencia(std::string_view raw, const std::string& campo_cmp,
                           const std::vector<std::string>& campos, const std::string& competencia,
                           const std::function<bool(const std::vector<std::string>&)>& visit) {
  const DbfStructure s = dbf_structure(raw);
  const DbfField* cmp = s.find(campo_cmp);
  std::vector<const DbfField*> wanted;
  for (const auto& name : campos) {
    const DbfField* f = s.find(name);
    if (!f) fail("DBF sem os campos esperados.");
    wanted.push_back(f);
  }
  if (!cmp) fail("DBF sem os campos esperados.");
  for (char c : competencia)
    if (static_cast<unsigned char>(c) >= 0x80) fail("Competencia do catalogo deve ser AAAAMM.");
  // One row is reused for all deliveries, in the order of `campos`; a visitor must copy whatever
  // it wants to keep.
  std::vector<std::string> row(wanted.size());
  for (std::uint32_t i = 0; i < s.count; ++i) {
    std::string_view rec = raw.substr(s.header + std::size_t(i) * s.record, s.record);
    if (rec[0] == '*') continue;
    // A bad marker is found only when the walk reaches it, so `visit` may already have received
    // earlier rows when this throws.
    if (rec[0] != ' ') fail("Marcador de registro DBF invalido.");
    if (!competencia.empty() && trim_ascii(rec.substr(cmp->offset, cmp->size)) != competencia) continue;
    for (std::size_t k = 0; k < wanted.size(); ++k) dbf_text_into(row[k], rec.substr(wanted[k]->offset, wanted[k]->size));
    if (!visit(row)) return;
  }
}

bool competencia_ok(std::string_view c) {
  // The length and digit tests must come first, as the arithmetic below indexes six characters and
  // assumes digits.
  if (c.size() != 6 || !all_digits(c)) return false;
  const int year = (c[0] - '0') * 1000 + (c[1] - '0') * 100 + (c[2] - '0') * 10 + (c[3] - '0');
  const int month = (c[4] - '0') * 10 + (c[5] - '0');
  return year >= 1900 && year <= 2100 && month >= 1 && month <= 12;
}

std::string competencia_valida(std::string_view c) {
  if (!competencia_ok(c)) fail("Competencia do catalogo deve ser AAAAMM.");
  return std::string(c);
}

std::set<std::string> instrumentos_da_linha(std::string_view tpreg) {
  std::set<std::string> out;
  // An odd length leaves a one-character last piece: "02091" gives "02", "09" and "1".
  for (std::size_t i = 0; i < tpreg.size(); i += 2) out.emplace(tpreg.substr(i, 2));
  return out;
}

ProcedTable parse_s_proced(std::string_view raw) {
  const DbfStructure s = dbf_structure(raw);
  const DbfField* id = s.find("PA_ID");
  const DbfField* dv = s.find("PA_DV");
  const DbfField* cmp = s.find("PA_CMP");
  const DbfField* tpreg = s.find("PA_TPREG");
  if (!id || !dv || !cmp || !tpreg) fail("DBF nao contem os campos oficiais de S_PROCED.");
  // These four are optional: when the table lacks one, its rule text stays empty.
  const DbfField* sexo = s.find("PA_SEXO");
  const DbfField* idmin = s.find("PA_IDADEMN");
  const DbfField* idmax = s.find("PA_IDADEMX");
  const DbfField* qtd = s.find("PA_QTDMAX");
  ProcedTable out;
  // Records come grouped by competence: the competence of the previous
  // record is looked up again only when it changes.
  std::string competencia, pa_id, pa_dv, code;
  // Points into a std::map, whose elements do not move when others are inserted, so it stays valid
  // as competences are added.
  CompetenciaProced* atual = nullptr;
  RegraProcedimento regra;
  for (std::uint32_t i = 0; i < s.count; ++i) {
    std::string_view rec = raw.substr(s.header + std::size_t(i) * s.record, s.record);
    if (rec[0] == '*') continue;
    if (rec[0] != ' ') fail("Marcador de registro S_PROCED.DBF invalido.");
    auto field = [&](std::string& into, const DbfField* f) {
      if (f)
        dbf_text_into(into, rec.substr(f->offset, f->size));
      else
        into.clear();
    };
    const std::string_view cmp_raw = trim_blank(rec.substr(cmp->offset, cmp->size));
    // An unchanged competence was validated when it first appeared. One that returns later finds
    // its existing entry and is not listed in `ordem` again.
    if (!atual || cmp_raw != competencia) {
      if (!competencia_ok(cmp_raw)) fail("Competencia do catalogo deve ser AAAAMM.");
      competencia.assign(cmp_raw);
      auto [it, fresh] = out.competencias.try_emplace(competencia);
      if (fresh) out.ordem.push_back(competencia);
      atual = &it->second;
    }
    field(pa_id, id);
    field(pa_dv, dv);
    // The code is nine digits plus one check digit, and all ten being zero is refused. The check
    // digit is not recomputed.
    if (pa_id.size() != 9 || !all_digits(pa_id) || pa_dv.size() != 1 || !all_digits(pa_dv) ||
        (pa_id == "000000000" && pa_dv == "0"))
      fail("S_PROCED.DBF contem codigo de procedimento invalido.");
    field(regra.tpreg, tpreg);
    field(regra.sexo, sexo);
    field(regra.idade_min, idmin);
    field(regra.idade_max, idmax);
    field(regra.qtd_max, qtd);
    if (!regra.tpreg.empty()) {
      // Empty is allowed. "0209" passes, while "020" (odd length) and "0200" (a "00" pair) are
      // refused.
      bool ok = regra.tpreg.size() % 2 == 0 && all_digits(regra.tpreg);
      if (ok)
        for (std::size_t k = 0; k < regra.tpreg.size(); k += 2)
          if (regra.tpreg.compare(k, 2, "00") == 0) ok = false;
      if (!ok) fail("S_PROCED.DBF contem instrumento de registro invalido (pares de dois digitos).");
    }
    code.assign(pa_id).append(pa_dv);
    // Records usually come ordered by code: a code after the last one goes
    // straight to the end of the map.
    auto& regras = atual->regras;
    bool added = false;
    auto r = regras.end();
    // Codes all have ten digits, so text order is numeric order. A code above the last key cannot
    // be present yet, which is why `added` is set without asking the map.
    if (regras.empty() || regras.rbegin()->first < code) {
      r = regras.emplace_hint(regras.end(), code, regra);
      added = true;
    } else {
      std::tie(r, added) = regras.try_emplace(code, regra);
    }
    // A repeated code is tolerated when its whole rule is identical; any difference rejects the
    // table. `ordem` keeps first-record order, which the sorted map loses.
    if (added) {
      atual->ordem.push_back(code);
    } else if (!(r->second == regra)) {
      fail("S_PROCED.DBF contem regras conflitantes para o mesmo procedimento/competencia.");
    }
  }
  // Reached when the table has no records or all of them are marked deleted.
  if (out.ordem.empty()) fail("O DBF nao trouxe nenhuma competencia com procedimentos reconhecidos.");
  return out;
}

bool tem_instrumento(std::string_view tpreg, std::string_view instrumento) {
  // Only even positions are compared: "1020" holds "10" and "20", not "02". An odd trailing
  // character is ignored.
  for (std::size_t i = 0; i + 2 <= tpreg.size(); i += 2)
    if (tpreg.substr(i, 2) == instrumento) return true;
  return false;
}

std::map<std::string, std::set<std::string>> validar_dbf_bytes(std::string_view raw) {
  ProcedTable t = parse_s_proced(raw);
  std::map<std::string, std::set<std::string>> out;
  for (const auto& c : t.ordem) {
    // Creates the entry before filtering, so a competence without RAAS procedures still appears,
    // with an empty set.
    auto& set = out[c];
    for (const auto& [code, regra] : t.competencias.at(c).regras)
      if (tem_instrumento(regra.tpreg, INSTRUMENTO_RAAS)) set.insert(code);
  }
  return out;
}

}  // namespace quorvel::sia
