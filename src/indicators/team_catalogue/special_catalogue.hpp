// The prison primary-care team (eAPP, federal type 74, P1 to P6) and the
// street-clinic team (eCR, type 73, CR1 to CR4): their indicators with good
// practices and points, the clinical and professional code sets the
// per-person statement matches PEC records against, and small look-ups.
// Built once before first use; read-only afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

inline constexpr std::string_view FAMILIA_EAPP = "eapp";
inline constexpr std::string_view FAMILIA_ECR = "ecr";

struct PraticaEspecial {
  std::string letra;
  std::string texto;
  int pontos;
};

struct IndicadorEspecial {
  std::string sigla;
  std::string familia;
  std::string titulo;
  std::string tipo;  // "proporcao" or "pontos"
  std::string descricao;
  std::vector<PraticaEspecial> pontos;
  std::string chave;
};

// Family -> federal team-type code ("eapp" "74", "ecr" "73").
const std::map<std::string, std::string, std::less<>>& TIPO_MS();
// Family -> its indicator keys in order.
const std::map<std::string, std::vector<std::string>, std::less<>>& CHAVES();
const std::vector<std::string>& TODAS_AS_CHAVES();
// Key -> indicator record; throws std::out_of_range for another key.
const IndicadorEspecial& INDICADOR(std::string_view chave);

// Code sets, SIGTAP codes in their ten-digit form.
struct CodigosEspeciais {
  std::vector<std::string> PROC_PA, PROC_ANTROPOMETRIA, PROC_PESO, PROC_ALTURA, PROC_HBA1C, PROC_CITO, CIAP_CITO,
      PROC_TB_LAB, PROC_TB_RX, PROC_TB_HIV, PROC_TB_HIV_CR;
  // Disease key (sifilis, hiv, hbv, hcv) -> codes.
  std::map<std::string, std::vector<std::string>> IST_EAPP, IST_ECR, GESTACAO_EAPP, GESTACAO_ECR;
  std::vector<std::string> CID_DM, CID_HAS, CIAP_DM, CIAP_HAS, CIAP_ABP_DM_HAS, CID_TB_EAPP, CID_TB_ECR, CID_ABORTO,
      CIAP_ABORTO, TIPOS_ATENDIMENTO;
};
const CodigosEspeciais& CODIGOS();
inline constexpr std::string_view IMUNOBIOLOGICO_DTPA = "57";
inline constexpr int DIAS_GESTACAO = 294;
inline constexpr int SEMANA_DTPA_DIAS = 140;
// Professional rule -> anchored pattern over a CBO code (24 rules).
const std::map<std::string, std::string>& CBO();

// Definition records of a family (empty for another family): sigla, familia,
// titulo, tipo, descricao, chave, boas_praticas [{letra, texto, pontos}].
std::vector<nlohmann::ordered_json> definicoes(std::string_view familia);
std::optional<std::string> familia_da_chave(std::string_view chave);
// Whether every key of the family has a published weight; throws
// std::out_of_range for a family other than eapp and ecr.
bool pesos_publicados_da_familia(std::string_view familia);

// SIGTAP codes with every "." and "-" removed.
std::vector<std::string> sigtap(std::initializer_list<std::string_view> codigos);

namespace detail {
// Refuses a points list that does not add up to 100 (std::logic_error whose
// message is the key); used while the catalogue is built.
void conferir_pontos(const IndicadorEspecial& ind);
}  // namespace detail

}  // namespace quorvel::indicators
