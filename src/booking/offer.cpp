/*
 * Answers what the booking agenda offers and how much of it is taken, with queries bound to one
 * client's base. PUBLISHED serves two counters of resumo_das_vagas, while servicos_publicos spells
 * out the same conditions in its own joins, so a change to what counts as open has to be made in
 * both. situacao_do_periodo judges a period in C++ against hoje(), and vagas_ofertadas replaces
 * the test against today with a span of dates.
 */
#include "booking/offer.hpp"

#include "booking/catalogue.hpp"

namespace quorvel::booking {

namespace {

// A period published now: active, with positions, not ended by the
// database's date (as in the citizens' units and calendar, so that every
// offer query agrees on which periods are open) and of a range still in the
// PEC.
const char* PUBLISHED =
    " FROM public.agenda_vaga_periodo p JOIN public.agenda_vaga v ON v.id = p.id_vaga AND v.no_pec"
    " WHERE p.base = $1 AND p.ativo AND p.vagas > 0 AND (p.fim IS NULL OR p.fim >= CURRENT_DATE)";

// Null and numbers held as text give 0; nothing is parsed here.
long long as_int(const json& v) { return v.is_number() ? v.get<long long>() : 0; }

}  // namespace

db::Rows servicos_publicos(const std::string& base, const std::string& tipo) {
  // An unknown type therefore lists both kinds instead of returning nothing.
  const bool filtered = tipo == "consulta" || tipo == "procedimento";
  // The inner joins drop services without an open period. A period of 4 positions linked to two
  // services adds 4 to vagas_semana of each, so the figures must not be summed across services.
  return db::fetch_all(
      "SELECT s.id, s.tipo, s.nome, s.descricao, s.sigtap_codigo, s.idade_minima, s.idade_maxima, s.sexo,"
      " COUNT(DISTINCT v.pec_unidade_id)::int AS unidades, SUM(p.vagas)::int AS vagas_semana"
      " FROM public.agenda_servico s"
      " JOIN public.agenda_periodo_servico ps ON ps.id_servico = s.id"
      " JOIN public.agenda_vaga_periodo p ON p.id = ps.id_periodo AND p.ativo AND p.vagas > 0"
      "  AND (p.fim IS NULL OR p.fim >= CURRENT_DATE)"
      " JOIN public.agenda_vaga v ON v.id = p.id_vaga AND v.no_pec"
      " WHERE s.base = $1 AND s.ativo AND ($2 = '' OR s.tipo = $2)"
      " GROUP BY s.id ORDER BY s.ordem, s.nome",
      {db::safe_base_suffix(base), filtered ? tipo : std::string()});
}

// The first test that matches wins, so a period that has ended on a range gone from the PEC reads
// "fora_do_pec". Both dates are inclusive: if today is 10 March, a fim of 10 March is still
// "publicada" and an inicio of 11 March is "programada". A missing date leaves that side open.
std::string situacao_do_periodo(bool no_pec, bool ativo, long long vagas, const std::optional<Date>& inicio,
                                const std::optional<Date>& fim, const Date& today) {
  if (!no_pec) return "fora_do_pec";
  if (!ativo || vagas <= 0) return "desligada";
  if (fim && *fim < today) return "encerrada";
  if (inicio && *inicio > today) return "programada";
  return "publicada";
}

json oferta_publicada(const std::string& base) {
  // The left joins keep periods without services, and the FILTER makes their list empty instead of
  // holding one object of nulls. Past 4000 rows the tail of this order is cut off.
  const db::Rows rows = db::fetch_all(
      "SELECT p.id AS id_periodo, p.inicio, p.fim, p.vagas, p.ativo, p.definido_por, v.id AS id_vaga, v.unidade,"
      " v.pec_unidade_id, v.pec_profissional_id, v.profissional, v.cbo, v.dia_semana, v.hora_inicio, v.hora_fim,"
      " v.no_pec, COALESCE(json_agg(json_build_object('id', s.id, 'nome', s.nome, 'tipo', s.tipo)"
      "  ORDER BY s.tipo, s.nome) FILTER (WHERE s.id IS NOT NULL), '[]'::json) AS servicos"
      " FROM public.agenda_vaga_periodo p JOIN public.agenda_vaga v ON v.id = p.id_vaga"
      " LEFT JOIN public.agenda_periodo_servico ps ON ps.id_periodo = p.id"
      " LEFT JOIN public.agenda_servico s ON s.id = ps.id_servico"
      " WHERE p.base = $1 GROUP BY p.id, v.id"
      " ORDER BY v.unidade, v.profissional, v.dia_semana, v.hora_inicio, p.inicio LIMIT 4000",
      {db::safe_base_suffix(base)});
  // Taken once, so that all rows are judged against the same day even if midnight passes during
  // the loop.
  const Date today = hoje();
  json out = json::array();
  for (const auto& row : rows) {
    json rec = row;
    const auto inicio = _data(row["inicio"]);
    const auto fim = _data(row["fim"]);
    rec["inicio"] = inicio ? iso(*inicio) : "";
    rec["fim"] = fim ? iso(*fim) : "";
    rec["dia_nome"] = dia_nome(as_int(row["dia_semana"]));
    // A flag that is null or not a boolean counts as false.
    rec["situacao"] = situacao_do_periodo(row["no_pec"].is_boolean() && row["no_pec"].get<bool>(),
                                          row["ativo"].is_boolean() && row["ativo"].get<bool>(), as_int(row["vagas"]),
                                          inicio, fim, today);
    out.push_back(std::move(rec));
  }
  return out;
}

// Both ends of the span are included. A range and day without requests has no row, so the reader
// must take a missing pair as 0.
json pedidos_por_dia(const std::string& base, int dias_antes, int dias_depois) {
  const Date today = hoje();
  const Date from = today - std::chrono::days{dias_antes};
  const Date to = today + std::chrono::days{dias_depois};
  const db::Rows rows = db::fetch_all(
      "SELECT id_vaga, data_atendimento AS data, COUNT(*)::int AS n FROM public.agenda_solicitacao"
      " WHERE base = $1 AND situacao = ANY($2::text[]) AND data_atendimento BETWEEN $3::date AND $4::date"
      " GROUP BY id_vaga, data_atendimento",
      {db::safe_base_suffix(base), "{solicitada,confirmada}", iso(from), iso(to)});
  json out = json::array();
  for (const auto& row : rows) out.push_back(row);
  return out;
}

// Lays each period out day by day within the span and adds its positions on each day that falls on
// the range's weekday. An open-ended period of 3 positions on Mondays, over 3 to 16 March 2025,
// counts on the 3rd and the 10th and gives 6.
long long vagas_ofertadas(const std::string& base, const Date& inicio, const Date& fim) {
  // GREATEST and LEAST clip the period to the span. When they cross, generate_series yields no
  // days and the period adds nothing.
  const auto row = db::fetch_one(
      "SELECT COALESCE(SUM(p.vagas), 0)::bigint AS total"
      " FROM public.agenda_vaga_periodo p JOIN public.agenda_vaga v ON v.id = p.id_vaga AND v.no_pec"
      " CROSS JOIN LATERAL generate_series(GREATEST(p.inicio, $2::date), LEAST(COALESCE(p.fim, $3::date), $3::date),"
      "  interval '1 day') AS d(dia)"
      " WHERE p.base = $1 AND p.ativo AND p.vagas > 0 AND EXTRACT(DOW FROM d.dia) = v.dia_semana",
      {db::safe_base_suffix(base), iso(inicio), iso(fim)});
  return row ? as_int((*row)["total"]) : 0;
}

json resumo_das_vagas(const std::string& base) {
  const std::string key = db::safe_base_suffix(base);
  json out = json::object();
  // The column aliases become keys of the result, here and in the next query, so renaming one
  // changes what the panel receives, and an alias used in both would be overwritten by the second.
  if (auto a = db::fetch_one(
          "SELECT COUNT(*)::int AS faixas, COUNT(*) FILTER (WHERE NOT no_pec)::int AS fora_do_pec,"
          " COUNT(DISTINCT pec_unidade_id)::int AS unidades_pec, COUNT(DISTINCT pec_profissional_id)::int AS profissionais_pec"
          " FROM public.agenda_vaga WHERE base = $1",
          {key}))
    for (const auto& [k, v] : a->items()) out[k] = v;
  // Periods that have not started yet count too. A range with one current and one future period
  // adds 2 to periodos, 1 to ativas and the positions of both to vagas.
  if (auto b = db::fetch_one(std::string("SELECT COUNT(*)::int AS periodos, COUNT(DISTINCT v.id)::int AS ativas,"
                                         " COALESCE(SUM(p.vagas), 0)::int AS vagas,"
                                         " COUNT(DISTINCT v.pec_unidade_id)::int AS unidades,"
                                         " COUNT(DISTINCT v.pec_profissional_id)::int AS profissionais") +
                                 PUBLISHED,
                             {key}))
    for (const auto& [k, v] : b->items()) out[k] = v;
  const db::Rows servicos = servicos_publicos(key);
  long long consultas = 0;
  for (const auto& s : servicos)
    if (s["tipo"] == "consulta") ++consultas;
  out["servicos"] = static_cast<long long>(servicos.size());
  out["consultas"] = consultas;
  // Whatever is not a "consulta" is counted as an exam.
  out["exames"] = static_cast<long long>(servicos.size()) - consultas;
  // Counts professionals, not periods, whose period ends between today and 30 days ahead. An
  // open-ended period has a null fim, which BETWEEN does not match.
  const auto c = db::fetch_one(std::string("SELECT COUNT(DISTINCT v.pec_profissional_id)::int AS n") + PUBLISHED +
                                   " AND p.fim BETWEEN CURRENT_DATE AND CURRENT_DATE + 30",
                               {key});
  out["encerram_30d"] = c ? as_int((*c)["n"]) : 0;
  return out;
}

}  // namespace quorvel::booking
