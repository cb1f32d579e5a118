/*
 * Turns assembled action rows into the finished RAAS text: a header line, then for each sheet its
 * patient line followed by its action lines, joined with CRLF. Rows are grouped by base and
 * sheet-level values, split by running quantity and only then built into lines; the header comes
 * last because it needs the sheet count and the control field. The groups hold pointers into the
 * caller's vector, so warnings land on the caller's own rows and that vector must not be resized
 * during the call.
 */
#include "sia/raas/content.hpp"

#include <map>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "sia/raas/catalogue.hpp"
#include "sia/raas/config.hpp"
#include "sia/raas/keys.hpp"
#include "sia/raas/output.hpp"
#include "sia/raas/records.hpp"
#include "sia/raas/values.hpp"

namespace quorvel::sia::raas {

namespace {

const char* const AVISO_DIVERGENTE =
    "Campos da mesma folha divergentes: folhas separadas preservam os dados e todas as acoes; confira o episodio no "
    "RAAS";
const char* const AVISO_DIVIDIDA =
    "Total de acoes excede cinco digitos: folhas separadas sem excluir acoes; confira o episodio no RAAS";
const char* const AVISO_ESTOURO =
    "Quantidade da acao excede o total de cinco digitos da folha: total em branco no registro 15; quantidade "
    "original mantida no registro 16";

// A negative or unreadable quantity counts as 0 toward the sheet total; the row's own `qtd` stays
// as it was.
long long quantidade(const Json& row) {
  const long long q = int_value(num_field(campo_de(row, "qtd"), 6, true), 0);
  return q < 0 ? 0 : q;
}

std::string texto_aparado(const Json& v) { return v.is_null() ? std::string() : common::strip(common::to_text(v)); }

struct Grupo {
  std::string base;
  std::vector<Json*> linhas;
};

// `linha` is the sheet's record 15 and `acoes` its record 16 lines, in row order.
struct Folha {
  std::string linha;
  std::vector<std::string> acoes;
};

void avisar(Json& row, const char* aviso) { row["_generation_warnings"].push_back(aviso); }

}  // namespace

ConteudoRaas gerar_conteudo_raas(const Json& config, std::vector<Json>& linhas, const std::string& cmp_value,
                                 const std::string& srv, const std::string& clf, const Json& allowed_team_ines,
                                 const std::string& cliente) {
  return gerar_conteudo_raas_com(config, linhas, cmp_value, srv, clf, allowed_team_ines,
                                 procedimentos_raas_permitidos(cmp_value, cliente));
}

ConteudoRaas gerar_conteudo_raas_com(const Json& config, std::vector<Json>& linhas, const std::string& cmp_value,
                                     const std::string& srv, const std::string& clf, const Json& allowed_team_ines,
                                     const std::set<std::string>& admitidos) {
  const Json cfg = preparar_config_raas(config);
  ConteudoRaas out;

  // Kept apart from the grouping loop, which rewrites rows as it goes: a refusal raised there
  // would leave some of them changed.
  for (const Json& row : linhas) {
    if (!equipe_permitida(row, allowed_team_ines)) {
      throw common::HttpError(403, "A remessa contem acoes fora das equipes permitidas.");
    }
  }

  // `assinaturas` collects the distinct sheet-level values seen per base, `indice` finds the group
  // of a base and its values, and `grupos` keeps first-seen order, which becomes the sheet order
  // in the file.
  std::map<std::string, std::set<std::vector<std::string>>> assinaturas;
  std::map<std::pair<std::string, std::vector<std::string>>, std::size_t> indice;
  std::vector<Grupo> grupos;
  for (Json& row : linhas) {
    if (!row.is_object()) row = Json::object();
    row.erase("_generation_error");
    // Assigning instead of appending drops the findings of an earlier run over the same rows. Rows
    // skipped just below still carry the configuration warnings.
    row["_generation_warnings"] = cfg["_config_warnings"];
    if (admitidos.count(common::strip(texto_ou_vazio(campo_de(row, "procedimento_codigo")))) == 0) continue;

    const Json& folha = campo_de(row, "_folha");
    // Rows that did not come through preparar_linhas_raas may lack `_folha`; the attendance date
    // then tells one sheet of a patient from another.
    const std::string marca = falso(folha) ? date_yyyymmdd(campo_de(row, "data_atendimento")) : common::to_text(folha);
    const std::string base =
        texto_ou_vazio(campo_de(row, "cnes_unidade")) + ":" + patient_key(row) + ":" + marca;
    std::vector<std::string> assinatura;
    for (const auto& k : RAAS_FOLHA_FIELDS()) assinatura.push_back(texto_aparado(campo_de(row, k.c_str())));
    assinaturas[base].insert(assinatura);
    const auto [it, novo] = indice.try_emplace({base, assinatura}, grupos.size());
    if (novo) grupos.push_back({base, {}});
    grupos[it->second].linhas.push_back(&row);
  }

  std::vector<Folha> folhas;
  std::vector<Json> linhas_folha, linhas_acao;
  for (const Grupo& g : grupos) {
    if (assinaturas[g.base].size() > 1) {
      for (Json* row : g.linhas) avisar(*row, AVISO_DIVERGENTE);
    }
    std::vector<std::vector<Json*>> partes(1);
    long long corrente = 0;
    for (Json* row : g.linhas) {
      const long long q = quantidade(*row);
      // Greedy split in row order: 60000, 30000 and 20000 give one sheet of 90000 and one of
      // 20000. The empty check lets a single row of 150000 take a sheet of its own instead of
      // opening empty parts.
      if (!partes.back().empty() && corrente + q > MAX_TOTAL_ACOES_FOLHA) {
        partes.emplace_back();
        corrente = 0;
      }
      partes.back().push_back(row);
      corrente += q;
    }
    for (const auto& parte : partes) {
      // Copied before the warnings below are added, so the sheet's row does not carry them. The
      // first row can speak for the part because its rows share the same RAAS_FOLHA_FIELDS values.
      const Json folha_row = *parte.front();
      long long total = 0;
      for (Json* row : parte) total += quantidade(*row);
      for (Json* row : parte) {
        if (partes.size() > 1) avisar(*row, AVISO_DIVIDIDA);
        // Reached only by a part of one row, since the split keeps larger parts within the limit.
        if (total > MAX_TOTAL_ACOES_FOLHA) avisar(*row, AVISO_ESTOURO);
      }
      Folha f;
      for (Json* row : parte) f.acoes.push_back(build_procedure_line(cfg, folha_row, *row, cmp_value, srv, clf));
      f.linha = build_patient_line(cfg, folha_row, total, cmp_value, srv, clf);
      folhas.push_back(std::move(f));
      linhas_folha.push_back(folha_row);
      for (Json* row : parte) linhas_acao.push_back(*row);
    }
  }

  if (folhas.empty()) return out;
  if (static_cast<long long>(folhas.size()) > MAX_FOLHAS_RAAS) {
    throw common::HttpError(422, "A remessa excede 999999 folhas, capacidade do cabecalho RAAS; gere remessas menores. "
                                 "Nenhuma acao foi descartada.");
  }
  const std::string controle = calcular_controle(linhas_folha, linhas_acao);
  std::string content = build_header(cfg, cmp_value, controle, static_cast<long long>(folhas.size())) + "\r\n";
  for (const Folha& f : folhas) {
    content += f.linha + "\r\n";
    for (const auto& a : f.acoes) content += a + "\r\n";
  }
  // Runs before `out` is filled, so content that fails the check is not returned.
  validar_conteudo(content);
  out.content = std::move(content);
  out.total_folhas = static_cast<long long>(folhas.size());
  out.total_acoes = static_cast<long long>(linhas_acao.size());
  return out;
}

}  // namespace quorvel::sia::raas
