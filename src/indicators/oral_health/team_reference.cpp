/*
 * Works out which profile each team has and uses it to set the weekly hours and denominators of
 * the oral-health teams. Profiles come from the state of the current request when it holds them,
 * and otherwise from the client's tables, read through the caller's cursor inside savepoints.
 * ines_eap_20h combines that map with an older list kept on the client record.
 * aplicar_carga_diferenciada_esb touches no database: it takes the links and the profile map as
 * arguments and returns adjusted copies.
 */
#include "indicators/oral_health/team_reference.hpp"

#include <set>

#include "common/text.hpp"
#include "indicators/c1_c3/classification.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "platform/json.hpp"
#include "teams/team_types.hpp"
#include "indicators/oral_health/config.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Null and blank both become "", which lets callers drop either with one empty() test.
std::string trimmed(const ordered_json& v) { return v.is_null() ? "" : common::strip(common::to_text(v)); }

// Strips leading underscores only: "__abc" gives "abc", "a_b" stays as it is, and a name made of
// underscores gives "".
std::string bare(const std::string& base) {
  const std::size_t first = base.find_first_not_of('_');
  return first == std::string::npos ? "" : base.substr(first);
}

ordered_json copy_map(const ordered_json& v) { return v.is_object() ? v : ordered_json::object(); }

// Runs `read` inside a savepoint; on failure the savepoint is undone and `ok` is false.
template <class F>
bool in_savepoint(db::Cursor& cur, const char* name, F&& read) {
  // A failed statement leaves a PostgreSQL transaction refusing further work until it is rolled
  // back, so the savepoint keeps the caller's transaction usable. The name is spliced into the
  // statement and must be a plain identifier.
  cur.execute(std::string("SAVEPOINT ") + name);
  try {
    read();
    cur.execute(std::string("RELEASE SAVEPOINT ") + name);
    return true;
  } catch (const std::exception&) {
    // Rolling back to a savepoint leaves it defined, so it still has to be released. C++ variables
    // that `read` has already filled are not undone.
    cur.execute(std::string("ROLLBACK TO SAVEPOINT ") + name);
    cur.execute(std::string("RELEASE SAVEPOINT ") + name);
    return false;
  }
}

// Accepts rows shaped as objects or as arrays. The name is tried first and the position serves as
// fallback, so `pos` must follow the column order of the SELECT; a missing cell gives null.
ordered_json cell(const ordered_json& row, const char* name, std::size_t pos) {
  if (row.is_object()) {
    auto it = row.find(name);
    if (it != row.end()) return *it;
    std::size_t i = 0;
    for (const auto& v : row) {
      if (i++ == pos) return v;
    }
    return nullptr;
  }
  if (row.is_array() && row.size() > pos) return row[pos];
  return nullptr;
}

}  // namespace

Enquadramentos ler_enquadramentos_do_cliente(db::Cursor& cur, const std::string& base, bool usar_configuracao) {
  const auto& ctx = request_state();
  Enquadramentos out;
  // Profiles already attached to the load settle the answer, even when neither key is present and
  // the map stays empty. Passing usar_configuracao as true skips both request sources and reads
  // the table.
  if (!usar_configuracao && !ctx.perfis_carga.is_null()) {
    const ordered_json& carga = ctx.perfis_carga;
    if (carga.is_object() && carga.contains("enquadramentos_em_carga") && carga["enquadramentos_em_carga"].is_object())
      out.mapa = carga["enquadramentos_em_carga"];
    else if (carga.is_object() && carga.contains("enquadramentos_aplicados"))
      out.mapa = copy_map(carga["enquadramentos_aplicados"]);
    return out;
  }
  // A snapshot without a usable map does not end the search; control falls through to the table.
  if (!usar_configuracao && !ctx.perfis_quad.empty()) {
    ordered_json snapshot = ler_snapshot_perfis(cur, base, ctx.perfis_quad);
    if (snapshot.is_object() && snapshot.contains("enquadramentos_aplicados") &&
        snapshot["enquadramentos_aplicados"].is_object()) {
      out.mapa = snapshot["enquadramentos_aplicados"];
      return out;
    }
  }
  db::Rows rows;
  // The table may hold the base with or without its leading underscores, so both spellings are
  // looked up.
  out.lido = in_savepoint(cur, "bucal_enquadramento_lookup", [&] {
    cur.execute("SELECT nu_ine, profile_key FROM public.orvalis_360_equipe_enquadramento WHERE base = $1 OR base = $2",
                {base, bare(base)});
    rows = cur.fetchall();
  });
  // `lido` separates a failed read from a table with no rows, as the map is empty in both cases.
  if (!out.lido) {
    logger()->warn("Enquadramento das equipes indisponivel; a carga horaria das eSB segue o nome da equipe.");
    return out;
  }
  for (const auto& row : rows) {
    const std::string ine = trimmed(cell(row, "nu_ine", 0)), key = trimmed(cell(row, "profile_key", 1));
    if (!ine.empty() && !key.empty()) out.mapa[ine] = key;
  }
  return out;
}

ordered_json enquadramentos_do_cliente(db::Cursor& cur, const std::string& base, bool usar_configuracao) {
  return ler_enquadramentos_do_cliente(cur, base, usar_configuracao).mapa;
}

// The set removes duplicates and returns the codes in sorted order, whichever source they came
// from.
std::vector<std::string> ines_eap_20h(db::Cursor& cur, const std::string& base, bool usar_configuracao) {
  const auto& ctx = request_state();
  std::set<std::string> out;
  if (!usar_configuracao && (!ctx.perfis_carga.is_null() || !ctx.perfis_quad.empty())) {
    const ordered_json perfis = perfis_em_uso(cur, base);
    for (auto it = perfis.begin(); it != perfis.end(); ++it)
      if (it.value().is_string() && it.value().get<std::string>() == teams::PERFIL_EAP_20) out.insert(it.key());
    return {out.begin(), out.end()};
  }
  const ordered_json mapa = enquadramentos_do_cliente(cur, base, usar_configuracao);
  std::vector<std::string> legado;
  const bool ok = in_savepoint(cur, "eap20_legado_lookup", [&] {
    cur.execute("SELECT eap_equipes_20h FROM public.cd_clientes WHERE base = $1", {bare(base)});
    auto row = cur.fetchone();
    ordered_json raw = row ? cell(*row, "eap_equipes_20h", 0) : ordered_json();
    // The column may arrive as a JSON array or as text holding one. Malformed text throws, which
    // makes the savepoint report failure, while a value that is not an array just leaves the list
    // empty.
    if (raw.is_string() && !common::strip(raw.get<std::string>()).empty()) {
      raw = quorvel::json::parse_or_throw(raw.get<std::string>());
    }
    if (!raw.is_array()) return;
    for (const auto& item : raw) {
      const std::string ine = trimmed(item);
      if (!ine.empty()) legado.push_back(ine);
    }
  });
  // An exception can come after some codes were added, so a partial list is discarded.
  if (!ok) legado.clear();
  // The profile map overrides the older list. With A and B on the list and a map giving B the
  // 30-hour and C the 20-hour profile, the result is A and C.
  for (const auto& ine : legado) {
    auto it = mapa.find(ine);
    if (it == mapa.end() || !it->is_string() || it->get<std::string>() != teams::PERFIL_EAP_30) out.insert(ine);
  }
  for (auto it = mapa.begin(); it != mapa.end(); ++it)
    if (it.value().is_string() && it.value().get<std::string>() == teams::PERFIL_EAP_20) out.insert(it.key());
  return {out.begin(), out.end()};
}

// Call it once per set of links: `divisor` is written but not checked, so feeding the result back
// in would halve the same people again. Each link and each reference must be a JSON object, since
// value() throws on other types.
ordered_json aplicar_carga_diferenciada_esb(const ordered_json& vinculos, const ordered_json& enquadramentos,
                                            bool classificacao_lida) {
  ordered_json out = ordered_json::object();
  for (auto it = vinculos.begin(); it != vinculos.end(); ++it) {
    ordered_json entry = it.value();
    const std::string ine = trimmed(entry.value("nu_ine", ordered_json()));
    ordered_json modalidade;
    if (enquadramentos.is_object() && enquadramentos.contains(ine)) modalidade = enquadramentos[ine];
    const auto [carga, confirmada] = teams::carga_horaria_esb(entry.value("no_equipe", ordered_json()), modalidade);
    // Warns only when the hours rest on the team name, the profiles could not be read and the
    // result departs from 40.
    if (!classificacao_lida && !confirmada && carga != "40")
      logger()->warn("Carga horaria da eSB {} definida pelo nome da equipe: {}h.", ine, carga);
    entry["carga_horaria"] = carga;
    // Only 20-hour teams have their denominator rebuilt; the others keep the one they came with.
    // References of type 70 count half: 3000 people there and 2000 in another type give 1500 +
    // 2000 = 3500.
    if (carga == "20") {
      ordered_json refs = ordered_json::array();
      double total = 0;
      const ordered_json source = entry.value("equipes_referencia", ordered_json::array());
      for (const auto& ref_in : source.is_array() ? source : ordered_json::array()) {
        ordered_json ref = ref_in;
        const ordered_json tipo = ref.value("tipo_equipe", ordered_json());
        // Comparing as text lets the number 70 and the string "70" match alike.
        if ((tipo.is_null() ? "" : common::to_text(tipo)) == "70") {
          ref["pessoas_consideradas"] = bucal_number(ref.value("pessoas_consideradas", ordered_json())) / 2.0;
          ref["divisor"] = 2;
        }
        total += bucal_number(ref.value("pessoas_consideradas", ordered_json()));
        refs.push_back(std::move(ref));
      }
      entry["equipes_referencia"] = refs;
      entry["denominador"] = round_percent(total);
    }
    out[it.key()] = std::move(entry);
  }
  return out;
}

}  // namespace quorvel::indicators
