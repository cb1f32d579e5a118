/*
 * Brings loosely typed JSON into fixed shapes: page state into one entry per source, production
 * rows into groups or lines. normalizar_state_360 produces entries that every_source_done,
 * state_summary_key and fiscal_generation_id_from_state can read back. Rows take one of two paths:
 * group_rows sums them per set of descriptive fields and category, while linhas_para_front only
 * repeats them per category. GROUP_TEXT_FIELDS fixes both the group key and the member order. The
 * grouping of a RawPage builds equal keys from text cells, so a change to the key or to the
 * reading of `total` must be made on both sides.
 */
#include "indicators/production_panel/generation.hpp"

#include <cstdio>
#include <random>
#include <unordered_map>

#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

namespace {

// A sign, a space or an empty text fails, so the only error stoll can still raise on an accepted
// text is overflow.
bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A member that counts as missing (null, false, zero, empty) gives "".
std::string id_text(const ordered_json& v) {
  if (!json::truthy(v)) return "";
  return common::strip(common::to_text(v));
}

// `last_id` of a state entry: a number cut toward zero, a text of a whole
// number; anything else, and negatives, give 0.
std::int64_t entry_last_id(const ordered_json& v) {
  if (!json::truthy(v)) return 0;
  // Only true gets here, since false has already given 0.
  if (v.is_boolean()) return 1;
  auto n = common::whole_number(v);
  if (!n || *n < 0) return 0;
  return *n;
}

}  // namespace

// Bases whose suffixes share a CRC share the lock too; they only wait for each other.
int fiscal_generation_lock_key(const std::string& base) { return digest::crc32_signed(db::safe_base_suffix(base)); }

// The lock belongs to the transaction: PostgreSQL releases it at commit or rollback, so the work
// it guards must run in the transaction of this cursor.
void lock_fiscal_generation(db::Cursor& cur, const std::string& base) {
  cur.execute("SELECT pg_advisory_xact_lock($1::INTEGER, $2::INTEGER)",
              {FISCAL_GENERATION_LOCK_NAMESPACE, fiscal_generation_lock_key(base)});
}

std::string new_fiscal_generation_id() {
  // One generator per thread, seeded once, so concurrent calls need no mutex.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint64_t hi = rng(), lo = rng();
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  // Two 16-digit halves and the terminating zero.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return buf;
}

std::string fiscal_generation_id_from_state(const ordered_json& state) {
  if (!state.is_object()) return "";
  if (auto it = state.find("generation_id"); it != state.end()) {
    std::string top = id_text(*it);
    if (!top.empty()) return top;
  }
  // normalizar_state_360 writes no top-level id, so for a state it produced the id is found here,
  // in the entries.
  for (auto it = state.begin(); it != state.end(); ++it) {
    if (!it->is_object()) continue;
    auto g = it->find("generation_id");
    if (g == it->end()) continue;
    std::string v = id_text(*g);
    if (!v.empty()) return v;
  }
  return "";
}

std::vector<std::string> source_keys() { return {TARNEL_360_SOURCE_KEYS.begin(), TARNEL_360_SOURCE_KEYS.end()}; }

// An id found anywhere in the state is copied into each entry, and members outside `keys` are
// dropped. For example {"FAI": {"last_id": "12", "done": 1}} gives FAI last_id 12 and done true,
// while a key with no entry gets 0 and false, so its source starts from the beginning.
ordered_json normalizar_state_360(const ordered_json& state, const std::vector<std::string>& keys) {
  const ordered_json source = state.is_object() ? state : ordered_json::object();
  const std::string gen = fiscal_generation_id_from_state(source);
  ordered_json out = ordered_json::object();
  for (const auto& k : keys) {
    const ordered_json raw = source.contains(k) && source[k].is_object() ? source[k] : ordered_json::object();
    ordered_json entry = {{"last_id", entry_last_id(raw.value("last_id", ordered_json()))},
                          {"done", json::truthy(raw.value("done", ordered_json()))}};
    if (!gen.empty()) entry["generation_id"] = gen;
    out[k] = entry;
  }
  return out;
}

// Checks the fixed source list, so a state normalised with fewer keys is not done: a missing entry
// counts as unfinished.
bool every_source_done(const ordered_json& state) {
  if (!state.is_object()) return false;
  for (const char* k : TARNEL_360_SOURCE_KEYS) {
    auto it = state.find(k);
    if (it == state.end() || !it->is_object() || !json::truthy(it->value("done", ordered_json()))) return false;
  }
  return true;
}

std::int64_t state_summary_key(const ordered_json& state) {
  std::int64_t best = 0;
  if (!state.is_object()) return 0;
  for (const auto& [k, v] : state.items()) {
    if (!v.is_object()) continue;
    best = std::max(best, entry_last_id(v.value("last_id", ordered_json())));
  }
  return best;
}

UnitScope fiscal_ibge_unit_scope(pec::Cursor& cur, const std::string& co_ibge) {
  std::string digits;
  for (char c : co_ibge)
    if (c >= '0' && c <= '9') digits.push_back(c);
  UnitScope scope;
  if (digits.empty()) return scope;
  cur.execute(
      "SELECT to_jsonb(ARRAY_AGG(DISTINCT d.co_seq_dim_unidade_saude::BIGINT) "
      "FILTER (WHERE d.co_seq_dim_unidade_saude IS NOT NULL)) AS dim_ids, "
      "to_jsonb(ARRAY_AGG(DISTINCT u.nu_cnes::TEXT) FILTER (WHERE u.nu_cnes IS NOT NULL)) AS cnes "
      "FROM public.tb_dim_unidade_saude d "
      "JOIN public.tb_unidade_saude u ON u.nu_cnes::TEXT = d.nu_cnes::TEXT "
      "JOIN public.tb_localidade l ON l.co_localidade = u.co_localidade_endereco "
      "WHERE d.st_registro_valido = 1 AND l.co_ibge::TEXT = $1",
      {digits});
  // The aggregates have no GROUP BY, so a row comes back even when no unit matches; its lists are
  // then null, the loops run zero times and the scope stays empty.
  auto row = cur.fetchone();
  if (!row) return scope;
  for (const auto& v : row->value("dim_ids", ordered_json()))
    if (!v.is_null()) scope.dim_ids.push_back(v.get<std::int64_t>());
  for (const auto& v : row->value("cnes", ordered_json()))
    if (!v.is_null()) scope.cnes.push_back(common::to_text(v));
  return scope;
}

const std::vector<std::string>& GROUP_TEXT_FIELDS() {
  static const std::vector<std::string> f = {
      "quadrimestre",     "mes",       "ano",          "categoria",       "nu_cbo",
      "no_cbo",           "nu_ine",    "no_equipe",    "nu_cns",          "no_profissional",
      "nu_cnes",          "no_unidade_saude", "ds_sexo", "ds_local_atendimento", "ds_tipo_atendimento",
      "origem",           "responsavel"};
  return f;
}

namespace {

// A value's part of a group key: its JSON text for anything but a text, the
// text itself for a text, each behind its kind and length, so that two keys
// are equal exactly when the JSON texts of their values are.
void append_key_part(std::string& key, const ordered_json& v) {
  // Text "12" becomes s2:12 and the number 12 becomes j2:12, so they stay apart. Without the
  // lengths, the neighbouring fields "a","bc" and "ab","c" would run together into the same key.
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    key.push_back('s');
    key += std::to_string(text.size());
    key.push_back(':');
    key += text;
    return;
  }
  const std::string text = v.dump();
  key.push_back('j');
  key += std::to_string(text.size());
  key.push_back(':');
  key += text;
}

// `index` maps a key to the position of its group in `groups`, and `totals` runs parallel to
// `groups`. A row without categories opens no group and its production is not counted.
template <class Rows>
ordered_json group_rows(const Rows& rows) {
  static const ordered_json null_value;
  const auto& fields = GROUP_TEXT_FIELDS();
  std::unordered_map<std::string, std::size_t> index;
  std::vector<std::int64_t> totals;
  ordered_json groups = ordered_json::array();
  // Pointers into the current row, refilled for each row to avoid copying; an absent field points
  // at the shared null and so groups with an explicit null.
  std::vector<const ordered_json*> values(fields.size());
  std::string key;
  for (const auto& row : rows) {
    ordered_json cats = ordered_json::array();
    const ordered_json c = row.value("categoria", ordered_json());
    if (c.is_array()) {
      for (const auto& e : c) cats.push_back(e.is_string() ? e : ordered_json(common::to_text(e)));
    } else if (!c.is_null()) {
      cats.push_back(c.is_string() ? c : ordered_json(common::to_text(c)));
    }
    // A production that cannot be read counts as 1: "12" gives 12, while "-3", 2.5, a missing
    // value and a digit text too long for 64 bits give 1.
    std::int64_t total = 1;
    const ordered_json t = row.value("total", ordered_json());
    if (t.is_number_integer() || t.is_number_unsigned()) {
      total = t.get<std::int64_t>();
    } else if (t.is_string() && all_digits(t.get<std::string>())) {
      try {
        total = std::stoll(t.get<std::string>());
      } catch (...) {
        total = 1;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = row.find(fields[i]);
      values[i] = it == row.end() ? &null_value : &*it;
    }
    // The whole production goes to each category: total 3 with ["C1","C2"] adds 3 to both groups,
    // so the sum over groups can exceed the sum over rows.
    for (const auto& cat : cats) {
      key.clear();
      for (std::size_t i = 0; i < fields.size(); ++i) append_key_part(key, fields[i] == "categoria" ? cat : *values[i]);
      auto [found, fresh] = index.try_emplace(key, groups.size());
      if (fresh) {
        ordered_json g = ordered_json::object();
        for (std::size_t i = 0; i < fields.size(); ++i) {
          g[fields[i]] = fields[i] == "categoria" ? cat : *values[i];
          // Only reserves the place of `total` right after `categoria`; the sum is written once
          // all rows are read.
          if (fields[i] == "categoria") g["total"] = 0;
        }
        groups.push_back(std::move(g));
        totals.push_back(0);
      }
      totals[found->second] += total;
    }
  }
  for (std::size_t i = 0; i < totals.size(); ++i) groups[i]["total"] = totals[i];
  return groups;
}

}  // namespace

ordered_json agrupar_para_front(const ordered_json& rows) {
  if (!rows.is_array()) return ordered_json::array();
  return group_rows(rows);
}

ordered_json agrupar_para_front(const std::vector<ordered_json>& rows) { return group_rows(rows); }

ordered_json normalizar_categorias(const ordered_json& valor) {
  ordered_json out = ordered_json::array();
  if (valor.is_null()) return out;
  if (valor.is_array()) return valor;
  if (!valor.is_string()) return out;
  const std::string text = common::strip(valor.get<std::string>());
  // "{C1, C2}" gives C1 and C2, and "{}" gives no category, but an empty text falls through and
  // gives one empty category. RawPage::add splits cells by the same rules, so keep the two in
  // step.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    const std::string inner = common::strip(text.substr(1, text.size() - 2));
    if (inner.empty()) return out;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = inner.find(',', start);
      out.push_back(common::strip(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  out.push_back(text);
  return out;
}

// A row of "{C1,C2}" gives two lines, each with the row's full `total`; a row without categories
// gives none.
ordered_json linhas_para_front(const ordered_json& rows) {
  ordered_json out = ordered_json::array();
  if (!rows.is_array()) return out;
  for (const auto& row : rows) {
    const ordered_json cats = normalizar_categorias(row.value("categoria", ordered_json()));
    for (const auto& cat : cats) {
      ordered_json line = row;
      line["categoria"] = cat;
      out.push_back(std::move(line));
    }
  }
  return out;
}

ordered_json masked_raw_row(const ordered_json& row) {
  ordered_json out = row;
  // Null and absent members stay as they are, so the result still shows whether a value was
  // present.
  for (const char* k : {"nu_cns_cidadao", "nu_cpf_cidadao", "dt_nascimento", "no_cidadao"})
    if (out.contains(k) && !out[k].is_null()) out[k] = "***";
  return out;
}

}  // namespace quorvel::indicators
