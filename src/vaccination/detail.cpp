/*
 * Builds the JSON detail of one citizen: the person record, the registered vaccines, whether one
 * of them meets the chosen cut, and the doses the PEC calendar views list as pending.
 * build_busca_ativa_detail checks its arguments, does its database reads under a single lease and
 * shapes the answer once the lease has ended. read_calendar is the optional part: when it yields
 * nothing, person and history still stand and the answer marks the calendar as unavailable. It has
 * to be the last read on the shared cursor, since its failure may leave the session broken.
 */
#include "vaccination/detail.hpp"

#include <array>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/error.hpp"
#include "platform/log.hpp"
#include "vaccination/person.hpp"
#include "vaccination/search.hpp"

namespace quorvel::vaccination {

namespace {

// One materialized view of pending doses and the group label its rows receive. overdue_flag tells
// whether the query may select st_atrasada from that view.
struct Projection {
  const char* view;
  const char* group;
  bool overdue_flag;
};
// The order here is the order of the groups in the answer. The array size is also the number of
// views that read_calendar requires, so it must match the rows: a spare slot would hold a null
// view name.
constexpr std::array<Projection, 5> PROJECTIONS{{
    {"mv_busca_ativa_vacina_crianca", "Crianças", true},
    {"mv_busca_ativa_vacina_adolesc", "Adolescentes", true},
    {"mv_busca_ativa_vacina_adulto", "Adultos", false},
    {"mv_busca_ativa_vacina_idoso", "Idosos", false},
    {"mv_busca_ativa_vacina_gest_prp", "Gestantes e puérperas", false},
}};

// A calendar step that found nothing to read (no bond of the citizen to the team).
class CalendarStepFailed : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::string text_of(const json& value) { return value.is_null() ? std::string() : common::to_text(value); }

// The log gets this short label in place of the exception's own text. "SemVinculo" also covers a
// missing bond table, because both cases throw CalendarStepFailed.
const char* error_type(const std::exception& e) {
  if (dynamic_cast<const CalendarStepFailed*>(&e)) return "SemVinculo";
  if (dynamic_cast<const db::DbError*>(&e)) return "DbError";
  return "Erro";
}

// Reads a number the database layer may deliver as integer, floating value or text; a fraction is
// dropped, and null or a boolean gives none.
std::optional<long long> key_of(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number()) return static_cast<long long>(value.get<double>());
  if (value.is_string()) return common::whole_number(value);
  return std::nullopt;
}

// Gives "" both for a missing key and for one that date_from_key cannot turn into a date.
std::string key_br(const std::optional<long long>& key) {
  if (!key) return "";
  auto d = date_from_key(*key);
  return d ? br_text(*d) : "";
}

std::string key_iso(const std::optional<long long>& key) {
  if (!key) return "";
  auto d = date_from_key(*key);
  return d ? iso_text(*d) : "";
}

// The calendar projections of one bound citizen, or none when they cannot be
// used. Runs inside a savepoint so that a failing step leaves the session's
// transaction usable.
std::optional<std::vector<json>> read_calendar(pec::Emprestada& conn, pec::Cursor& cur, long long co_cidadao,
                                               const std::string& ine,
                                               const std::optional<std::vector<std::string>>& allowed) {
  auto logger = log::channel("app.busca_ativa_service");
  // PostgreSQL accepts SAVEPOINT only inside a transaction. In autocommit each statement stands
  // alone, so a failed one leaves nothing to undo.
  const bool savepoint = !conn.autocommit();
  if (savepoint) cur.execute("SAVEPOINT calendario_vacinal");
  // Names the stage under way and is updated before each new one, so that the warning in the catch
  // block can tell where reading stopped.
  std::string step = "vínculo";
  try {
    // The bond table has two names over the PEC versions.
    const auto found = cur.execute("SELECT to_regclass('public." + std::string(VINCULOS_TABLE) +
                                   "') IS NOT NULL AS antiga, to_regclass('public." +
                                   std::string(VINCULOS_TABLE_561) + "') IS NOT NULL AS nova")
                           .fetchone();
    // to_regclass gave NULL for an unknown name, where a query on an absent table would have
    // failed. VINCULOS_TABLE wins if both exist, and an empty name means neither does.
    std::string table;
    if (found && found->value("antiga", false)) table = VINCULOS_TABLE;
    else if (found && found->value("nova", false)) table = VINCULOS_TABLE_561;
    if (table.empty()) throw CalendarStepFailed("tabela de vínculos ausente");
    // Without this test a citizen with no bond to the team would get empty results from the views,
    // which would read as "nothing pending" instead of "calendar unavailable". The column is
    // trimmed because the caller passes a stripped ine.
    if (!cur.execute("SELECT 1 AS vinculado FROM public." + table +
                         " WHERE co_cidadao = $1 AND BTRIM(nu_ine_vinc_equipe::TEXT) = $2 LIMIT 1",
                     {co_cidadao, ine})
             .fetchone()) {
      throw CalendarStepFailed("cidadão sem vínculo com a equipe");
    }
    step = "disponibilidade das projeções";
    std::vector<std::string> names;
    for (const auto& p : PROJECTIONS) names.emplace_back(p.view);
    // relispopulated matters because PostgreSQL refuses to read a materialized view that was
    // created or refreshed with no data.
    const auto available =
        cur.execute("SELECT COUNT(*) AS total FROM pg_class JOIN pg_namespace ON pg_namespace.oid = pg_class.relnamespace"
                    " WHERE nspname = 'public' AND relkind = 'm' AND relispopulated AND relname = ANY($1::TEXT[])",
                    {text_array(names)})
            .fetchone();
    const long long total = available && (*available)["total"].is_number() ? (*available)["total"].get<long long>() : 0;
    // All five views are required: with four, the doses of one group would be missing from a list
    // presented as complete.
    if (total != static_cast<long long>(PROJECTIONS.size())) {
      logger->warn("Calendário vacinal PEC indisponível: projeções ausentes ou não populadas");
      // This return does not pass through the catch block, so the savepoint has to be released
      // here.
      if (savepoint) cur.execute("RELEASE SAVEPOINT calendario_vacinal");
      return std::nullopt;
    }
    std::vector<json> rows;
    for (const auto& p : PROJECTIONS) {
      step = p.view;
      db::Params params{co_cidadao, ine};
      // The view name and column text come from PROJECTIONS, while the citizen and team travel as
      // parameters. Views without the flag select a NULL under the same name, so later code reads
      // st_atrasada alike in all rows.
      std::string sql = std::string("SELECT no_imunobiologico AS imunobiologico, sg_dose_imunobiologico AS dose, ") +
                        (p.overdue_flag ? "st_atrasada" : "NULL::INTEGER AS st_atrasada") + " FROM public." + p.view +
                        " WHERE co_cidadao = $1 AND BTRIM(nu_ine_vinc_equipe::TEXT) = $2";
      // $3 exists only when a team list was given, so the parameter and its clause must be added
      // together. An empty array matches no row.
      if (allowed) {
        params.emplace_back(text_array(clean_ines(*allowed)));
        sql += " AND BTRIM(nu_ine_vinc_equipe::TEXT) = ANY($3::TEXT[])";
      }
      sql += " ORDER BY nu_ordem_imunobiologico, nu_ordem_dose";
      for (auto& row : cur.execute(sql, params).fetchall()) {
        row["grupo"] = p.group;
        rows.push_back(std::move(row));
      }
    }
    if (savepoint) cur.execute("RELEASE SAVEPOINT calendario_vacinal");
    return rows;
  } catch (const std::exception& e) {
    logger->warn("Calendário vacinal PEC indisponível na etapa {} ({})", step, error_type(e));
    if (savepoint) {
      try {
        // Rolling back to the savepoint lifts the aborted state that a failed statement puts on
        // the whole transaction.
        cur.execute("ROLLBACK TO SAVEPOINT calendario_vacinal");
      } catch (const std::exception&) {
        // The session is broken: nothing more is read on it, and it is given back right after.
      }
    }
    return std::nullopt;
  }
}

}  // namespace

// Throws InvalidValue for an unusable id, a blank vaccine or a person outside the permitted teams;
// a calendar failure does not throw.
json build_busca_ativa_detail(std::string_view base, const DetailArgs& a) {
  const auto person_key = common::whole_number(a.record_id);
  // Zero, negative and non-numeric ids are refused before a connection is opened.
  if (!person_key || *person_key <= 0) throw common::InvalidValue(std::string(PESSOA_INVALIDA));
  const std::string imuno = common::strip(text_of(a.imunobiologico));
  if (imuno.empty()) throw common::InvalidValue(std::string(SELECIONE_IMUNO_HISTORICO));
  // An empty dose is allowed and means any dose of the vaccine.
  const std::string dose = common::strip(text_of(a.dose));
  const std::string condicao = condicao_valida(text_of(a.condicao)) ? text_of(a.condicao) : "nenhuma";
  // Both bounds become integer day keys, so they compare directly with the keys in the history; a
  // missing bound leaves that side open.
  const auto inicio = _as_int_date(_as_date(a.data_vacina_inicio));
  const auto fim = _as_int_date(_as_date(a.data_vacina_fim));
  // Sets the age shown and is echoed in the answer; it plays no part in the vaccine cut.
  const Date referencia = _as_date(a.data_referencia, _today()).value_or(_today());

  db::Params params{*person_key};
  std::string restriction;
  // No list means no team limit, whereas a list without a usable code must match nobody. Hence AND
  // FALSE: leaving the clause out would open up all teams.
  if (a.allowed_ines) {
    const auto ines = clean_ines(*a.allowed_ines);
    if (ines.empty()) {
      restriction = " AND FALSE";
    } else {
      params.emplace_back(text_array(ines));
      restriction = " AND BTRIM(elegiveis_base.equipe_ine::TEXT) = ANY($2::TEXT[])";
    }
  }

  json person;
  db::Rows history;
  std::optional<std::vector<json>> calendar;
  {
    Lease conn(connect_busca_ativa(base));
    pec::Cursor cur = conn->cursor();
    // The team restriction sits in the person lookup itself, and the history is read only after a
    // row was found. A citizen of another team and an unknown id therefore get the same error.
    auto row = cur.execute("WITH " + _population_cte(condicao == "gestante_ativa") +
                               " SELECT co_fat_cidadao_pec AS id, nome AS cidadao, cpf, cns, dt_nascimento AS nascimento,"
                               " sexo, celular AS telefone, microarea, equipe, equipe_ine, co_cidadao, dt_dum"
                               " FROM elegiveis_base WHERE co_fat_cidadao_pec = $1" + restriction + " LIMIT 1",
                           params)
                   .fetchone();
    if (!row) throw common::InvalidValue(std::string(PESSOA_FORA_DO_RECORTE));
    person = std::move(*row);
    // A person without a usable name gets a second lookup by documents and birth date. It needs
    // the cursor, so it must happen while the lease is held.
    if (_visible_name(person["cidadao"]) == SEM_IDENTIFICACAO) {
      const json& birth = person["nascimento"];
      person["cidadao"] = _cds_name_for_person(
          cur, person["cpf"], person["cns"],
          birth.is_string() ? date_from_iso(birth.get_ref<const std::string&>()) : std::nullopt);
    }
    // Reads the person's vaccines of all kinds and dates, since the cut is applied later in
    // memory. The LEFT JOINs keep a dose whose vaccine, unit or professional has no dimension row
    // and show "-" for it. Newest come first, with the row's sequence number settling doses of the
    // same day.
    history = cur.execute(
                     "SELECT fai.co_dim_tempo_vacina_aplicada AS data,"
                     " COALESCE(imu.no_imunobiologico, '-') AS imunobiologico,"
                     " COALESCE(dse.no_dose_imunobiologico, '-') AS dose,"
                     " COALESCE(est.no_estrategia_vacinacao, '-') AS estrategia,"
                     " COALESCE(NULLIF(fai.no_lote, ''), '-') AS lote,"
                     " COALESCE(us.no_unidade_saude, '-') AS unidade,"
                     " COALESCE(prof.no_profissional, '-') AS profissional,"
                     " COALESCE(via.ds_via_adm, '-') AS via,"
                     " COALESCE(loc.ds_local_apl_vacina, '-') AS local_aplicacao,"
                     " COALESCE(orig.no_tipo_origem_dado_transp, '-') AS origem,"
                     " fai.st_registro_anterior AS registro_anterior"
                     " FROM public.tb_fat_vacinacao_vacina fai"
                     " JOIN public.tb_fat_vacinacao fvc ON fvc.co_seq_fat_vacinacao = fai.co_fat_vacinacao"
                     " LEFT JOIN public.tb_dim_imunobiologico imu ON imu.co_seq_dim_imunobiologico = fai.co_dim_imunobiologico"
                     " LEFT JOIN public.tb_dim_dose_imunobiologico dse"
                     " ON dse.co_seq_dim_dose_imunobiologico = fai.co_dim_dose_imunobiologico"
                     " LEFT JOIN public.tb_dim_estrategia_vacinacao est"
                     " ON est.co_seq_dim_estrategia_vacnacao = fai.co_dim_estrategia_vacinacao"
                     " LEFT JOIN public.tb_dim_unidade_saude us ON us.co_seq_dim_unidade_saude = fai.co_dim_unidade_saude"
                     " LEFT JOIN public.tb_dim_profissional prof ON prof.co_seq_dim_profissional = fai.co_dim_profissional"
                     " LEFT JOIN public.tb_dim_via_adm_vacina via ON via.co_seq_dim_via_adm_vacina = fai.co_dim_via_adm_vacina"
                     " LEFT JOIN public.tb_dim_local_apl_vacina loc"
                     " ON loc.co_seq_dim_local_apl_vacina = fai.co_dim_local_apl_vacina"
                     " LEFT JOIN public.tb_dim_tipo_origem_dado_transp orig"
                     " ON orig.co_seq_dim_tp_orgm_dado_transp = fai.co_dim_tipo_origem_dado_transp"
                     " WHERE fvc.co_fat_cidadao_pec = $1"
                     " ORDER BY fai.co_dim_tempo_vacina_aplicada DESC, fai.co_seq_fat_vacinacao_vacina DESC",
                     {*person_key})
                  .fetchall();
    const auto co_cidadao = key_of(person["co_cidadao"]);
    const std::string ine = common::strip(text_of(person["equipe_ine"]));
    // The views are keyed by citizen and team, so without both, or with a citizen code of 0, the
    // calendar stays unset.
    if (co_cidadao && *co_cidadao != 0 && !ine.empty()) {
      calendar = read_calendar(*conn, cur, *co_cidadao, ine, a.allowed_ines);
    }
  }

  // The person record.
  const json birth = person["nascimento"];
  std::optional<Date> born = birth.is_string() ? date_from_iso(birth.get_ref<const std::string&>()) : std::nullopt;
  json idade = nullptr;
  if (born) {
    int years = referencia.year - born->year;
    // Takes a year off while the birthday is still ahead: born 2020-08-10 with reference
    // 2024-03-15 gives 4, then 3 because March comes before August.
    if (referencia.month < born->month || (referencia.month == born->month && referencia.day < born->day)) --years;
    idade = years;
  }
  std::optional<Date> dum;
  if (person["dt_dum"].is_string()) dum = date_from_iso(person["dt_dum"].get_ref<const std::string&>());
  json paciente = json::object();
  paciente["id"] = person["id"];
  paciente["cidadao"] = _visible_name(person["cidadao"]);
  paciente["cpf"] = _visible_document(person["cpf"], 11);
  paciente["cns"] = _visible_document(person["cns"], 15);
  // Ten characters keep the date part of a timestamp: "2020-08-10T00:00" becomes "2020-08-10".
  paciente["nascimento"] = birth.is_null() ? std::string() : common::cut(text_of(birth), 10);
  paciente["sexo"] = person["sexo"];
  paciente["telefone"] = person["telefone"];
  paciente["microarea"] = person["microarea"];
  paciente["equipe"] = person["equipe"];
  paciente["idade"] = idade;

  // The cut, as the list's vaccine join reads it.
  const auto no_recorte = [&](const json& entry) {
    // The comparison is on exact text, so the chosen vaccine and dose must be spelled as the
    // dimension tables spell them.
    if (text_of(entry["imunobiologico"]) != imuno) return false;
    if (!dose.empty() && text_of(entry["dose"]) != dose) return false;
    const auto day = key_of(entry["data"]);
    if (!day) return false;
    // Both bounds are inclusive: a dose given on the first or last day counts.
    if (inicio && *day < *inicio) return false;
    if (fim && *day > *fim) return false;
    // The pregnancy window steps in only when the user gave neither bound, and runs from dt_dum to
    // 336 days later, both included: 2024-01-01 gives 2024-12-02. The days are added to a day
    // count and then turned back into a key, as a sum on the key itself would not follow month
    // ends.
    if (condicao == "gestante_ativa" && !inicio && !fim && dum) {
      const long long first = *_as_int_date(dum);
      const long long last = *_as_int_date(date_of_days(days_of(*dum) + 336));
      return first <= *day && *day <= last;
    }
    return true;
  };
  bool vacinado = false;
  json registradas = json::array();
  for (auto& entry : history) {
    // One dose inside the cut is enough. Doses outside it do not change the result but are still
    // listed.
    vacinado = vacinado || no_recorte(entry);
    const json flag = entry["registro_anterior"];
    json out = json::object();
    out["data"] = entry["data"];
    for (const char* k : {"imunobiologico", "dose", "estrategia", "lote", "unidade", "profissional", "via",
                          "local_aplicacao", "origem"})
      out[k] = entry[k];
    // A null flag reads as false, so the client gets a boolean in all cases.
    out["registro_anterior"] = flag.is_number() ? flag.get<double>() != 0 : false;
    out["data_br"] = _date_br_from_key(entry["data"]);
    registradas.push_back(std::move(out));
  }

  // Puts into words the bounds that no_recorte applies, so the two must change together.
  std::string period;
  if (inicio && fim) period = "entre " + key_br(inicio) + " e " + key_br(fim);
  else if (inicio) period = "desde " + key_br(inicio);
  else if (fim) period = "até " + key_br(fim);
  else period = condicao == "gestante_ativa" ? "na janela da gestação atual" : "sem limite de data";
  const std::string cut_sentence = "A ausência considera somente " + imuno +
                                   (dose.empty() ? std::string(" (qualquer dose)") : ", dose " + dose) + ", " + period +
                                   ". Não avalia o calendário vacinal completo.";

  json ausentes = json::array();
  std::string escopo;
  // A calendar that was read but has no rows means nothing is pending; an unset one means it could
  // not be read. Both leave ausentes empty, so escopo and calendario_status carry the difference.
  if (calendar) {
    for (const auto& row : *calendar) {
      const std::string name = common::strip(text_of(row["imunobiologico"]));
      if (name.empty()) continue;
      // Only the views with overdue_flag can yield "atrasada"; for the others the column is NULL
      // and the dose is "pendente".
      const bool late = row["st_atrasada"].is_number() && row["st_atrasada"].get<double>() == 1;
      ausentes.push_back({{"imunobiologico", name},
                          {"dose", common::strip(text_of(row["dose"]))},
                          {"grupo", row["grupo"]},
                          {"status", late ? "atrasada" : "pendente"},
                          {"descricao", late ? "Dose atrasada no calendário do PEC" : "Dose pendente no calendário do PEC"}});
    }
    escopo =
        "Pendências projetadas pelo calendário vacinal do PEC para a equipe vinculada. A projeção reflete a última "
        "atualização interna do PEC; não há data de atualização disponível.";
  } else {
    escopo = "Calendário vacinal do PEC indisponível para este cidadão. " + cut_sentence;
  }

  json out = json::object();
  out["status"] = true;
  out["paciente"] = std::move(paciente);
  // This status answers for the chosen cut alone: it can be "vacinado" while vacinas_ausentes
  // still lists pending doses.
  out["alvo"] = {{"imunobiologico", imuno},          {"dose", dose},
                 {"status", vacinado ? "vacinado" : "nao_vacinado"},
                 {"data_inicio", key_iso(inicio)}, {"data_fim", key_iso(fim)},
                 {"data_referencia", iso_text(referencia)}};
  out["vacinas_registradas"] = std::move(registradas);
  out["vacinas_ausentes"] = std::move(ausentes);
  out["calendario_status"] = calendar ? "disponivel" : "indisponivel";
  out["ausencia_escopo"] = escopo;
  return out;
}

}  // namespace quorvel::vaccination
