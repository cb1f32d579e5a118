/*
 * Builds the public booking calendar: which units offer a service, on which coming dates, and how
 * many places are left. calendario_publico reads the open periods, counts the requests that hold a
 * place, spreads each period over its weekday's dates with proximas_datas and merges equal
 * intervals with somar_por_intervalo. Unit addresses come from the PEC database and may be absent
 * without failing the answer. The last three functions look at a single range: whether it is still
 * published, which period governs a day and how many places are taken.
 */
#include "booking/calendar.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "booking/catalogue.hpp"
#include "booking/pec_agenda.hpp"
#include "common/text.hpp"
#include "platform/log.hpp"

namespace quorvel::booking {

namespace {

// Writes a PostgreSQL array literal, "{3,7}" or "{}" for no values, so that a whole set travels as
// one text parameter cast to bigint[].
std::string bigint_array(const std::set<long long>& values) {
  std::string out = "{";
  for (auto it = values.begin(); it != values.end(); ++it) out += (it == values.begin() ? "" : ",") + std::to_string(*it);
  return out + "}";
}

std::string occupying_array() {
  std::string out = "{";
  // More than one character means something already follows the brace, so a comma is due. The
  // states are plain lowercase words and need no quoting inside the literal.
  for (const auto& s : SITUACOES_QUE_OCUPAM()) out += (out.size() > 1 ? "," : "") + s;
  return out + "}";
}

// The lenient counterpart of inteiro, for values from the database or built here: what cannot be
// read as a number gives 0 instead of a refusal.
long long int_or_zero(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) return static_cast<long long>(v.get<double>());
  return common::whole_number(v).value_or(0);
}

// An open period: active, with places, not ended by the database's date, of a range still in the PEC.
constexpr const char* OPEN_PERIOD =
    " p.ativo AND p.vagas > 0 AND (p.fim IS NULL OR p.fim >= CURRENT_DATE) AND v.no_pec";

}  // namespace

// Maps unit ids, as text keys, to one-line addresses. Units that have no address, or are not
// found, get no key, so callers must test for it.
json enderecos_das_unidades(const std::string& base, const json& ids) {
  std::set<long long> wanted;
  if (ids.is_array()) {
    for (const auto& v : ids) {
      // Null stands for a range without a unit and has no address to look up; the set below also
      // asks for a repeated id only once.
      if (v.is_null() || v.is_boolean()) continue;
      if (auto n = common::whole_number(v)) wanted.insert(*n);
    }
  }
  json out = json::object();
  // Returns before a PEC connection is leased when there is nothing to ask.
  if (wanted.empty()) return out;
  const std::string sufixo = db::safe_base_suffix(base);
  try {
    PecLease lease(base);
    db::Rows rows;
    {
      pec::Cursor cur = lease.conexao().cursor();
      // Blank parts become NULL, which concat_ws leaves out, so an address without a number reads
      // "street, district" with no empty part between the commas; one with all parts blank becomes
      // NULL.
      rows = cur.execute(
                    "SELECT co_seq_unidade_saude AS id, NULLIF(btrim(concat_ws(', ', NULLIF(btrim(ds_logradouro), ''),"
                    " NULLIF(btrim(nu_numero), ''), NULLIF(btrim(no_bairro), ''))), '') AS endereco"
                    " FROM tb_unidade_saude WHERE co_seq_unidade_saude = ANY($1::bigint[])",
                    {bigint_array(wanted)})
                 .fetchall();
    }
    // The cursor's scope has ended by now, so it is gone before the lease it came from is closed;
    // the rows were declared outside to outlive both.
    lease.close();
    for (const auto& row : rows) {
      const std::string endereco = _texto(row["endereco"]);
      if (!endereco.empty()) out[std::to_string(int_or_zero(row["id"]))] = endereco;
    }
  } catch (const std::exception& e) {
    log::channel("app.agenda_service")->info("Agenda {}: endereço das unidades indisponível: {}", sufixo, e.what());
    // A failure here costs only the addresses: the error is logged and the caller goes on with an
    // empty object.
    return json::object();
  }
  return out;
}

// Lists the units with an open period for the service, with their ranges and weekly places. The
// addresses sit in another database, so they are fetched afterwards by id and joined here.
json unidades_do_servico(const std::string& base, const json& id_servico) {
  const long long servico = inteiro(id_servico);
  // A range with two open periods gives two joined rows: DISTINCT counts it as one range, while
  // the places of both periods are added. MIN picks one name should a unit's ranges carry several.
  const db::Rows rows = db::fetch_all(
      std::string("SELECT v.pec_unidade_id AS id, MIN(v.unidade) AS nome, COUNT(DISTINCT v.id)::int AS faixas,"
                  " COALESCE(SUM(p.vagas), 0)::int AS vagas_semana"
                  " FROM public.agenda_vaga_periodo p"
                  " JOIN public.agenda_periodo_servico ps ON ps.id_periodo = p.id AND ps.id_servico = $2"
                  " JOIN public.agenda_vaga v ON v.id = p.id_vaga"
                  " WHERE p.base = $1 AND") +
          OPEN_PERIOD + " GROUP BY v.pec_unidade_id ORDER BY nome",
      {db::safe_base_suffix(base), servico});
  json ids = json::array();
  for (const auto& r : rows) ids.push_back(r["id"]);
  const json enderecos = enderecos_das_unidades(base, ids);
  json out = json::array();
  for (auto r : rows) {
    // A null unit gets the key "", which no address has, so its address stays empty.
    const std::string key = r["id"].is_null() ? "" : std::to_string(int_or_zero(r["id"]));
    r["endereco"] = enderecos.contains(key) ? enderecos[key] : json("");
    out.push_back(r);
  }
  return out;
}

// Returns the refusal to show, or nullopt when nothing speaks against the service. An unknown age
// skips both age limits, and an unset limit refuses nobody.
std::optional<std::string> servico_permitido_para(const json& servico, std::optional<long long> idade,
                                                  const json& sexo) {
  if (!servico.is_object() || servico.empty()) return std::nullopt;
  const json minima = servico.value("idade_minima", json());
  const json maxima = servico.value("idade_maxima", json());
  // Both limits are inclusive: with a minimum of 12 and a maximum of 17, ages 12 and 17 pass while
  // 11 and 18 are refused.
  if (idade && !minima.is_null() && *idade < int_or_zero(minima))
    return "Este atendimento é para quem tem " + common::to_text(minima) + " anos ou mais.";
  if (idade && !maxima.is_null() && *idade > int_or_zero(maxima))
    return "Este atendimento é para quem tem até " + common::to_text(maxima) + " anos.";
  const std::string exigido = common::casefold(_texto(servico.value("sexo", json(""))));
  const std::string informado = _normalizar_sexo(sexo);
  // Compared only when the citizen's value normalizes to one of the two names; any other value is
  // not refused. The required one is case-folded first, so "Feminino" in the catalogue matches.
  if (!exigido.empty() && (informado == "feminino" || informado == "masculino") && exigido != informado)
    return "Este atendimento é oferecido para o sexo " + exigido + ".";
  return std::nullopt;
}

std::vector<Date> proximas_datas(long long dia_semana, long long semanas, std::optional<Date> hoje_ref,
                                 long long antecedencia) {
  const Date ref = hoje_ref.value_or(hoje());
  // The double modulo brings any number into 0..6, negatives included: 7 becomes 0 (Sunday) and -1
  // becomes 6 (Saturday).
  const int alvo = static_cast<int>(((dia_semana % 7) + 7) % 7);  // 0 = Sunday, as weekday_of
  // The reference day itself is never offered, as the lead time is at least one day; a lead longer
  // than the window gives no dates.
  const Date first = ref + std::chrono::days(std::max<long long>(1, antecedencia));
  // The last day is included. From a Saturday with two weeks, the window runs from day 1 to day 14
  // and Monday falls on days 2 and 9.
  const Date last = ref + std::chrono::days(7 * std::max<long long>(1, semanas));
  std::vector<Date> out;
  for (Date d = first; d <= last; d += std::chrono::days(1))
    if (weekday_of(d) == alvo) out.push_back(d);
  return out;
}

// Merges the entries of one day that share unit, start and end, whoever attends, adding up their
// places. Each merged interval keeps in id_vagas the ranges that still have room, so that a
// booking can be directed to one of them.
json somar_por_intervalo(const json& horarios) {
  using Key = std::tuple<std::string, std::string, std::string>;
  std::map<Key, json> groups;
  std::map<Key, std::map<long long, long long>> livres;
  std::vector<Key> order;
  for (const auto& h : horarios) {
    const Key key{_texto(h.value("unidade", json(""))), _texto(h.value("hora_inicio", json(""))),
                  _texto(h.value("hora_fim", json("")))};
    if (!groups.count(key)) {
      std::string periodo = _texto(h.value("periodo", json("")));
      // The first entry of a group decides its period text; it is built from the two hours only
      // when that entry brings none.
      if (periodo.empty()) periodo = periodo_do_horario(std::get<1>(key), std::get<2>(key));
      groups[key] = json{{"hora_inicio", std::get<1>(key)}, {"hora_fim", std::get<2>(key)}, {"periodo", periodo},
                         {"unidade", std::get<0>(key)}, {"vagas", 0}, {"restantes", 0}};
      livres[key];
      order.push_back(key);
    }
    json& g = groups[key];
    const long long restantes = int_or_zero(h.value("restantes", json(0)));
    g["vagas"] = g["vagas"].get<long long>() + int_or_zero(h.value("vagas", json(0)));
    g["restantes"] = g["restantes"].get<long long>() + restantes;
    if (restantes > 0) {
      auto& slot = livres[key][int_or_zero(h.value("id_vaga", json(0)))];
      // One range can appear twice through two periods; its id is then listed once, ranked by the
      // larger remainder: 2 and 5 keep 5.
      slot = std::max(slot, restantes);
    }
  }
  std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
    // The key begins with the unit, but the list goes by start, end and then unit. Hours compare
    // as text, which follows the clock as long as they are zero-padded.
    return std::tie(std::get<1>(a), std::get<2>(a), std::get<0>(a)) < std::tie(std::get<1>(b), std::get<2>(b), std::get<0>(b));
  });
  json out = json::array();
  for (const auto& key : order) {
    std::vector<std::pair<long long, long long>> ids(livres[key].begin(), livres[key].end());
    // Most free places first, then the lower id: ranges 7, 4 and 9 with 1, 3 and 3 places left
    // give 4, 9, 7. A full interval has an empty list.
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    json g = groups[key];
    json lista = json::array();
    for (const auto& [id, n] : ids) lista.push_back(id);
    g["id_vagas"] = lista;
    g["lotado"] = g["restantes"].get<long long>() <= 0;
    out.push_back(g);
  }
  return out;
}

// Gives {"dias", "servico"} for the weeks after the reference day. Full intervals stay in the
// answer, marked "lotado", instead of vanishing.
json calendario_publico(const std::string& base, const json& id_servico, const json& unidade_id, long long semanas,
                        std::optional<Date> hoje_ref) {
  const std::string sufixo = db::safe_base_suffix(base);
  const Date ref = hoje_ref.value_or(hoje());
  const long long servico = inteiro(id_servico);
  std::optional<long long> unidade;
  // Null, blank and 0 all mean every unit; `unidade` then stays empty and the query's $3 IS NULL
  // test switches the filter off.
  if (!unidade_id.is_null() && _texto(unidade_id) != "") {
    const long long u = inteiro(unidade_id, "Unidade inválida.");
    if (u != 0) unidade = u;
  }
  const db::Rows oferta = db::fetch_all(
      std::string("SELECT v.id, v.unidade, v.pec_unidade_id, v.profissional, v.cbo, v.dia_semana, v.hora_inicio,"
                  " v.hora_fim, p.id AS id_periodo, p.inicio, p.fim, p.vagas"
                  " FROM public.agenda_vaga_periodo p JOIN public.agenda_vaga v ON v.id = p.id_vaga"
                  " JOIN public.agenda_periodo_servico ps ON ps.id_periodo = p.id"
                  " WHERE p.base = $1 AND ps.id_servico = $2 AND") +
          OPEN_PERIOD + " AND ($3::bigint IS NULL OR v.pec_unidade_id = $3)"
                        " ORDER BY v.dia_semana, v.hora_inicio, v.unidade",
      {sufixo, servico, unidade});
  if (oferta.empty()) return json{{"dias", json::array()}, {"servico", nullptr}};
  // Has to match the last day of proximas_datas: a date offered beyond the counted window would
  // show all its places as free.
  const Date fim_janela = ref + std::chrono::days(7 * std::max<long long>(1, semanas));
  std::set<long long> ids;
  for (const auto& o : oferta) ids.insert(int_or_zero(o["id"]));
  std::map<std::pair<long long, std::string>, long long> ocupacao;
  // One query counts the taken places for all ranges and dates at once; a pair with no row has
  // none taken. The key uses the first ten characters of the date so that it equals the text iso
  // produces.
  for (const auto& row : db::fetch_all(
           "SELECT id_vaga, data_atendimento, COUNT(*)::int AS n FROM public.agenda_solicitacao"
           " WHERE base = $1 AND id_vaga = ANY($2::bigint[]) AND data_atendimento BETWEEN $3::date AND $4::date"
           " AND situacao = ANY($5::text[]) GROUP BY id_vaga, data_atendimento",
           {sufixo, bigint_array(ids), iso(ref), iso(fim_janela), occupying_array()}))
    ocupacao[{int_or_zero(row["id_vaga"]), _texto(row["data_atendimento"]).substr(0, 10)}] = int_or_zero(row["n"]);
  std::map<std::string, json> dias;
  for (const auto& o : oferta) {
    const auto inicio = _data(o["inicio"]);
    const auto fim = _data(o["fim"]);
    const long long total = int_or_zero(o["vagas"]);
    const long long dia_semana = int_or_zero(o["dia_semana"]);
    for (const Date& d : proximas_datas(dia_semana, semanas, ref)) {
      // The period's own first and last days still count, and a missing end leaves it open on that
      // side.
      if ((inicio && d < *inicio) || (fim && d > *fim)) continue;
      const std::string data = iso(d);
      const auto occ = ocupacao.find({int_or_zero(o["id"]), data});
      // Kept from going negative when the places were reduced below what is already booked: 2
      // places with 3 requests leave 0.
      const long long restantes = std::max<long long>(0, total - (occ == ocupacao.end() ? 0 : occ->second));
      auto [it, fresh] = dias.try_emplace(data, json::object());
      if (fresh)
        it->second = json{{"data", data}, {"dia_nome", dia_nome(dia_semana)}, {"horarios", json::array()}, {"restantes", 0}};
      it->second["horarios"].push_back(json{{"id_vaga", int_or_zero(o["id"])},
                                            {"id_periodo", int_or_zero(o["id_periodo"])},
                                            {"hora_inicio", _texto(o["hora_inicio"])},
                                            {"hora_fim", _texto(o["hora_fim"])},
                                            {"periodo", periodo_do_horario(o["hora_inicio"], o["hora_fim"])},
                                            {"unidade", _texto(o["unidade"])},
                                            {"vagas", total},
                                            {"restantes", restantes},
                                            {"lotado", restantes <= 0}});
      it->second["restantes"] = it->second["restantes"].get<long long>() + restantes;
    }
  }
  json lista = json::array();
  for (auto& [data, dia] : dias) {
    // Done after every period has been added, since entries for the same interval can come from
    // different rows of the offer.
    dia["horarios"] = somar_por_intervalo(dia["horarios"]);
    lista.push_back(dia);
  }
  const auto servico_row = db::fetch_one(
      "SELECT id, tipo, nome, descricao, sigtap_codigo, idade_minima, idade_maxima, sexo FROM public.agenda_servico"
      " WHERE id = $1 AND base = $2",
      {servico, sufixo});
  return json{{"dias", lista}, {"servico", servico_row ? json(*servico_row) : json()}};
}

// Fetches a range for booking or throws a refusal whose code tells the two cases apart: unknown in
// this base, or no longer in the PEC. A null no_pec counts as the latter.
db::Row _vaga_publicada(const std::string& sufixo, long long id_vaga) {
  const auto row = db::fetch_one(
      "SELECT id, base, unidade, profissional, cbo, dia_semana, hora_inicio, hora_fim, no_pec FROM public.agenda_vaga"
      " WHERE id = $1 AND base = $2",
      {id_vaga, sufixo});
  if (!row) throw SolicitacaoRecusada("Este horário não existe mais.", "vaga_inexistente");
  if (!(*row)["no_pec"].is_boolean() || !(*row)["no_pec"].get<bool>())
    throw SolicitacaoRecusada("Este horário não está mais disponível.", "vaga_fechada");
  return *row;
}

// Finds the period governing one day. It tests the dates against `dia` rather than today, and does
// not look at no_pec, which is the check _vaga_publicada makes.
std::optional<db::Row> periodo_que_vale(const std::string& sufixo, long long id_vaga, const Date& dia,
                                        std::optional<long long> id_servico) {
  // Zero counts as no service, and then periods of any service qualify.
  if (id_servico && *id_servico == 0) id_servico.reset();
  // Where periods overlap, the one that started last wins, then the higher id: with starts on days
  // 1 and 15, day 20 belongs to the second. The service filter applies before that choice, so an
  // earlier period can win if only it offers the service.
  return db::fetch_one(
      "SELECT p.* FROM public.agenda_vaga_periodo p WHERE ($1::bigint IS NULL OR EXISTS (SELECT 1 FROM"
      " public.agenda_periodo_servico ps WHERE ps.id_periodo = p.id AND ps.id_servico = $1))"
      " AND p.base = $2 AND p.id_vaga = $3 AND p.ativo AND p.vagas > 0 AND p.inicio <= $4::date"
      " AND (p.fim IS NULL OR p.fim >= $4::date) ORDER BY p.inicio DESC, p.id DESC LIMIT 1",
      {id_servico, sufixo, id_vaga, iso(dia)});
}

// Counts the requests that hold a place in the range on that day, by the same states as the
// calendar.
long long _ocupacao(const std::string& sufixo, long long id_vaga, const Date& dia, db::Cursor* cur) {
  const char* sql =
      "SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao WHERE base = $1 AND id_vaga = $2"
      " AND data_atendimento = $3::date AND situacao = ANY($4::text[])";
  const db::Params params{sufixo, id_vaga, iso(dia), occupying_array()};
  // On the caller's cursor the count belongs to that transaction and includes requests it has
  // written but not yet committed.
  std::optional<db::Row> row = cur ? cur->execute(sql, params).fetchone() : db::fetch_one(sql, params);
  return row ? int_or_zero((*row)["n"]) : 0;
}

}  // namespace quorvel::booking
