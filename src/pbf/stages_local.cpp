// The two stages that work on the own database only: the citizen link
// (VINCULO, with its key cache) and the follow-up status (ACOMP).
#include <algorithm>
#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "pbf/pec_access.hpp"
#include "pbf/stages.hpp"
#include "pbf/values.hpp"
#include "platform/json.hpp"

namespace quorvel::pbf {

using nlohmann::ordered_json;

namespace {

std::string table_of(const std::string& prefix, const std::string& base) {
  return "public." + db::quote_ident(db::client_table_name(prefix, base));
}

ordered_json get(const db::Row& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? ordered_json(nullptr) : *it;
}

std::string text_of(const ordered_json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A stored text array (JSON array or array text) as the list it holds, kept as stored.
std::vector<std::string> stored_list(const ordered_json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v)
      if (!e.is_null()) out.push_back(text_of(e));
  return out;
}

ordered_json opt(const std::optional<long long>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

db::Param array_param(const std::vector<std::string>& v) { return text_array(v); }

bool woman_of_age(const ordered_json& sexo, std::optional<long long> age) {
  return age && upper(text_of(sexo)) == "FEMININO" && *age >= 14 && *age <= 44;
}

}  // namespace

// ------------------------------------------------------------------ key cache

void _pbf_ensure_vinculo_key_cache(db::Cursor& cur, const std::string& base, const std::string& vigencia,
                                   bool force) {
  db::require_current_schema();
  const std::string citizens = table_of("cd_cad_cidadao_pec", base);
  const std::string keys = table_of("pbf_cidadao_chave", base);
  cur.execute("SELECT COUNT(*)::BIGINT AS n, COALESCE(MAX(id_cd_beneficiario), 0)::BIGINT AS max_id FROM " + citizens +
                  " WHERE cd_vigencia = $1",
              {vigencia});
  auto figures = cur.fetchone().value_or(db::Row::object());
  const long long rows = _pbf_int(get(figures, "n")), max_id = _pbf_int(get(figures, "max_id"));
  cur.execute("SELECT MAX(last_success_at) AS t FROM public.pbf_saude_controle WHERE base = $1 AND vigencia = $2 "
              "AND etapa = 'CIDADAO_PEC'",
              {base, vigencia});
  auto success = cur.fetchone().value_or(db::Row::object());
  const ordered_json source_success = get(success, "t");
  cur.execute("SELECT source_vigencia, source_rows, source_max_id, source_success_at, "
              "(source_success_at IS NOT NULL AND $3::timestamptz IS NOT NULL AND $3::timestamptz > source_success_at)"
              " AS newer FROM public.pbf_saude_key_cache_control WHERE base = $1 AND cache_name = $2 LIMIT 1",
              {base, "cidadao_chaves", db::Param::from_json(source_success)});
  auto control = cur.fetchone();
  cur.execute("SELECT EXISTS (SELECT 1 FROM " + keys + ") AS filled");
  const bool filled = quorvel::json::truthy(get(cur.fetchone().value_or(db::Row::object()), "filled"));
  bool rebuild = force || !control || text_of(get(*control, "source_vigencia")) != vigencia ||
                 _pbf_int(get(*control, "source_rows")) != rows || _pbf_int(get(*control, "source_max_id")) != max_id ||
                 (!source_success.is_null() && get(*control, "source_success_at").is_null()) ||
                 quorvel::json::truthy(get(*control, "newer")) || (rows > 0 && !filled);
  if (!rebuild) return;
  cur.execute("TRUNCATE TABLE " + keys);
  cur.execute("INSERT INTO " + keys + " (tipo, chave, id_cidadao_chave, prioridade) "
              "SELECT k.tipo, BTRIM(k.chave), c.id_cd_beneficiario, k.prioridade FROM " + citizens + " c "
              "CROSS JOIN LATERAL (SELECT 'CPF' AS tipo, 1 AS prioridade, x AS chave FROM unnest(COALESCE(c.cd_cpf, '{}'::text[])) x "
              "UNION ALL SELECT 'NIS', 2, x FROM unnest(COALESCE(c.cd_nis, '{}'::text[])) x "
              "UNION ALL SELECT 'CNS', 3, x FROM unnest(COALESCE(c.cd_cns, '{}'::text[])) x) k "
              "WHERE c.cd_vigencia = $1 AND BTRIM(COALESCE(k.chave, '')) <> '' "
              "ON CONFLICT (tipo, chave, id_cidadao_chave) DO NOTHING",
              {vigencia});
  // The page query finds citizens through this index only with fresh
  // statistics: a failed ANALYZE fails the step like the rest of the rebuild.
  cur.execute("ANALYZE " + keys);
  cur.execute("INSERT INTO public.pbf_saude_key_cache_control (base, cache_name, source_vigencia, source_rows, "
              "source_max_id, source_success_at, rebuilt_at) VALUES ($1, 'cidadao_chaves', $2, $3, $4, $5::timestamptz, NOW()) "
              "ON CONFLICT (base, cache_name) DO UPDATE SET source_vigencia = EXCLUDED.source_vigencia, "
              "source_rows = EXCLUDED.source_rows, source_max_id = EXCLUDED.source_max_id, "
              "source_success_at = EXCLUDED.source_success_at, rebuilt_at = NOW()",
              {base, vigencia, rows, max_id, db::Param::from_json(source_success)});
}

// ------------------------------------------------------------------ VINCULO

namespace {

// The page of beneficiaries after $2 (at most $3) of the period ($1), each
// with its chosen citizen through the key cache.
std::string vinculo_page_sql(const std::string& base) {
  const std::string ben = table_of("cd_beneficiario_pec", base);
  const std::string cid = table_of("cd_cad_cidadao_pec", base);
  const std::string keys = table_of("pbf_cidadao_chave", base);
  return
      "WITH page AS (SELECT id_cd_beneficiario, cd_cpf, cd_nis, cd_cns, st_obrigatorio, idade, idade_calculada FROM " +
      ben +
      " WHERE cd_vigencia = $1 AND id_cd_beneficiario > $2 ORDER BY id_cd_beneficiario LIMIT $3),\n"
      "ben_keys AS (SELECT DISTINCT p.id_cd_beneficiario, k.tipo, k.prioridade, BTRIM(k.chave) AS chave FROM page p\n"
      "  CROSS JOIN LATERAL (SELECT 'CPF' AS tipo, 1 AS prioridade, x AS chave FROM unnest(COALESCE(p.cd_cpf, '{}'::text[])) x\n"
      "    UNION ALL SELECT 'NIS', 2, x FROM unnest(COALESCE(p.cd_nis, '{}'::text[])) x\n"
      "    UNION ALL SELECT 'CNS', 3, x FROM unnest(COALESCE(p.cd_cns, '{}'::text[])) x) k\n"
      "  WHERE BTRIM(COALESCE(k.chave, '')) <> ''),\n"
      "chosen AS (SELECT DISTINCT ON (bk.id_cd_beneficiario) bk.id_cd_beneficiario, c.id_cd_beneficiario AS cid_id\n"
      "  FROM ben_keys bk JOIN " + keys + " ch ON ch.tipo = bk.tipo AND ch.chave = bk.chave\n"
      "  JOIN " + cid + " c ON c.id_cd_beneficiario = ch.id_cidadao_chave\n"
      "  ORDER BY bk.id_cd_beneficiario, bk.prioridade, c.st_unificado DESC NULLS LAST, ch.id_cidadao_chave)\n"
      "SELECT to_jsonb(c.cd_nis) AS nis_no_pec, to_jsonb(c.cd_cpf) AS cpf_no_pec, to_jsonb(c.cd_cns) AS cns_no_pec,\n"
      "  p.id_cd_beneficiario, to_jsonb(c.co_cidadao) AS co_cidadao, c.co_cidadao_master,\n"
      "  to_jsonb(c.co_cidadao_unificado) AS co_cidadao_unificado, c.cd_dt_nasc::TEXT AS cd_dt_nasc, c.sexo,\n"
      "  c.st_unificado, c.nu_ine, c.no_equipe, c.nu_cnes, c.no_unidade_saude, c.nu_micro_area,\n"
      "  p.st_obrigatorio, p.idade, p.idade_calculada\n"
      "FROM page p LEFT JOIN chosen ON chosen.id_cd_beneficiario = p.id_cd_beneficiario\n"
      "LEFT JOIN " + cid + " c ON c.id_cd_beneficiario = chosen.cid_id\n"
      "ORDER BY p.id_cd_beneficiario";
}

}  // namespace

StageResult _pbf_process_vinculo(StageArgs& a) {
  _pbf_ensure_vinculo_key_cache(a.local, a.base, a.vigencia, a.last_id <= 0);
  const std::string ben = table_of("cd_beneficiario_pec", a.base);
  a.local.execute(vinculo_page_sql(a.base), {a.vigencia, a.last_id, a.limit});
  const db::Rows rows = a.local.fetchall();
  const auto inicio = date_from_key(a.inicio);
  const Date today = today_local();
  StageResult out;
  long long next = a.last_id, sucesso = 0;
  for (const auto& r : rows) {
    const long long id = _pbf_int(get(r, "id_cd_beneficiario"));
    next = std::max(next, id);
    const auto birth = _pbf_to_date(get(r, "cd_dt_nasc"));
    if (text_of(get(r, "co_cidadao_master")).empty() || !birth) continue;
    bool obrigatorio = quorvel::json::truthy(get(r, "st_obrigatorio"));
    if (inicio && _pbf_add_years(*birth, 7) >= *inicio) obrigatorio = true;
    std::optional<long long> age = _pbf_int_or_none(get(r, "idade"));
    std::string calculada = text_of(get(r, "idade_calculada"));
    if (calculada.empty()) calculada = "NAO";
    if (!age) {
      age = _pbf_years_between(*birth, today);
      calculada = "SIM";
    }
    if (woman_of_age(get(r, "sexo"), age)) obrigatorio = true;
    a.local.execute("UPDATE " + ben +
                        " SET nis_no_pec = $2::text[], cns_no_pec = $3::text[], cpf_no_pec = $4::text[], "
                        "co_cidadao = $5::text[], co_cidadao_master = $6, co_cidadao_unificado = $7::text[], "
                        "cd_dt_nasc = $8::date, sexo = $9, st_unificado = $10::integer, nu_ine = $11, no_equipe = $12, "
                        "nu_cnes = $13, no_unidade_saude = $14, nu_micro_area = $15, st_obrigatorio = $16, "
                        "idade = $17::integer, idade_calculada = $18 WHERE id_cd_beneficiario = $1",
                    {id, array_param(stored_list(get(r, "nis_no_pec"))), array_param(stored_list(get(r, "cns_no_pec"))),
                     array_param(stored_list(get(r, "cpf_no_pec"))),
                     array_param(_pbf_text_array(get(r, "co_cidadao"))), text_of(get(r, "co_cidadao_master")),
                     array_param(_pbf_text_array(get(r, "co_cidadao_unificado"))), birth->iso(),
                     db::Param::from_json(get(r, "sexo")), db::Param(_pbf_int_or_none(get(r, "st_unificado"))),
                     db::Param::from_json(get(r, "nu_ine")), db::Param::from_json(get(r, "no_equipe")),
                     db::Param::from_json(get(r, "nu_cnes")), db::Param::from_json(get(r, "no_unidade_saude")),
                     db::Param::from_json(get(r, "nu_micro_area")), obrigatorio, *age, calculada});
    if (a.local.rowcount() > 0)
      ++sucesso;
    else
      out.erros.push_back("Nenhum update para id " + std::to_string(id));
  }
  out.total = static_cast<long long>(rows.size());
  out.sucesso = sucesso;
  out.next_last_id = next;
  out.has_more = static_cast<long long>(rows.size()) == a.limit;
  return out;
}

// ------------------------------------------------------------------ ACOMP

ordered_json _pbf_process_beneficiario_acomp(const std::vector<db::Row>& rows, long long id,
                                             long long inicio_periodo) {
  ordered_json st = {{"id_cd_beneficiario", id}, {"st_acomp", "NAO"},      {"dt_acomp", nullptr},
                     {"qtd_acomp", 0},           {"idade", nullptr},       {"idade_calculada", nullptr},
                     {"st_obrigatorio", false},  {"peso", nullptr},        {"altura", nullptr},
                     {"id_peso_altura", nullptr}, {"dt_peso_altura", nullptr}, {"st_vacina", nullptr},
                     {"dt_vacina", nullptr},     {"id_cd_vac", nullptr},   {"st_gravidez", "NAO"},
                     {"st_prenatal", "NAO"},     {"dt_dum", nullptr},      {"idade_gesta", nullptr},
                     {"id_cd_PreDum", nullptr},  {"dt_prenatal_dum", nullptr}};
  if (rows.empty()) return st;
  const db::Row& base_row = rows.front();
  std::vector<const db::Row*> valid;
  for (const auto& r : rows)
    if (!get(r, "id_cd_acomp").is_null()) valid.push_back(&r);
  const auto inicio = date_from_key(inicio_periodo);
  const Date today = today_local();
  st["qtd_acomp"] = static_cast<long long>(valid.size());
  const auto birth = _pbf_to_date(get(base_row, "cd_dt_nasc"));
  const ordered_json sexo = get(base_row, "sexo");
  bool is_kid = false;
  std::optional<Date> seventh;
  if (birth) {
    seventh = _pbf_add_years(*birth, 7);
    if (inicio && *seventh >= *inicio) {
      st["st_obrigatorio"] = true;
      is_kid = true;
    }
    const int age = _pbf_years_between(*birth, today);
    st["idade"] = age;
    st["idade_calculada"] = "SIM";
    if (woman_of_age(sexo, age)) st["st_obrigatorio"] = true;
  }
  if (!valid.empty()) st["st_acomp"] = "SIM";
  std::optional<Date> dt_acomp, dt_vac, dt_peso, dt_pre;
  for (const db::Row* rec : valid) {
    const auto atend = _pbf_to_date(get(*rec, "dt_atend"));
    if (atend && (!dt_acomp || *atend < *dt_acomp)) dt_acomp = atend;
    std::optional<long long> age = _pbf_int_or_none(get(base_row, "idade"));
    st["idade"] = opt(age);
    st["idade_calculada"] = get(base_row, "idade_calculada");
    if (birth && atend) {
      age = _pbf_years_between(*birth, *atend);
      st["idade"] = *age;
      st["idade_calculada"] = "SIM";
    }
    if (woman_of_age(sexo, age)) st["st_obrigatorio"] = true;
    const bool counts = !is_kid || (seventh && atend && *atend <= *seventh);
    if (_pbf_int(get(*rec, "st_vacina")) == 1 && atend && (!dt_vac || *atend < *dt_vac)) {
      dt_vac = atend;
      st["dt_vacina"] = atend->iso();
      st["id_cd_vac"] = get(*rec, "id_cd_acomp");
      if (counts) st["st_vacina"] = "SIM";
    }
    if (!get(*rec, "peso").is_null() && !get(*rec, "altura").is_null() && atend && (!dt_peso || *atend < *dt_peso)) {
      dt_peso = atend;
      st["id_peso_altura"] = get(*rec, "id_cd_acomp");
      st["dt_peso_altura"] = atend->iso();
      if (counts) {
        st["peso"] = get(*rec, "peso");
        st["altura"] = get(*rec, "altura");
      }
    }
    const auto dum = _pbf_to_date(get(*rec, "dt_dum"));
    const bool prenatal = _pbf_int(get(*rec, "st_prenatal")) == 1;
    if (dum && *dum <= today && prenatal && atend && (!dt_pre || *atend < *dt_pre)) {
      dt_pre = atend;
      st["dt_dum"] = dum->iso();
      st["idade_gesta"] = get(*rec, "idade_gesta");
      st["id_cd_PreDum"] = get(*rec, "id_cd_acomp");
      st["dt_prenatal_dum"] = atend->iso();
    }
    if (prenatal) {
      st["st_gravidez"] = "SIM";
      st["st_prenatal"] = "SIM";
      st["st_obrigatorio"] = true;
    }
  }
  if (dt_acomp) st["dt_acomp"] = dt_acomp->iso();
  return st;
}

namespace {

// The page of beneficiaries after $2 (at most $3) of the period ($1), each
// with its follow-up records of $4..$5 (one empty row when there is none).
std::string acomp_page_sql(const std::string& base) {
  const std::string ben = table_of("cd_beneficiario_pec", base);
  const std::string fol = table_of("cd_acomp_cidadao_esus_pbf", base);
  return
      "WITH page AS (SELECT id_cd_beneficiario, cd_dt_nasc, idade, idade_calculada, sexo, cd_cns, cd_cpf, cd_nis FROM " +
      ben +
      " WHERE cd_vigencia = $1 AND id_cd_beneficiario > $2 ORDER BY id_cd_beneficiario LIMIT $3)\n"
      "SELECT p.id_cd_beneficiario, p.cd_dt_nasc::TEXT AS cd_dt_nasc, p.idade, p.idade_calculada, p.sexo,\n"
      "  f.id_cd_acomp, f.dt_atend::TEXT AS dt_atend, f.peso, f.altura, f.st_vacina, f.dt_dum::TEXT AS dt_dum,\n"
      "  f.idade_gesta, f.st_prenatal\n"
      "FROM page p LEFT JOIN LATERAL (SELECT DISTINCT ON (x.id_cd_acomp) x.* FROM " + fol + " x\n"
      "  WHERE x.co_dim_tempo BETWEEN $4 AND $5\n"
      "    AND (x.cns = ANY(p.cd_cns) OR x.cpf = ANY(p.cd_cpf) OR x.nis = ANY(p.cd_nis))) f ON TRUE\n"
      "ORDER BY p.id_cd_beneficiario, f.dt_atend DESC NULLS LAST, f.id_cd_acomp";
}

}  // namespace

StageResult _pbf_process_acomp(StageArgs& a) {
  const std::string ben = table_of("cd_beneficiario_pec", a.base);
  const std::string fol = table_of("cd_acomp_cidadao_esus_pbf", a.base);
  run_guarded(a.local, "ANALYZE " + ben);
  run_guarded(a.local, "ANALYZE " + fol);
  a.local.execute(acomp_page_sql(a.base), {a.vigencia, a.last_id, a.limit, a.inicio, a.fim});
  const db::Rows rows = a.local.fetchall();
  long long next = a.last_id, updated = 0;
  std::optional<long long> current;
  std::vector<db::Row> group;
  auto flush_group = [&] {
    if (!current) return;
    const ordered_json s = _pbf_process_beneficiario_acomp(group, *current, a.inicio);
    a.local.execute("UPDATE " + ben +
                        " SET st_acomp = $2, dt_acomp = $3::date, qtd_acomp = $4::integer, idade = $5::integer, "
                        "idade_calculada = $6, st_obrigatorio = $7, peso = $8::double precision, "
                        "altura = $9::double precision, id_reg_peso_altura = $10::bigint, dt_reg_peso_altura = $11::date, "
                        "st_vacina = $12, dt_reg_vacina = $13::date, id_reg_vacina = $14::bigint, st_gestante = $15, "
                        "st_prenatal = $16, dt_dum = $17::date, idade_gestacional = $18::integer, "
                        "id_reg_prenatal_dum = $19::bigint, dt_reg_prenatal_dum = $20::date WHERE id_cd_beneficiario = $1",
                    [&] {
                      db::Params p;
                      for (const char* k : {"id_cd_beneficiario", "st_acomp", "dt_acomp", "qtd_acomp", "idade",
                                            "idade_calculada", "st_obrigatorio", "peso", "altura", "id_peso_altura",
                                            "dt_peso_altura", "st_vacina", "dt_vacina", "id_cd_vac", "st_gravidez",
                                            "st_prenatal", "dt_dum", "idade_gesta", "id_cd_PreDum", "dt_prenatal_dum"})
                        p.push_back(db::Param::from_json(s[k]));
                      return p;
                    }());
    ++updated;
  };
  for (const auto& r : rows) {
    const long long id = _pbf_int(get(r, "id_cd_beneficiario"));
    next = std::max(next, id);
    if (!current || *current != id) {
      flush_group();
      current = id;
      group.clear();
    }
    group.push_back(r);
  }
  flush_group();
  StageResult out;
  out.total = updated;
  out.sucesso = updated;
  out.next_last_id = next;
  out.has_more = updated == a.limit;
  return out;
}

PageStatement pbf_local_page_statement(const std::string& stage, StageArgs& a) {
  if (stage == "VINCULO") return {vinculo_page_sql(a.base), {a.vigencia, a.last_id, a.limit}, "id_cd_beneficiario"};
  if (stage == "ACOMP")
    return {acomp_page_sql(a.base), {a.vigencia, a.last_id, a.limit, a.inicio, a.fim}, "id_cd_beneficiario"};
  throw common::InvalidValue("Script invalido.");
}

}  // namespace quorvel::pbf
