/*
 * Appends entries to public.agenda_historico and holds the tables that give entities and actions
 * their labels. registrar turns its arguments into one INSERT on the caller's cursor and issues no
 * commit itself. foto_do_servico builds fixed-shape service snapshots that can serve as the before
 * and after documents of an entry.
 */
#include "booking/history.hpp"

#include "common/text.hpp"

namespace quorvel::booking {

const std::vector<std::pair<std::string, std::string>>& ENTIDADES() {
  static const std::vector<std::pair<std::string, std::string>> e = {{"configuracao", "Agenda do profissional"},
                                                                     {"servico", "Catálogo de atendimentos"},
                                                                     {"regra", "Regras para pedir"},
                                                                     {"link", "Link do cidadão"},
                                                                     {"solicitacao", "Pedido"}};
  return e;
}

// registrar does not check its arguments against this table, so an action stored without a row
// here is listed under its raw key.
const std::vector<Rotulo>& ROTULOS() {
  static const std::vector<Rotulo> r = {
      {"configuracao", "publicou", "Agenda publicada"},
      {"configuracao", "alterou", "Agenda alterada"},
      {"configuracao", "retirou", "Agenda retirada do ar"},
      {"servico", "criou", "Atendimento incluído no catálogo"},
      {"servico", "alterou", "Atendimento alterado no catálogo"},
      {"servico", "excluiu", "Atendimento excluído do catálogo"},
      {"regra", "alterou", "Regra alterada"},
      {"link", "gerou", "Link novo gerado"},
      {"link", "revogou", "Link revogado"},
      {"solicitacao", "pediu", "Pedido feito pelo link"},
      {"solicitacao", "confirmado_pec", "Confirmado pela agenda do PEC"},
      {"solicitacao", "remarcado_pec", "Remarcado no PEC"},
      {"solicitacao", "voltou_fila", "Voltou para aguardando"},
      {"solicitacao", "recusou", "Recusado"},
      {"solicitacao", "confirmou", "Confirmado"},
  };
  return r;
}

namespace {

// An absent optional becomes a default Param, the SQL null; a present value, even a JSON null,
// goes through db::json_param instead.
db::Param document(const std::optional<json>& value) {
  if (!value) return db::Param();
  return db::Param(db::json_param(*value));
}

}  // namespace

void registrar(db::Cursor& cur, const std::string& sufixo, const std::string& entidade, const json& entidade_id,
               const std::string& acao, const std::string& titulo, const Documentos& documentos,
               const std::string& feito_por) {
  // Ids are filed as text, which is why readers compare entidade_id with strings; a null id
  // becomes an empty string, not an SQL null.
  const std::string id = entidade_id.is_null() ? "" : common::to_text(entidade_id);
  cur.execute(
      "INSERT INTO public.agenda_historico (base, entidade, entidade_id, acao, titulo, antes, depois, detalhe, feito_por)"
      " VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7::jsonb, $8::jsonb, $9)",
      {sufixo, entidade, id, acao, common::cut(titulo, 200), document(documentos.antes), document(documentos.depois),
       document(documentos.detalhe), common::cut(feito_por, 80)});
}

json foto_do_servico(const json& linha) {
  if (!linha.is_object() || linha.empty()) return nullptr;
  json out = json::object();
  // A column missing from the row is written as null, so each snapshot carries the same seven keys
  // and two of them can be compared key by key.
  for (const char* key : {"nome", "tipo", "sigtap_codigo", "idade_minima", "idade_maxima", "sexo", "ativo"})
    out[key] = linha.contains(key) ? linha[key] : json();
  return out;
}

}  // namespace quorvel::booking
