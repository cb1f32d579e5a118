/*
 * Reads the professionals' agenda configuration from the client's PEC and shapes it into one JSON
 * tree of lotações with their weekly hour ranges. ler_agenda borrows a session through PecLease,
 * reads the appointment length and then the agenda rows, gives the session back and only then
 * calls agrupar_agenda. That function works on plain rows without a connection, so the PEC session
 * is not held while grids, totals and sorting are computed.
 */
#include "booking/pec_agenda.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <unicode/unistr.h>

#include "common/text.hpp"
#include "pec/client_settings.hpp"
#include "pec/pool.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace quorvel::booking {

db::Row esus_config(const std::string& base) { return pec::esus_config(json(base)); }

std::unique_ptr<pec::Emprestada> connect(const std::string& base, const db::Row& config) {
  pec::OpcoesAbrir options;
  options.statement_timeout_ms = STATEMENT_TIMEOUT_MS;
  return pec::abrir(db::safe_base_suffix(base), config, MODULO_PEC, options);
}

// If either call throws, the object never comes into being and its destructor does not run; c_ is
// still empty at that point.
PecLease::PecLease(const std::string& base) {
  const db::Row config = esus_config(base);
  c_ = connect(base, config);
}

PecLease::~PecLease() { close(); }

// Can be called more than once: the first call empties c_ and later ones return at once. A failure
// is logged and not rethrown, because the destructor calls this too and an exception leaving a
// destructor ends the program.
void PecLease::close() {
  if (!c_) return;
  try {
    c_->close();
  } catch (const std::exception& e) {
    log::channel("app.agenda_service")->warn("Sessao PEC da agenda nao devolvida: {}", e.what());
  }
  // Runs after a failed close as well. From here on conexao() would dereference a null pointer, so
  // the session must not be used after close().
  c_.reset();
}

// Takes the first configuration row that has a value. A length of 20 is used as it is, while a
// missing row, 0, a value inteiro rejects or one of 100000 and more falls back to
// DURACAO_PADRAO_MINUTOS.
int duracao_do_atendimento(pec::Cursor& cur) {
  cur.execute(
      "SELECT nu_duracao_atendimento_padrao AS duracao FROM tb_cfg_agenda_municipal"
      " WHERE nu_duracao_atendimento_padrao IS NOT NULL ORDER BY co_seq_cfg_agenda_municipal ASC LIMIT 1");
  const auto row = cur.fetchone();
  long long value = 0;
  if (row && row->contains("duracao") && quorvel::json::truthy((*row)["duracao"])) {
    try {
      value = inteiro((*row)["duracao"]);
    } catch (const std::exception&) {
      value = 0;
    }
  }
  // The range is tested on the long long, before the cast, so a huge value cannot wrap into a
  // plausible int.
  return value > 0 && value < 100000 ? static_cast<int>(value) : DURACAO_PADRAO_MINUTOS;
}

namespace {

// One row for each hour range. The join reads co_entidade_configurada as a lotação id, which is
// why the configuration type must be filtered. Left joins keep lotações without an occupation or
// team. The day and start time in the ORDER BY matter: agrupar_agenda appends the ranges as they
// come and does not sort them.
const char* AGENDA_SQL =
    "SELECT l.co_ator_papel AS lotacao, l.co_prof AS profissional_id, p.no_profissional_filtro AS profissional,"
    " p.nu_cns AS profissional_cns, l.co_unidade_saude AS unidade_id, u.no_unidade_saude AS unidade,"
    " u.nu_cnes AS unidade_cnes, l.co_cbo AS cbo_id, c.no_cbo AS cbo, l.co_equipe AS equipe_id,"
    " e.no_equipe AS equipe, e.nu_ine AS equipe_ine, d.co_dia_semana AS dia, d.horario_inicial AS inicio,"
    " d.horario_final AS fim"
    " FROM tb_cfg_agenda a"
    " JOIN tb_lotacao l ON l.co_ator_papel = a.co_entidade_configurada"
    " JOIN tb_cfg_agenda_detalhe d ON d.co_cfg_agenda = a.co_seq_config_agenda"
    " JOIN tb_prof p ON p.co_seq_prof = l.co_prof"
    " JOIN tb_unidade_saude u ON u.co_seq_unidade_saude = l.co_unidade_saude"
    " LEFT JOIN tb_cbo c ON c.co_cbo = l.co_cbo"
    " LEFT JOIN tb_equipe e ON e.co_seq_equipe = l.co_equipe"
    " WHERE a.co_tipo_cfg_agenda = $1 AND l.dt_desativacao_lotacao IS NULL"
    " ORDER BY u.no_unidade_saude, p.no_profissional_filtro, d.co_dia_semana, d.horario_inicial";

json value_of(const db::Row& row, const char* key) { return row.contains(key) ? row[key] : json(); }

// Null becomes 0, but what inteiro throws for a bad value is not caught here or by the callers, so
// it stops the whole reading.
long long integer_or_zero(const json& v) { return v.is_null() ? 0 : inteiro(v, "Valor inteiro inválido na agenda do PEC."); }

// Lowercases by Unicode rules through ICU, so "Á" becomes "á" and accented names sort the same in
// either case; a byte-wise conversion would leave them unchanged.
std::string lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower().toUTF8String(out);
  return out;
}

std::string or_default(const std::string& s, const char* fallback) { return s.empty() ? fallback : s; }

}  // namespace

// The index maps each lotação id to its place in the vector, so its rows need not be adjacent. The
// professional, unit and team data come from the first row seen for that id; later rows only add
// hour ranges.
json agrupar_agenda(const std::string& base_key, int duracao, const db::Rows& linhas) {
  std::vector<json> lotacoes;
  std::map<long long, std::size_t> index;
  long long faixas = 0, posicoes = 0;
  for (const auto& row : linhas) {
    const long long lotacao = integer_or_zero(value_of(row, "lotacao"));
    // A null, zero or negative id skips the row altogether, and its range is left out of the
    // totals.
    if (lotacao <= 0) continue;
    auto found = index.find(lotacao);
    if (found == index.end()) {
      json rec = json::object();
      rec["lotacao"] = lotacao;
      rec["profissional_id"] = value_of(row, "profissional_id");
      rec["profissional"] = or_default(_texto(value_of(row, "profissional")), "Profissional sem nome");
      rec["profissional_cns"] = _texto(value_of(row, "profissional_cns"));
      rec["unidade_id"] = value_of(row, "unidade_id");
      rec["unidade"] = or_default(_texto(value_of(row, "unidade")), "Unidade sem nome");
      rec["unidade_cnes"] = _texto(value_of(row, "unidade_cnes"));
      rec["cbo_id"] = value_of(row, "cbo_id");
      rec["cbo"] = _texto(value_of(row, "cbo"));
      rec["equipe_id"] = value_of(row, "equipe_id");
      rec["equipe"] = _texto(value_of(row, "equipe"));
      rec["equipe_ine"] = _texto(value_of(row, "equipe_ine"));
      rec["faixas"] = json::array();
      // Stores a position instead of a reference, since push_back may move the elements when the
      // vector grows.
      found = index.emplace(lotacao, lotacoes.size()).first;
      lotacoes.push_back(std::move(rec));
    }
    const long long dia = integer_or_zero(value_of(row, "dia"));
    // The number of positions is the size of this grid, not a stored figure. A range whose grid
    // comes back empty is still listed and counted, with 0 positions.
    const auto grade = grade_de_horarios(value_of(row, "inicio"), value_of(row, "fim"), duracao);
    json horarios = json::array();
    for (const auto& p : grade) horarios.push_back({{"inicio", p.inicio}, {"fim", p.fim}});
    // A day outside 0 to 6 is kept and shown by its number, as in "Dia 9". A null day has already
    // become 0.
    const std::string nome = dia >= 0 && dia <= 6 ? dia_nome(dia) : "Dia " + std::to_string(dia);
    lotacoes[found->second]["faixas"].push_back({{"dia", dia},
                                                 {"dia_nome", nome},
                                                 {"inicio", _texto(value_of(row, "inicio"))},
                                                 {"fim", _texto(value_of(row, "fim"))},
                                                 {"posicoes", static_cast<long long>(grade.size())},
                                                 {"horarios", std::move(horarios)}});
    ++faixas;
    posicoes += static_cast<long long>(grade.size());
  }
  // Someone with two lotações counts once as a professional. dump() turns ids into comparable text
  // whatever their JSON type, and null ids are not counted.
  std::set<std::string> unidades, profissionais;
  for (const auto& l : lotacoes) {
    if (!l["unidade_id"].is_null()) unidades.insert(l["unidade_id"].dump());
    if (!l["profissional_id"].is_null()) profissionais.insert(l["profissional_id"].dump());
  }
  // Sorts light keys that carry each lotação's position, so the names are lowercased once each and
  // the JSON records stay put. The unit decides first, then the professional, and equal names keep
  // the query's order.
  std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> keys;
  for (std::size_t i = 0; i < lotacoes.size(); ++i)
    keys.push_back({{lower(lotacoes[i]["unidade"].get<std::string>()), lower(lotacoes[i]["profissional"].get<std::string>())}, i});
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json sorted = json::array();
  for (const auto& k : keys) sorted.push_back(lotacoes[k.second]);
  json totais = {{"lotacoes", static_cast<long long>(lotacoes.size())},
                 {"unidades", static_cast<long long>(unidades.size())},
                 {"profissionais", static_cast<long long>(profissionais.size())},
                 {"faixas", faixas},
                 {"posicoes", posicoes}};
  return {{"base", base_key}, {"duracao_minutos", duracao}, {"totais", std::move(totais)}, {"lotacoes", std::move(sorted)}};
}

json ler_agenda(const std::string& base) {
  const std::string key = db::safe_base_suffix(base);
  int duracao = DURACAO_PADRAO_MINUTOS;
  db::Rows linhas;
  {
    // The rows are copied into linhas, which outlives this block, before the lease is closed. If a
    // query throws, the lease's destructor gives the session back.
    PecLease lease(base);
    pec::Cursor cur = lease.conexao().cursor();
    duracao = duracao_do_atendimento(cur);
    cur.execute(AGENDA_SQL, {TIPO_CFG_LOTACAO});
    linhas = cur.fetchall();
    lease.close();
  }
  return agrupar_agenda(key, duracao, linhas);
}

}  // namespace quorvel::booking
