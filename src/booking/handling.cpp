#include "booking/handling.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>
#include <unordered_map>

#include <unicode/unistr.h>

#include "booking/history.hpp"
#include "common/text.hpp"
#include "db/arrays.hpp"
#include "platform/json.hpp"

namespace quorvel::booking {

const std::map<long long, std::string>& SITUACOES_PEC() {
  static const std::map<long long, std::string> s = {{0, "Agendado"},       {1, "Cidadão presente na unidade"},
                                                     {2, "Não compareceu"}, {3, "Não aguardou"},
                                                     {4, "Cancelado"},      {6, "Atendimento realizado"},
                                                     {7, "Excluído"}};
  return s;
}

bool situacao_pec_vale(long long codigo) { return codigo == 0 || codigo == 1 || codigo == 2 || codigo == 3 || codigo == 6; }

std::optional<long long> _inteiro(const json& valor) {
  if (valor.is_null()) return std::nullopt;
  if (valor.is_boolean()) return valor.get<bool>() ? 1 : 0;
  if (valor.is_number_integer()) return valor.get<long long>();
  if (valor.is_number_float()) {
    const double d = valor.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (valor.is_string()) {
    std::string s = valor.get<std::string>();
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    return common::whole_number(json(s));
  }
  return std::nullopt;
}

namespace {

// "%Y-%m-%dT%H:%M" of a stored date-time text; any other value its text.
std::string minute_text(const json& v) {
  if (v.is_null()) return "";
  const std::string s = common::to_text(v);
  if (s.size() >= 16 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == ' ') && s[13] == ':')
    return s.substr(0, 10) + "T" + s.substr(11, 5);
  return s;
}

const json& field(const json& o, const char* key) {
  static const json none;
  if (!o.is_object()) return none;
  const auto it = o.find(key);
  return it == o.end() ? none : *it;
}

const std::vector<std::pair<std::string, std::string>>& ESTADOS_WHATSAPP() {
  static const std::vector<std::pair<std::string, std::string>> e = {
      {"sem_envio", "Nenhuma mensagem enviada"},
      {"falhou", "O envio falhou"},
      {"na_fila", "Mensagem na fila de envio"},
      {"enviada", "Mensagem enviada, sem confirmação de entrega"},
      {"entregue", "Mensagem entregue no celular do paciente"},
      {"lida", "Mensagem lida pelo paciente"}};
  return e;
}

int alcance(const std::string& estado) {
  const auto& e = ESTADOS_WHATSAPP();
  for (std::size_t i = 0; i < e.size(); ++i)
    if (e[i].first == estado) return static_cast<int>(i);
  return 0;
}

// A stored date-time without zone in the second time form ("YYYY-MM-DD HH:MM:SS[.ffffff]").
std::string local_text(const json& v) {
  if (v.is_null()) return "";
  std::string s = common::to_text(v);
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  const auto dot = s.find('.');
  if (dot != std::string::npos) {
    std::string frac = s.substr(dot + 1);
    frac = frac.substr(0, std::min<std::size_t>(frac.find_first_not_of("0123456789"), frac.size()));
    if (std::all_of(frac.begin(), frac.end(), [](char c) { return c == '0'; })) return s.substr(0, dot);
    frac.resize(6, '0');
    return s.substr(0, dot) + "." + frac;
  }
  return s;
}

// Seconds since the epoch as UTC ISO text with +00:00; "" when unreadable.
std::string utc_text(const json& timestamp) {
  const auto n = timestamp.is_string() ? common::whole_number(timestamp) : std::nullopt;
  if (!n || *n < -62135596800LL || *n > 253402300799LL) return "";
  const std::time_t t = static_cast<std::time_t>(*n);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

std::string sql_array(const std::vector<std::string>& values) { return db::text_array_literal(values); }

}  // namespace

namespace {

// The professional's name in capitals. A reconciliation describes thousands
// of appointments of a few professionals: each distinct name is converted
// once per thread (the memo is dropped when it grows past a few thousand).
const std::string& nome_em_maiusculas(const std::string& nome) {
  thread_local std::unordered_map<std::string, std::string> memo;
  if (auto it = memo.find(nome); it != memo.end()) return it->second;
  if (memo.size() >= 4096) memo.clear();
  return memo.emplace(nome, common::upper(nome)).first->second;
}

// The six members of a description, in a record with room for `mais` more
// (a reconciliation describes thousands of appointments: each record is
// built once into its block, not grown member by member).
json descricao_basica(const json& a, std::size_t mais = 0) {
  const auto status = _inteiro(field(a, "st_agendado"));
  const auto label = status ? SITUACOES_PEC().find(*status) : SITUACOES_PEC().end();
  const auto id = _inteiro(field(a, "co_seq_agendado"));
  const json& profissional = field(a, "profissional");
  const json& unidade = field(a, "unidade");
  json out = json::object();
  auto& membros = out.get_ref<json::object_t&>();
  membros.reserve(6 + mais);
  membros.emplace_back("agendado_id", id ? json(*id) : json());
  membros.emplace_back("quando", minute_text(field(a, "hr_inicial_agendado")));
  membros.emplace_back("profissional", nome_em_maiusculas(profissional.is_null() ? "" : common::to_text(profissional)));
  membros.emplace_back("unidade", unidade.is_null() ? "" : common::to_text(unidade));
  membros.emplace_back("situacao", label == SITUACOES_PEC().end() ? "" : label->second);
  membros.emplace_back("vale", status ? situacao_pec_vale(*status) : false);
  return out;
}

}  // namespace

json _descrever(const json& a) {
  json out = descricao_basica(a, 2);
  if (a.contains("mesmo_profissional")) out["mesmo_profissional"] = a["mesmo_profissional"];
  if (a.contains("mesma_data")) out["mesma_data"] = a["mesma_data"];
  return out;
}

json _descrever(const json& a, bool mesmo_profissional, bool mesma_data) {
  json out = descricao_basica(a, 2);
  out["mesmo_profissional"] = mesmo_profissional;
  out["mesma_data"] = mesma_data;
  return out;
}

std::vector<std::string> _nomes_da_integracao(const std::string& sufixo) {
  std::string bare = sufixo;
  bare.erase(0, bare.find_first_not_of('_'));
  std::set<std::string> names = {sufixo, bare};
  if (db::table_exists("cd_clientes")) {
    // The client is found with and without the leading underscore of its base.
    if (auto row = db::fetch_one("SELECT alias, nome FROM public.cd_clientes WHERE base = $1 OR base = $2 LIMIT 1",
                                 {bare, sufixo})) {
      names.insert(common::to_text((*row)["alias"]));
      names.insert(common::to_text((*row)["nome"]));
    }
  }
  names.erase("");
  return {names.begin(), names.end()};
}

json estado_whatsapp(const db::Rows& envios, const db::Rows& fila, const json& marcas) {
  std::string estado = "sem_envio", quando;
  auto considerar = [&](const std::string& e, const std::string& t) {
    if (alcance(e) > alcance(estado)) {
      estado = e;
      quando = t;
    }
  };
  for (const auto& envio : envios) {
    const auto code = _inteiro(field(envio, "status_code"));
    const std::string mid = field(envio, "whatsapp_message_id").is_null() ? "" : common::to_text(envio["whatsapp_message_id"]);
    std::map<std::string, std::string> times;
    if (!mid.empty() && marcas.is_object() && marcas.contains(mid))
      for (const auto& m : marcas[mid]) times[m["status"].get<std::string>()] = m["quando"].get<std::string>();
    const std::string created = local_text(field(envio, "created_at"));
    if (times.count("read")) considerar("lida", times["read"]);
    else if (times.count("delivered")) considerar("entregue", times["delivered"]);
    else if (times.count("failed")) considerar("falhou", times["failed"]);
    else if (times.count("sent") || (code && *code >= 200 && *code <= 299))
      considerar("enviada", times.count("sent") && !times["sent"].empty() ? times["sent"] : created);
    else considerar("falhou", created);
  }
  for (const auto& row : fila) {
    const std::string status = field(row, "status").is_null() ? "" : common::to_text(row["status"]);
    const std::string t = local_text(field(row, "updated_at"));
    if (status == "pending" || status == "queued" || status == "deferred" || status == "sending") considerar("na_fila", t);
    else if (status == "failed") considerar("falhou", t);
    else if (status == "sent") considerar("enviada", t);
  }
  std::string rotulo;
  for (const auto& [k, label] : ESTADOS_WHATSAPP())
    if (k == estado) rotulo = label;
  return {{"estado", estado}, {"quando", quando}, {"rotulo", rotulo}};
}

json whatsapp_dos_agendamentos(const std::string& base, const std::vector<json>& codigos) {
  std::set<std::string> ids_set;
  for (const auto& c : codigos)
    if (!c.is_null() && !(c.is_string() && c.get<std::string>().empty())) ids_set.insert(common::to_text(c));
  json out = json::object();
  if (ids_set.empty()) return out;
  const std::vector<std::string> ids(ids_set.begin(), ids_set.end());
  if (!db::table_exists("wpp_sent_messages")) {
    for (const auto& id : ids) out[id] = estado_whatsapp({});
    return out;
  }
  const std::string names = sql_array(_nomes_da_integracao(db::safe_base_suffix(base)));
  const std::string wanted = sql_array(ids);
  std::map<std::string, db::Rows> envios, fila;
  // (message id, phone number id it was sent from) of every send that can
  // have delivery statuses.
  std::set<std::pair<std::string, std::string>> sent_from;
  std::string earliest;
  for (auto& row : db::fetch_all("SELECT agenda_id, whatsapp_message_id, status_code, created_at, phone_number_id"
                                 " FROM public.wpp_sent_messages"
                                 " WHERE integration_name = ANY($1::text[]) AND agenda_id = ANY($2::text[])",
                                 {names, wanted})) {
    const std::string mid = row["whatsapp_message_id"].is_null() ? "" : common::to_text(row["whatsapp_message_id"]);
    const std::string phone = row["phone_number_id"].is_null() ? "" : common::to_text(row["phone_number_id"]);
    if (!mid.empty() && !phone.empty()) sent_from.insert({mid, phone});
    row.erase("phone_number_id");
    const std::string created = row["created_at"].is_null() ? "" : common::to_text(row["created_at"]);
    if (!created.empty() && (earliest.empty() || created < earliest)) earliest = created;
    envios[common::to_text(row["agenda_id"])].push_back(row);
  }
  if (db::table_exists("wpp_message_queue")) {
    for (const auto& row : db::fetch_all(
             "SELECT agenda_id, agenda_aliases, status, updated_at FROM public.wpp_message_queue"
             " WHERE integration_name = ANY($1::text[]) AND (agenda_id = ANY($2::text[]) OR agenda_aliases && $2::text[])",
             {names, wanted})) {
      std::set<std::string> candidates = {common::to_text(row["agenda_id"])};
      if (row["agenda_aliases"].is_array())
        for (const auto& a : row["agenda_aliases"]) candidates.insert(common::to_text(a));
      else if (row["agenda_aliases"].is_string()) {
        // A text[] column comes as its array literal {a,b}.
        std::string lit = row["agenda_aliases"].get<std::string>();
        if (lit.size() >= 2 && lit.front() == '{') lit = lit.substr(1, lit.size() - 2);
        std::size_t start = 0;
        while (!lit.empty() && start <= lit.size()) {
          const std::size_t comma = lit.find(',', start);
          std::string item = lit.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          if (item.size() >= 2 && item.front() == '"') item = item.substr(1, item.size() - 2);
          candidates.insert(item);
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      for (const auto& c : candidates)
        if (ids_set.count(c)) fila[c].push_back(row);
    }
  }
  json marcas = json::object();
  if (!sent_from.empty() && !earliest.empty() && db::table_exists("wpp_webhook_events")) {
    std::vector<std::string> mids, phones;
    for (const auto& [mid, phone] : sent_from) {
      mids.push_back(mid);
      phones.push_back(phone);
    }
    // A status counts only inside a change addressed to the phone number id
    // its message was sent from: a change of another number, or of none,
    // says nothing about it.
    for (const auto& r : db::fetch_all(
             "SELECT st->>'id' AS id, st->>'status' AS status, st->>'timestamp' AS ts FROM public.wpp_webhook_events w"
             " CROSS JOIN LATERAL jsonb_array_elements(CASE WHEN jsonb_typeof(w.payload->'entry') = 'array'"
             "  THEN w.payload->'entry' ELSE '[]'::jsonb END) AS e"
             " CROSS JOIN LATERAL jsonb_array_elements(CASE WHEN jsonb_typeof(e->'changes') = 'array'"
             "  THEN e->'changes' ELSE '[]'::jsonb END) AS ch"
             " CROSS JOIN LATERAL jsonb_array_elements(CASE WHEN jsonb_typeof(ch->'value'->'statuses') = 'array'"
             "  THEN ch->'value'->'statuses' ELSE '[]'::jsonb END) AS st"
             " JOIN unnest($2::text[], $3::text[]) AS m(id, phone) ON m.id = st->>'id'"
             "  AND m.phone = btrim(ch->'value'->'metadata'->>'phone_number_id', E' \t\n\r\f\v')"
             " WHERE w.created_at >= $1::timestamp",
             {earliest, sql_array(mids), sql_array(phones)})) {
      const std::string id = common::to_text(r["id"]);
      if (!marcas.contains(id)) marcas[id] = json::array();
      marcas[id].push_back({{"status", r["status"].is_null() ? "" : common::to_text(r["status"])}, {"quando", utc_text(r["ts"])}});
    }
  }
  for (const auto& id : ids) out[id] = estado_whatsapp(envios[id], fila[id], marcas);
  return out;
}

json& anotar_painel(const std::string& base, json& painel, const std::map<long long, json>& achados,
                    const std::string& pec_erro) {
  if (!painel.contains("solicitacoes") || !painel["solicitacoes"].is_array()) painel["solicitacoes"] = json::array();
  json& rows = painel["solicitacoes"];
  painel["pec_erro"] = pec_erro;
  std::vector<json> codes;
  for (auto& row : rows) {
    const long long id = inteiro(row["id"]);
    const bool confirmada = field(row, "situacao") == "confirmada";
    json pec;
    auto found = achados.find(id);
    if (found != achados.end()) pec = found->second;
    else if (confirmada) {
      const auto stored = _inteiro(field(row, "pec_agendado_id"));
      if (stored && *stored != 0)
        pec = {{"agendado_id", *stored},  {"quando", minute_text(field(row, "pec_agendado_em"))},
               {"profissional", ""},      {"unidade", ""},
               {"situacao", ""},          {"vale", true}};
    }
    row["pec"] = confirmada ? pec : json();
    const auto code = _inteiro(field(row["pec"], "agendado_id"));
    if (code && *code != 0) codes.push_back(*code);
  }
  const json states = whatsapp_dos_agendamentos(base, codes);
  long long recusadas = 0;
  for (auto& row : rows) {
    const auto code = _inteiro(field(row["pec"], "agendado_id"));
    const std::string key = code ? std::to_string(*code) : "";
    row["whatsapp"] = code && *code != 0 && states.contains(key) && !states[key].empty() ? states[key] : estado_whatsapp({});
    row["pode_recusar"] = field(row, "situacao") == "solicitada";
    row["confirmado_pelo_pec"] = field(row, "tratado_por") == TRATADO_PELO_PEC;
    for (const char* k : {"pec_lotacao", "pec_profissional_id", "pec_cidadao_id", "id_cidadao"}) row.erase(k);
    if (field(row, "situacao") == "recusada") ++recusadas;
  }
  if (!painel.contains("totais") || !painel["totais"].is_object()) painel["totais"] = json::object();
  painel["totais"]["recusadas"] = recusadas;
  return painel;
}

json recusar(const std::string& base, const json& id_solicitacao, const json& justificativa, const std::string& por) {
  std::string text;
  {
    const std::string raw = justificativa.is_null() ? "" : common::to_text(justificativa);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(raw), out;
    bool blank = false;
    for (int32_t i = 0; i < u.length();) {
      const UChar32 c = u.char32At(i);
      i += U16_LENGTH(c);
      if (common::is_space(static_cast<char32_t>(c))) {
        blank = true;
        continue;
      }
      if (blank && out.length() > 0) out.append(static_cast<UChar>(' '));
      blank = false;
      out.append(c);
    }
    out.toUTF8String(text);
  }
  if (icu::UnicodeString::fromUTF8(text).countChar32() < JUSTIFICATIVA_MINIMA)
    throw SolicitacaoRecusada("Escreva a justificativa para o paciente — ele vai ler este texto.", "sem_justificativa");
  text = common::cut(text, JUSTIFICATIVA_MAXIMA);
  const std::string sufixo = db::safe_base_suffix(base);
  const long long id = inteiro(id_solicitacao, "Pedido inválido.");
  std::optional<db::Row> row;
  db::cursor(true, [&](db::Cursor& cur) {
    row = cur.execute(
                 "UPDATE public.agenda_solicitacao SET situacao = 'recusada', justificativa = $1, tratado_por = $2,"
                 " tratado_em = NOW(), updated_at = NOW() WHERE base = $3 AND id = $4 AND situacao = 'solicitada'"
                 " RETURNING id, protocolo, situacao, justificativa, tratado_em",
                 {text, common::cut(por, 80), sufixo, id})
              .fetchone();
    if (!row) return;
    Documentos docs;
    docs.detalhe = json{{"justificativa", text}};
    registrar(cur, sufixo, "solicitacao", (*row)["id"], "recusou", common::to_text((*row)["protocolo"]), docs, por);
  });
  if (!row) throw SolicitacaoRecusada("Este pedido já foi respondido por outra pessoa. Atualize a lista.", "ja_tratado");
  return *row;
}

}  // namespace quorvel::booking
