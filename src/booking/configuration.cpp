#include "booking/configuration.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <unicode/unistr.h>

#include "booking/history.hpp"
#include "booking/periods.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"

namespace quorvel::booking {

namespace {

const char* INVALID_ID = "Identificador inválido: informe um número inteiro.";

std::string date_text(const json& v) {
  const auto d = _data(v);
  return d ? iso(*d) : "";
}

long long int_or_zero(const json& v) { return v.is_number() ? v.get<long long>() : 0; }

// Elements of a list whose text is not blank, as whole numbers.
std::vector<long long> ids_of(const json& list) {
  std::vector<long long> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    if (e.is_null()) throw common::InvalidValue(INVALID_ID);
    if (common::strip(common::to_text(e)).empty()) continue;
    out.push_back(inteiro(e, INVALID_ID));
  }
  return out;
}

json field(const json& o, const char* key) { return o.contains(key) ? o[key] : json(); }

std::string array_text(const std::vector<long long>& ids) {
  std::string s = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? "," : "") + std::to_string(ids[i]);
  return s + "}";
}

}  // namespace

void travar_profissionais(db::Cursor& cur, const std::string& sufixo, std::vector<long long> profissionais) {
  std::sort(profissionais.begin(), profissionais.end());
  profissionais.erase(std::unique(profissionais.begin(), profissionais.end()), profissionais.end());
  for (long long id : profissionais)
    cur.execute("SELECT pg_advisory_xact_lock($1, $2)",
                {LOCK_CONFIGURACAO, digest::crc32_signed(sufixo + ":" + std::to_string(id))});
}

json configuracoes_do_profissional(const std::string& base, const json& pec_profissional_id) {
  const std::string key = db::safe_base_suffix(base);
  const long long prof = inteiro(pec_profissional_id, INVALID_ID);
  const db::Rows faixas = db::fetch_all(
      "SELECT id, pec_unidade_id, unidade, profissional, cbo, equipe, dia_semana, hora_inicio, hora_fim,"
      " duracao_minutos, posicoes, no_pec FROM public.agenda_vaga WHERE base = $1 AND pec_profissional_id = $2"
      " ORDER BY unidade, dia_semana, hora_inicio",
      {key, prof});
  if (faixas.empty())
    return {{"faixas", json::array()}, {"configuracoes", json::array()}, {"profissional", ""}, {"cbo", ""}};
  std::vector<long long> ids;
  json out_faixas = json::array();
  for (const auto& f : faixas) {
    ids.push_back(f["id"].get<long long>());
    json rec = f;
    rec["dia_nome"] = dia_nome(int_or_zero(f["dia_semana"]));
    out_faixas.push_back(std::move(rec));
  }
  const db::Rows periodos = db::fetch_all(
      "SELECT p.id, p.id_vaga, p.inicio, p.fim, p.vagas, p.ativo,"
      " COALESCE(json_agg(json_build_object('id', s.id, 'nome', s.nome, 'tipo', s.tipo) ORDER BY s.tipo, s.nome)"
      "  FILTER (WHERE s.id IS NOT NULL), '[]'::json) AS servicos"
      " FROM public.agenda_vaga_periodo p"
      " LEFT JOIN public.agenda_periodo_servico ps ON ps.id_periodo = p.id"
      " LEFT JOIN public.agenda_servico s ON s.id = ps.id_servico"
      " WHERE p.base = $1 AND p.id_vaga = ANY($2::bigint[]) GROUP BY p.id ORDER BY p.inicio, p.id",
      {key, array_text(ids)});
  json configuracoes = json::array();
  for (const auto& p : periodos) {
    json rec = p;
    rec["inicio"] = date_text(p["inicio"]);
    rec["fim"] = date_text(p["fim"]);
    configuracoes.push_back(std::move(rec));
  }
  return {{"profissional", faixas.front()["profissional"]},
          {"cbo", faixas.front()["cbo"]},
          {"faixas", std::move(out_faixas)},
          {"configuracoes", std::move(configuracoes)}};
}

json foto_da_configuracao(db::Cursor& cur, const std::string& sufixo, long long pec_profissional_id) {
  auto head = cur.execute(
                     "SELECT MIN(profissional) AS profissional, MIN(cbo) AS cbo FROM public.agenda_vaga"
                     " WHERE base = $1 AND pec_profissional_id = $2",
                     {sufixo, pec_profissional_id})
                  .fetchone();
  const json first = head ? *head : json::object();
  const db::Rows rows = cur.execute(
                               "SELECT v.id AS faixa, v.dia_semana, v.hora_inicio, v.hora_fim, v.unidade, p.inicio,"
                               " p.fim, p.vagas, COALESCE(json_agg(s.nome ORDER BY s.tipo, s.nome)"
                               "  FILTER (WHERE s.id IS NOT NULL), '[]'::json) AS servicos"
                               " FROM public.agenda_vaga_periodo p JOIN public.agenda_vaga v ON v.id = p.id_vaga"
                               " LEFT JOIN public.agenda_periodo_servico ps ON ps.id_periodo = p.id"
                               " LEFT JOIN public.agenda_servico s ON s.id = ps.id_servico"
                               " WHERE p.base = $1 AND v.pec_profissional_id = $2 AND p.ativo"
                               " GROUP BY p.id, v.id ORDER BY v.dia_semana, v.hora_inicio, v.unidade, p.inicio",
                               {sufixo, pec_profissional_id})
                            .fetchall();
  json configuracoes = json::array();
  for (const auto& r : rows) {
    const long long dia = int_or_zero(r["dia_semana"]);
    configuracoes.push_back({{"faixa", r["faixa"]},
                             {"dia_semana", dia},
                             {"dia", dia_nome(dia)},
                             {"hora_inicio", _texto(r["hora_inicio"])},
                             {"hora_fim", _texto(r["hora_fim"])},
                             {"unidade", _texto(r["unidade"])},
                             {"inicio", date_text(r["inicio"])},
                             {"fim", date_text(r["fim"])},
                             {"vagas", int_or_zero(r["vagas"])},
                             {"servicos", r["servicos"]}});
  }
  return {{"profissional", common::upper(_texto(field(first, "profissional")))},
          {"cbo", _texto(field(first, "cbo"))},
          {"configuracoes", std::move(configuracoes)}};
}

bool _registrar_configuracao(db::Cursor& cur, const std::string& sufixo, long long profissional, const json& antes,
                             const json& depois, const std::string& feito_por, const json& detalhe) {
  const json a = field(antes, "configuracoes");
  const json d = field(depois, "configuracoes");
  if (a == d) return false;
  const std::string acao = !quorvel::json::truthy(a) ? "publicou" : quorvel::json::truthy(d) ? "alterou" : "retirou";
  std::string titulo = _texto(field(depois, "profissional"));
  if (titulo.empty()) titulo = _texto(field(antes, "profissional"));
  Documentos docs;
  docs.antes = antes;
  docs.depois = depois;
  if (!detalhe.is_null()) docs.detalhe = detalhe;
  registrar(cur, sufixo, "configuracao", profissional, acao, titulo, docs, feito_por);
  return true;
}

json salvar_configuracao(const std::string& base, const json& pec_profissional_id, const json& blocos,
                         const std::string& definido_por) {
  const std::string key = db::safe_base_suffix(base);
  const long long prof = inteiro(pec_profissional_id, INVALID_ID);
  std::map<long long, json> mapa;
  for (const auto& row : db::fetch_all(
           "SELECT id, dia_semana, hora_inicio, hora_fim FROM public.agenda_vaga WHERE base = $1 AND pec_profissional_id = $2",
           {key, prof}))
    mapa[row["id"].get<long long>()] = row;
  if (mapa.empty()) throw SolicitacaoRecusada("Este profissional não tem agenda no PEC.", "sem_faixas");

  std::vector<Bloco> limpos;
  const Date today = hoje();
  for (const auto& bloco : blocos.is_array() ? blocos : json::array()) {
    if (!bloco.is_object()) throw common::InvalidValue(INVALID_ID);
    std::set<long long> faixas;
    // An id that is not one of the professional's ranges means the page was
    // drawn before a re-sync (or for someone else): the whole list is stale.
    for (long long id : ids_of(field(bloco, "faixas"))) {
      if (!mapa.count(id)) throw BlocosSemFaixa();
      faixas.insert(id);
    }
    if (faixas.empty()) continue;
    Bloco b;
    b.faixas.assign(faixas.begin(), faixas.end());
    b.inicio = _data(field(bloco, "inicio")).value_or(today);
    b.fim = _data(field(bloco, "fim"));
    if (b.fim && *b.fim < b.inicio)
      throw SolicitacaoRecusada("O fim do período não pode ser antes do início.", "periodo_invertido");
    long long vagas = 0;
    try {
      vagas = inteiro_ou_zero(field(bloco, "vagas"));
    } catch (const common::InvalidValue&) {
      throw SolicitacaoRecusada("Quantidade de vagas inválida.", "vagas_invalidas");
    }
    b.vagas = std::clamp<long long>(vagas, 0, 999);
    if (b.vagas <= 0)
      throw SolicitacaoRecusada("Informe quantas vagas o horário abre — sem isso não há o que oferecer.", "sem_vagas");
    b.servicos = ids_of(field(bloco, "servicos"));
    if (b.servicos.empty())
      throw SolicitacaoRecusada(
          "Escolha o que este horário atende — sem isso o cidadão veria a vaga sem saber o que está pedindo.",
          "sem_servico");
    limpos.push_back(std::move(b));
  }
  if (limpos.empty() && blocos.is_array() && !blocos.empty()) throw BlocosSemFaixa();
  auto resolved = resolver_sobreposicoes(limpos, mapa);
  const std::vector<PeriodoResolvido> linhas = std::move(resolved.first);
  const json ajustes = std::move(resolved.second);
  const std::string autor = common::cut(_texto(json(definido_por)), 80);
  long long periodos = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    travar_profissionais(cur, key, {prof});
    const json antes = foto_da_configuracao(cur, key, prof);
    cur.execute(
        "DELETE FROM public.agenda_vaga_periodo WHERE base = $1 AND id_vaga IN"
        " (SELECT id FROM public.agenda_vaga WHERE base = $1 AND pec_profissional_id = $2)",
        {key, prof});
    for (const auto& linha : linhas) {
      const json fim = linha.fim >= sem_fim() ? json() : json(iso(linha.fim));
      const auto inserted = cur.execute(
                                   "INSERT INTO public.agenda_vaga_periodo (base, id_vaga, inicio, fim, vagas, ativo,"
                                   " definido_por) VALUES ($1, $2, $3::date, $4::date, $5, TRUE, $6) RETURNING id",
                                   {key, linha.id_vaga, iso(linha.inicio), db::Param::from_json(fim), linha.vagas, autor})
                                .fetchone();
      const long long periodo = (*inserted)["id"].get<long long>();
      // Links come from the client's own catalogue: an id of another client
      // (or of no service) links nothing and fails the save below.
      std::vector<long long> wanted = linha.servicos;
      std::sort(wanted.begin(), wanted.end());
      wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
      cur.execute(
          "INSERT INTO public.agenda_periodo_servico (base, id_periodo, id_servico)"
          " SELECT $1, $2, s.id FROM public.agenda_servico s WHERE s.base = $1 AND s.id = ANY($3::bigint[])"
          " ON CONFLICT (id_periodo, id_servico) DO NOTHING",
          {key, periodo, array_text(wanted)});
      if (cur.rowcount() != static_cast<std::int64_t>(wanted.size()))
        throw SolicitacaoRecusada("Serviço fora do catálogo deste cliente.", "servico_fora_catalogo");
      ++periodos;
    }
    cur.execute(
        "UPDATE public.agenda_vaga v SET ativo = EXISTS (SELECT 1 FROM public.agenda_vaga_periodo p"
        " WHERE p.id_vaga = v.id AND p.ativo), updated_at = NOW() WHERE v.base = $1 AND v.pec_profissional_id = $2",
        {key, prof});
    const json depois = foto_da_configuracao(cur, key, prof);
    _registrar_configuracao(cur, key, prof, antes, depois, _texto(json(definido_por)),
                            ajustes.empty() ? json() : json{{"ajustes", ajustes}});
  });
  std::set<long long> distinct;
  for (const auto& l : linhas) distinct.insert(l.id_vaga);
  return {{"faixas", static_cast<long long>(distinct.size())}, {"periodos", periodos}, {"ajustes", ajustes}};
}

long long excluir_servico(const std::string& base, long long id_servico, const std::string& por) {
  const std::string key = db::safe_base_suffix(base);
  long long removed = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    const auto servico = cur.execute(
                                "SELECT id, nome, tipo, sigtap_codigo, idade_minima, idade_maxima, sexo, ativo"
                                " FROM public.agenda_servico WHERE id = $1 AND base = $2",
                                {id_servico, key})
                             .fetchone();
    if (!servico) return;
    std::vector<long long> afetados;
    for (const auto& r : cur.execute(
                                "SELECT DISTINCT v.pec_profissional_id AS id FROM public.agenda_periodo_servico ps"
                                " JOIN public.agenda_vaga_periodo p ON p.id = ps.id_periodo"
                                " JOIN public.agenda_vaga v ON v.id = p.id_vaga"
                                " WHERE ps.base = $1 AND ps.id_servico = $2 AND v.pec_profissional_id IS NOT NULL"
                                " ORDER BY 1",
                                {key, id_servico})
                             .fetchall())
      afetados.push_back(r["id"].get<long long>());
    travar_profissionais(cur, key, afetados);
    std::vector<json> antes;
    for (long long prof : afetados) antes.push_back(foto_da_configuracao(cur, key, prof));
    cur.execute("DELETE FROM public.agenda_servico WHERE id = $1 AND base = $2", {id_servico, key});
    removed = cur.rowcount();
    const std::string nome = _texto((*servico)["nome"]);
    const std::string motivo = "\u201c" + nome + "\u201d saiu do catálogo";
    json nomes = json::array();
    for (std::size_t i = 0; i < afetados.size(); ++i) {
      _registrar_configuracao(cur, key, afetados[i], antes[i], foto_da_configuracao(cur, key, afetados[i]), por,
                              json{{"motivo", motivo}});
      nomes.push_back(antes[i]["profissional"]);
    }
    Documentos docs;
    docs.antes = foto_do_servico(*servico);
    if (!afetados.empty()) docs.detalhe = json{{"afetou", nomes}};
    registrar(cur, key, "servico", id_servico, "excluiu", nome, docs, por);
  });
  return removed;
}

}  // namespace quorvel::booking
