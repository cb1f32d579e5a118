// An independent reading of a BPA-I or RAAS file: its own field table, taken from
// the layout by width, and its own rules for what each field may hold. It
// slices every record, checks kinds, identifiers, counts, sheet numbering
// and the header's control field, and lists every problem it finds.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

struct BpaiCampo {
  std::string nome;
  int inicio;  // 1-based
  int largura;
  bool numerico;
};

const std::vector<BpaiCampo>& bpai_campos_cabecalho();
const std::vector<BpaiCampo>& bpai_campos_linha();

// The value of a field of one record (without terminator).
std::string bpai_campo(const std::string& registro, const std::string& nome);

// Problems of the file's bytes; empty when the file is sound. An empty file
// is sound (no header is written without lines).
std::vector<std::string> conferir_arquivo_bpai(const std::string& bytes);

// The same reading of a RAAS file: header "01", sheets "15" each followed by
// their actions "16", the sheet count, each sheet's total of actions and the
// header's control field recomputed from the CNES and patient CNS of the
// sheets and the procedure and quantity of the actions.
const std::vector<BpaiCampo>& raas_campos_cabecalho();
const std::vector<BpaiCampo>& raas_campos_folha();
const std::vector<BpaiCampo>& raas_campos_acao();
// `tipo` is "01", "15" or "16".
std::string raas_campo(const std::string& registro, const std::string& tipo, const std::string& nome);
std::vector<std::string> conferir_arquivo_raas(const std::string& bytes);

}  // namespace quorvel::testing
