// The PEC audit view of the analytics catalogue.
#include "analytics/catalogue_parts.hpp"

namespace quorvel::analytics::catalogue_parts {

// ------------------------------------------------------------ PEC audit view

const std::string AUDIT_ACAO =
    "NULLIF(TRIM(SPLIT_PART(REGEXP_REPLACE(COALESCE(ae.ds_detalhes, ''), E'\\r', '', 'g'), E'\\n', 1)), '')";
const std::string AUDIT_EVENTO = [] {
  const std::vector<std::pair<int, std::string>> codes = {
      {1, "Entrada no sistema"}, {2, "Usuário bloqueado"}, {3, "Tentativa de entrada recusada"},
      {4, "Troca ou redefinição de senha"}, {5, "Encerramento de sessão"}, {6, "Aceite do termo de uso"},
      {7, "Geração de relatório de auditoria"}, {8, "Criação de registro"}, {9, "Operação no prontuário"},
      {10, "Desbloqueio de usuário"}, {11, "Alteração de perfil de acesso"}, {12, "Cópia de segurança"},
      {13, "Unificação de cadastros"}};
  // A simple CASE never matches a NULL tp_evento to a WHEN, so NULL falls to the ELSE, where
  // COALESCE supplies the question mark: code 8 reads 'Criação de registro', an unlisted 14 reads
  // 'Tipo 14' and NULL reads 'Tipo ?'.
  std::string s = "CASE ae.tp_evento";
  for (const auto& [c, t] : codes) s += " WHEN " + std::to_string(c) + " THEN '" + t + "'";
  return s + " ELSE 'Tipo ' || COALESCE(ae.tp_evento::TEXT, '?') END";
}();
const std::string AUDIT_REGISTRO = [] {
  const std::vector<std::pair<int, std::string>> codes = {
      {0, "Documento impresso"}, {1, "Prontuário"}, {2, "Profissional"}, {3, "Cidadão"}, {5, "Perfil de acesso"},
      {6, "Atendimento"}, {8, "Encaminhamento"}, {9, "Atestado"}, {10, "Orientação"}, {11, "Agendamento"},
      {12, "Agenda"}, {13, "Imóvel / território"}, {14, "Garantia do acesso"}, {15, "Cuidado compartilhado"},
      {18, "Atividade coletiva"}};
  // The NULL test comes first because the ELSE concatenates without a COALESCE and would turn NULL
  // into a NULL label. The codes have gaps, so 4 comes out as 'Tipo 4'.
  std::string s = "CASE WHEN ae.tp_registro_afetado IS NULL THEN 'Sem registro associado'";
  for (const auto& [c, t] : codes)
    s += " WHEN ae.tp_registro_afetado = " + std::to_string(c) + " THEN '" + t + "'";
  return s + " ELSE 'Tipo ' || ae.tp_registro_afetado::TEXT END";
}();
// SUBSTRING with a parenthesised pattern returns only the captured digits and dots, without the
// 'IP: ' mark. No match and a NULL column both give NULL, which ends in the fallback text.
const std::string AUDIT_IP =
    "COALESCE(NULLIF(SUBSTRING(ae.ds_componente_gerador FROM 'IP: ([0-9.]+)'), ''), 'Origem não registrada')";
// The order of the tests decides the answer: Edge's user agent also carries 'Chrome/' and
// 'Safari/', and Chrome's also carries 'Safari/', so the more specific marks must come first.
const std::string AUDIT_NAVEGADOR =
    "CASE WHEN ae.ds_componente_gerador IS NULL THEN 'Não informado' WHEN STRPOS(ae.ds_componente_gerador, 'Edg/') > 0 "
    "THEN 'Edge' WHEN STRPOS(ae.ds_componente_gerador, 'Chrome/') > 0 THEN 'Chrome' WHEN "
    "STRPOS(ae.ds_componente_gerador, 'Firefox/') > 0 THEN 'Firefox' WHEN STRPOS(ae.ds_componente_gerador, 'Safari/') > "
    "0 THEN 'Safari' ELSE 'Outro' END";
// The social name wins over the civil one. An event whose user has no tb_prof row gets NULL for
// both from the left join and so takes the fallback.
const std::string AUDIT_QUEM =
    "COALESCE(NULLIF(pr.no_social_profissional, ''), NULLIF(pr.no_civil_profissional, ''), 'Sistema ou usuário "
    "removido')";
// Carriage returns go so that a later split on the newline leaves clean lines, and NULL becomes an
// empty text. AUDIT_STATUS and AUDIT_CAMPOS are built from this constant during initialisation, so
// it must stay above them.
const std::string AUDIT_TEXTO = "REGEXP_REPLACE(COALESCE(ae.ds_detalhes, ''), E'\\r', '', 'g')";
// The first matching branch wins and LIKE is case-sensitive. The list branch must precede the
// 'Atendimento' one, since a list event whose text holds 'Status Atendimento: ' would match both.
// A NULL description matches no LIKE and is sorted by tp_evento alone: type 1 gives 'Acesso e
// permissões', type 8 'Outras ações'. The SQL comments inside the text need their \n, or they
// would swallow the rest of the statement.
const std::string AUDIT_CATEGORIA =
    "CASE WHEN ae.ds_detalhes LIKE '%%lista de atendimento%%' OR ae.ds_detalhes LIKE '%%Lista de atendimentos%%'\n"
    "  -- A cancellation also takes the citizen off the attendance queue, so it\n"
    "  -- falls in this category, as the list operation axis reads it too\n"
    "  -- (a cancellation of the attendance).\n"
    "  OR ae.ds_detalhes LIKE '%%cancelado%%' THEN 'Lista de atendimento'"
    " WHEN ae.ds_detalhes LIKE '%%cadastro de cidadão%%' OR ae.ds_detalhes LIKE '%%Cadastro de Imóvel%%' OR "
    "ae.ds_detalhes LIKE '%%Reterritorialização%%' THEN 'Cadastro e território'"
    " WHEN ae.ds_detalhes LIKE '%%prontuário%%' THEN 'Prontuário'"
    " WHEN ae.ds_detalhes LIKE '%%Atendimento%%' THEN 'Atendimento'"
    " WHEN ae.ds_detalhes LIKE '%%agendamento%%' OR ae.ds_detalhes LIKE '%%agenda%%' THEN 'Agenda'"
    " WHEN ae.tp_evento IN (1, 2, 3, 4, 5, 6, 10, 11) THEN 'Acesso e permissões'"
    " ELSE 'Outras ações' END";
// The first four patterns are anchored at the start of the description, while 'cancelado' may
// stand anywhere and therefore comes last: an edit of the list that mentions a cancellation still
// counts as an edit.
const std::string AUDIT_OPERACAO_LISTA =
    "CASE WHEN ae.ds_detalhes LIKE 'Adição na Lista de atendimentos%%' THEN 'Adicionou à lista'"
    " WHEN ae.ds_detalhes LIKE 'Edição na lista de atendimento%%' THEN 'Editou na lista'"
    " WHEN ae.ds_detalhes LIKE 'Cidadão não aguardou%%' THEN 'Marcou \"não aguardou\"'"
    " WHEN ae.ds_detalhes LIKE 'Exclusão na lista de atendimento%%' THEN 'Excluiu da lista'"
    " WHEN ae.ds_detalhes LIKE '%%cancelado%%' THEN 'Cancelou o atendimento'"
    " ELSE 'Não se aplica' END";
// Takes what follows the marker, then its first line, then the part before the first comma:
// 'Status Atendimento: Aguardando, Sala 2' gives 'Aguardando'. Without the marker SPLIT_PART
// returns an empty text, which NULLIF turns into the fallback.
const std::string AUDIT_STATUS = "COALESCE(NULLIF(TRIM(SPLIT_PART(SPLIT_PART(SPLIT_PART(" + AUDIT_TEXTO +
                                 ", 'Status Atendimento: ', 2), E'\\n', 1), ',', 1)), ''), 'Sem status na descrição')";
// Unlike the status, this keeps the commas, because the rest of the line is itself a list:
// 'Campos: Nome, CPF' gives 'Nome, CPF'.
const std::string AUDIT_CAMPOS = "COALESCE(NULLIF(TRIM(SPLIT_PART(SPLIT_PART(" + AUDIT_TEXTO +
                                 ", 'Campos: ', 2), E'\\n', 1)), ''), 'Sem campos na descrição')";

// Builds a scalar subquery that lists the values changed by one audit event, one 'campo: antes →
// depois' line per field. `campos` holds VALUES rows of order, label, old and new value, written
// against the aliases ant and dep; the values must be text, since they pass through TRIM.
// `extra_joins` lands before those rows so that they can use its aliases. The arguments go into
// the SQL as they are, so they must be fixed names from this file.
std::string _cadastro_diff(const std::string& fonte, const std::string& chave, const std::string& seq,
                           const std::string& campos, const std::string& extra_joins = "") {
  // dep is the revision closest in time to the event, at most two minutes away on either side, and
  // ant is the one before it by sequence. A first revision has no ant, so its filled fields show
  // '—' as the old value. NULL and blank both become '—' before the comparison, so a change
  // between them is not listed. With no revision or no difference, string_agg returns NULL. The
  // BIGINT cast needs a numeric co_registro_afetado.
  return "(SELECT string_agg(m.campo || ': ' || COALESCE(NULLIF(TRIM(m.antes), ''), '—') || '  →  ' || "
         "COALESCE(NULLIF(TRIM(m.depois), ''), '—'), E'\\n' ORDER BY m.ordem) FROM (SELECT f.* FROM " +
         fonte + " f WHERE f." + chave +
         " = ae.co_registro_afetado::BIGINT AND f.dt_auditoria BETWEEN ae.dt_evento - INTERVAL '2 minutes' AND "
         "ae.dt_evento + INTERVAL '2 minutes' ORDER BY ABS(EXTRACT(EPOCH FROM (f.dt_auditoria - ae.dt_evento))) LIMIT "
         "1) dep LEFT JOIN LATERAL (SELECT a.* FROM " +
         fonte + " a WHERE a." + chave + " = dep." + chave + " AND a." + seq + " < dep." + seq + " ORDER BY a." + seq +
         " DESC LIMIT 1) ant ON TRUE" + extra_joins + " CROSS JOIN LATERAL (VALUES " + campos +
         ") AS m(ordem, campo, antes, depois) WHERE COALESCE(NULLIF(TRIM(m.antes), ''), '—') IS DISTINCT FROM "
         "COALESCE(NULLIF(TRIM(m.depois), ''), '—'))";
}

const std::string DIFF_CIDADAO = [] {
  // An empty column name marks the birth date, which has to be formatted as text. The ::TEXT
  // suffixes on the two flags serve the same need and still work after the ant. or dep. prefix is
  // added.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Nome", "no_cidadao"}, {"Nome social", "no_social"}, {"Nome da mãe", "no_mae"}, {"Nome do pai", "no_pai"},
      {"Data de nascimento", ""}, {"Sexo", "no_sexo"}, {"CPF", "nu_cpf"}, {"CNS", "nu_cns"},
      {"Telefone celular", "nu_telefone_celular"}, {"Telefone residencial", "nu_telefone_residencial"},
      {"E-mail", "ds_email"}, {"Micro-área", "nu_micro_area"}, {"Área", "nu_area"}, {"CEP", "ds_cep"},
      {"Bairro", "no_bairro"}, {"Logradouro", "ds_logradouro"}, {"Número", "nu_numero"},
      {"NIS (PIS/PASEP)", "nu_nis_pis_pasep"}, {"Cadastro ativo", "st_ativo::TEXT"},
      {"Óbito registrado", "st_faleceu::TEXT"}};
  std::string campos;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [label, col] = fields[i];
    const std::string antes = col.empty() ? "TO_CHAR(ant.dt_nascimento, 'DD/MM/YYYY')" : "ant." + col;
    const std::string depois = col.empty() ? "TO_CHAR(dep.dt_nascimento, 'DD/MM/YYYY')" : "dep." + col;
    if (i) campos += ",";
    // The position gives the line order in the result; the first row is (1, 'Nome',
    // ant.no_cidadao, dep.no_cidadao).
    campos += "(" + std::to_string(i + 1) + ", '" + label + "', " + antes + ", " + depois + ")";
  }
  return _cadastro_diff("public.ta_cidadao", "co_seq_cidadao", "co_seq_tacidadao", campos);
}();
// The revisions hold only the unit and team codes, so each name table is joined twice, once for
// the new code (ud, ed) and once for the old (ua, ea). They are left joins: a code without a match
// shows as '—' instead of dropping the comparison.
const std::string DIFF_VINCULO = _cadastro_diff(
    "public.ta_cidadao_vinculacao_equipe", "co_cidadao", "co_seq_tacidadaovinculacaoequp",
    "(21, 'Unidade de saúde', ua.no_unidade_saude, ud.no_unidade_saude),(22, 'Equipe responsável', ea.no_equipe, "
    "ed.no_equipe)",
    " LEFT JOIN public.tb_unidade_saude ud ON TRIM(ud.nu_cnes) = TRIM(dep.nu_cnes) LEFT JOIN public.tb_unidade_saude ua "
    "ON TRIM(ua.nu_cnes) = TRIM(ant.nu_cnes) LEFT JOIN public.tb_equipe ed ON TRIM(ed.nu_ine) = TRIM(dep.nu_ine) LEFT "
    "JOIN public.tb_equipe ea ON TRIM(ea.nu_ine) = TRIM(ant.nu_ine)");

ViewDef auditoria_pec() {
  ViewDef v;
  v.label = "Quem fez o quê";
  v.group = "Governança";
  v.hint = "Trilha de auditoria do e-SUS APS PEC: cada ação registrada e quem a fez.";
  v.from = "public.tb_auditoria_evento ae";
  v.alias = "ae";
  v.pk = "ae.co_seq_auditoria_evento";
  v.unit = "eventos";
  // Takes two YYYYMMDD values, start then end. The end is exclusive at the next midnight, so
  // 20240101 to 20240131 includes an event at 23:59 on the 31st.
  v.period_sql =
      "ae.dt_evento >= TO_DATE(%s::TEXT, 'YYYYMMDD') AND ae.dt_evento < TO_DATE(%s::TEXT, 'YYYYMMDD') + INTERVAL '1 day'";
  v.joins = joins({{"pr", "LEFT JOIN public.tb_prof pr ON pr.co_usuario = ae.co_usuario"},
                   {"usu", "LEFT JOIN public.tb_usuario usu ON usu.co_seq_usuario = ae.co_usuario"}});
  // pr is joined on the user, not on its own key, so a user with two tb_prof rows turns one event
  // into two rows; co_seq_prof tells them apart. usu is joined on its primary key and needs no
  // part here.
  v.key_parts = {{"pr.co_seq_prof", {"pr"}}};
  // Date labels do not sort as text: '01/02/2024' would come before '15/01/2024', while 20240115
  // and 20240201 sort rightly. The order is wrapped in MIN because it must be an aggregate when
  // rows are grouped by label.
  v.dimensions = dims({
      {"profissional", _d("Quem fez", AUDIT_QUEM, {"pr"}, "", "Quem")},
      {"login", _d("Login usado", "COALESCE(NULLIF(usu.ds_login, ''), '" + NI + "')", {"usu"}, "", "Quem")},
      {"acao", _d("O que fez", "COALESCE(" + AUDIT_ACAO + ", 'Sem descrição')", {}, "", "Ação")},
      {"tipo_evento", _d("Tipo de evento", AUDIT_EVENTO, {}, "", "Ação")},
      {"registro_afetado", _d("Registro afetado", AUDIT_REGISTRO, {}, "", "Ação")},
      {"categoria_acao", _d("Categoria da ação", AUDIT_CATEGORIA, {}, "", "Ação")},
      {"operacao_lista", _d("Operação na lista de atendimento", AUDIT_OPERACAO_LISTA, {}, "", "Ação")},
      {"status_atendimento", _d("Status do atendimento", AUDIT_STATUS, {}, "", "Ação")},
      {"campos_alterados", _d("Campos alterados", AUDIT_CAMPOS, {}, "", "Ação")},
      {"origem", _d("Origem (IP)", AUDIT_IP, {}, "", "Origem")},
      {"navegador", _d("Navegador", AUDIT_NAVEGADOR, {}, "", "Origem")},
      {"competencia", _d("Competência", "TO_CHAR(ae.dt_evento, 'MM/YYYY')", {}, "MIN(TO_CHAR(ae.dt_evento, 'YYYYMM'))",
                         "Tempo")},
      {"dia", _d("Dia", "TO_CHAR(ae.dt_evento, 'DD/MM/YYYY')", {}, "MIN(TO_CHAR(ae.dt_evento, 'YYYYMMDD'))", "Tempo")},
      {"dia_semana", _d("Dia da semana", "TRIM(TO_CHAR(ae.dt_evento, 'TMDay'))", {}, "MIN(EXTRACT(DOW FROM ae.dt_evento))",
                        "Tempo")},
      {"hora", _d("Hora do dia", "TO_CHAR(ae.dt_evento, 'HH24') || 'h'", {}, "MIN(EXTRACT(HOUR FROM ae.dt_evento))",
                  "Tempo")},
  });
  v.default_dimensions = {"profissional", "acao", "tipo_evento", "registro_afetado"};
  // COUNT(DISTINCT ...) skips NULL, so events without a user or a record still count in
  // 'registros' but not in 'pessoas' or 'alvos'.
  v.measures = {{"registros", "Eventos registrados", "COUNT(*)"},
                {"pessoas", "Profissionais distintos", "COUNT(DISTINCT ae.co_usuario)"},
                {"dias", "Dias com registro", "COUNT(DISTINCT ae.dt_evento::DATE)"},
                {"alvos", "Registros tocados", "COUNT(DISTINCT ae.co_registro_afetado)"}};
  v.nominal = {
      {"quando", "TO_CHAR(ae.dt_evento, 'DD/MM/YYYY HH24:MI')", "Quando", {}},
      {"quem", AUDIT_QUEM, "Quem", {"pr"}},
      {"acao", "COALESCE(" + AUDIT_ACAO + ", '-')", "O que fez", {}},
      {"registro", AUDIT_REGISTRO, "Registro afetado", {}},
      {"alvo", "COALESCE(NULLIF(ae.co_registro_afetado, ''), '-')", "ID do registro", {}},
      {"status", AUDIT_STATUS, "Status", {}},
      {"campos", AUDIT_CAMPOS, "Campos alterados", {}},
      {"origem", AUDIT_IP, "Origem", {}},
  };
  v.detail = {
      {"Tipo de evento", AUDIT_EVENTO, {}},
      {"Login usado", "COALESCE(NULLIF(usu.ds_login, ''), '-')", {"usu"}},
      {"Navegador", AUDIT_NAVEGADOR, {}},
      {"Descrição completa", "COALESCE(NULLIF(ae.ds_detalhes, ''), '-')", {}},
      {"Componente gerador", "COALESCE(NULLIF(ae.ds_componente_gerador, ''), '-')", {}},
      {"Antes e depois (valores)", _AUDIT_ANTES_DEPOIS, {}},
  };
  v.nominal_order = "ae.dt_evento DESC";
  v.search = {"ae.ds_detalhes", "pr.no_civil_profissional", "ae.co_registro_afetado"};
  // One of the search columns belongs to pr, so a search needs that join even when no chosen
  // column does.
  v.search_needs = {"pr"};
  return v;
}

}  // namespace quorvel::analytics::catalogue_parts

namespace quorvel::analytics {

using namespace catalogue_parts;

// CONCAT_WS skips a NULL difference, so no blank line appears, and gives an empty text when both
// are NULL, which becomes the 'Sem alteração' message. The CASE keeps the two subqueries, and
// their cast, to citizen registration events. It must stay below DIFF_CIDADAO and DIFF_VINCULO,
// which it reads during initialisation.
const std::string _AUDIT_ANTES_DEPOIS =
    "CASE WHEN ae.ds_detalhes LIKE 'Edição de cadastro de cidadão%%' OR ae.ds_detalhes LIKE 'Adição de cadastro de "
    "cidadão%%' OR ae.ds_detalhes LIKE 'Atualização gerada pelo módulo de Reterritorialização%%' THEN "
    "COALESCE(NULLIF(CONCAT_WS(E'\\n', " +
    DIFF_CIDADAO + ", " + DIFF_VINCULO +
    "), ''), 'Sem alteração de valor registrada para este evento') ELSE 'Não se aplica a este tipo de evento' END";

}  // namespace quorvel::analytics
