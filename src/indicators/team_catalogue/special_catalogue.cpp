/*
 * Builds the fixed catalogue of the eAPP and eCR teams, each table held in a function-local static
 * that is filled on first call and handed out by const reference. CHAVES sets the families and the
 * key order, indicadores holds the records, and definicoes joins the two, so a key has to appear
 * in both. Points are checked while the records are built, so a bad list surfaces as an exception
 * on first use and not as a wrong score. Look-ups differ on unknown input: some throw, others
 * return an empty result.
 */
#include "indicators/team_catalogue/special_catalogue.hpp"

#include <stdexcept>

#include "indicators/team_catalogue/bands_weights.hpp"

namespace quorvel::indicators {

using Json = nlohmann::ordered_json;

std::vector<std::string> sigtap(std::initializer_list<std::string_view> codigos) {
  std::vector<std::string> out;
  for (auto c : codigos) {
    std::string s;
    for (char ch : c)
      if (ch != '.' && ch != '-') s += ch;
    out.push_back(std::move(s));
  }
  return out;
}

// An empty list passes because the "proporcao" indicators carry no points. For P3 the sum is 50 +
// 20 + 15 + 15 = 100, so changing one practice means rebalancing the others.
void detail::conferir_pontos(const IndicadorEspecial& ind) {
  if (ind.pontos.empty()) return;
  int soma = 0;
  for (const auto& p : ind.pontos) soma += p.pontos;
  if (soma != 100) throw std::logic_error(ind.chave);
}

const std::map<std::string, std::string, std::less<>>& TIPO_MS() {
  static const std::map<std::string, std::string, std::less<>> t = {{"eapp", "74"}, {"ecr", "73"}};
  return t;
}

// The vector order is the order in which definicoes and TODAS_AS_CHAVES list the indicators. A key
// added here needs a record in indicadores, or INDICADOR throws when definicoes reaches it.
const std::map<std::string, std::vector<std::string>, std::less<>>& CHAVES() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> t = {
      {"eapp",
       {"p1_mais_acesso", "p2_gestacao", "p3_hipertensao_diabetes", "p4_rastreio_ist", "p5_tuberculose",
        "p6_cancer_colo"}},
      {"ecr", {"cr1_mais_acesso", "cr2_gestacao", "cr3_rastreio_ist", "cr4_tuberculose"}},
  };
  return t;
}

const std::vector<std::string>& TODAS_AS_CHAVES() {
  static const std::vector<std::string> t = [] {
    // auto takes a copy, so appending the eCR keys leaves the eapp list in CHAVES unchanged. The
    // result is P1 to P6, then CR1 to CR4.
    auto v = CHAVES().at("eapp");
    for (const auto& k : CHAVES().at("ecr")) v.push_back(k);
    return v;
  }();
  return t;
}

namespace {

using Tabela = std::map<std::string, IndicadorEspecial, std::less<>>;

// Record table behind INDICADOR and familia_da_chave. If a points check throws during the build,
// the static stays uninitialised and the next call tries again, so the error repeats and no
// half-filled table is seen.
const Tabela& indicadores() {
  static const Tabela t = [] {
    const std::vector<PraticaEspecial> gestacao_cr = {{"A", "3 consultas, 1 em cada trimestre", 30},
                                                      {"B", "Sífilis, HIV e hepatites B e C", 20},
                                                      {"C", "dTpa a partir da 20ª semana", 20},
                                                      {"D", "3 aferições de pressão arterial", 20},
                                                      {"E", "1 atividade em saúde bucal", 10}};
    // Shared by P4 and CR3, so a change of points here moves both indicators.
    const std::vector<PraticaEspecial> ist = {
        {"A", "Sífilis", 25}, {"B", "HIV", 25}, {"C", "Hepatite B", 25}, {"D", "Hepatite C", 25}};
    std::vector<IndicadorEspecial> lista = {
        {"P1", "eapp", "Mais Acesso à Atenção Primária Prisional", "proporcao",
         "Pessoas identificadas pela eAPP que tiveram atendimento individual de médica(o), enfermeira(o) ou "
         "dentista nos últimos 6 meses.",
         {}, "p1_mais_acesso"},
        {"P2", "eapp", "Cuidado da gestante na Atenção Primária Prisional", "pontos",
         "Boas práticas de cada gestação (denominador: gestantes identificadas pela eAPP nos últimos 12 meses).",
         {{"A", "3 consultas (médica(o)/enfermeira(o)), 1 em cada trimestre", 40},
          {"B", "Sífilis, HIV e hepatites B e C", 20},
          {"C", "dTpa a partir da 20ª semana", 15},
          {"D", "3 aferições de pressão arterial", 15},
          {"E", "1 atividade em saúde bucal", 10}},
         "p2_gestacao"},
        {"P3", "eapp", "Cuidado da pessoa com hipertensão e/ou diabetes", "pontos",
         "Pessoas com hipertensão e/ou diabetes identificadas pela eAPP. A hemoglobina glicada só vale para quem tem "
         "diabetes.",
         {{"A", "Consulta em 6 meses", 50},
          {"B", "Pressão arterial em 6 meses", 20},
          {"C", "Peso e altura em 12 meses", 15},
          {"D", "Hemoglobina glicada em 12 meses (só quem tem diabetes)", 15}},
         "p3_hipertensao_diabetes"},
        {"P4", "eapp", "Rastreio de IST na Atenção Primária Prisional", "pontos",
         "Testes de sífilis, HIV, hepatite B e hepatite C nos últimos 12 meses (25 pontos cada) para todas as pessoas "
         "identificadas.",
         ist, "p4_rastreio_ist"},
        {"P5", "eapp", "Cuidado da pessoa com tuberculose", "pontos",
         "Pessoas com tuberculose (CID A15/A16) identificadas pela eAPP nos últimos 6 meses.",
         {{"A", "4 consultas em 6 meses", 40},
          {"B", "Baciloscopia, teste molecular ou cultura", 25},
          {"C", "Radiografia de tórax", 10},
          {"D", "Teste de HIV", 25}},
         "p5_tuberculose"},
        {"P6", "eapp", "Prevenção do câncer do colo do útero", "proporcao",
         "Mulheres e homens trans de 25 a 64 anos com citopatológico/HPV nos últimos 36 meses.", {}, "p6_cancer_colo"},
        {"CR1", "ecr", "Mais Acesso no Consultório na Rua", "proporcao",
         "Pessoas identificadas pela eCR que tiveram atendimento individual de médica(o), enfermeira(o) ou dentista "
         "nos últimos 6 meses.",
         {}, "cr1_mais_acesso"},
        {"CR2", "ecr", "Cuidado da gestante no Consultório na Rua", "pontos",
         "Boas práticas de cada gestação (mesma pontuação da P2).", gestacao_cr, "cr2_gestacao"},
        {"CR3", "ecr", "Rastreio de IST no Consultório na Rua", "pontos",
         "Testes de sífilis, HIV, hepatite B e hepatite C nos últimos 12 meses (25 pontos cada).", ist,
         "cr3_rastreio_ist"},
        {"CR4", "ecr", "Cuidado da pessoa com tuberculose no Consultório na Rua", "pontos",
         "Pessoas com tuberculose (CID A15/A16/A17) identificadas pela eCR nos últimos 6 meses (25 pontos cada).",
         {{"A", "4 consultas em 6 meses", 25},
          {"B", "Baciloscopia, teste molecular ou cultura", 25},
          {"C", "Radiografia de tórax", 25},
          {"D", "Teste de HIV", 25}},
         "cr4_tuberculose"},
    };
    Tabela out;
    for (auto& ind : lista) {
      detail::conferir_pontos(ind);
      // The pair builds its key before its value, so chave is copied before the record is moved
      // from. When a chave repeats, emplace keeps the first record and drops the later one without
      // an error.
      out.emplace(ind.chave, std::move(ind));
    }
    return out;
  }();
  return t;
}

}  // namespace

const IndicadorEspecial& INDICADOR(std::string_view chave) {
  const auto& t = indicadores();
  const auto it = t.find(chave);
  if (it == t.end()) throw std::out_of_range(std::string(chave));
  return it->second;
}

const CodigosEspeciais& CODIGOS() {
  static const CodigosEspeciais c = [] {
    CodigosEspeciais k;
    k.PROC_PA = sigtap({"03.01.10.003-9"});
    k.PROC_ANTROPOMETRIA = sigtap({"01.01.04.002-4"});
    k.PROC_PESO = sigtap({"01.01.04.008-3"});
    k.PROC_ALTURA = sigtap({"01.01.04.007-5"});
    k.PROC_HBA1C = sigtap({"02.02.01.050-3"});
    k.PROC_HBA1C.push_back("ABEX008");
    k.PROC_CITO = sigtap({"02.01.02.003-3", "02.03.01.008-6", "02.03.01.001-9", "02.01.02.007-6", "02.01.02.008-4"});
    k.PROC_CITO.push_back("ABEX001");
    k.CIAP_CITO = {"ABP022"};
    k.PROC_TB_LAB = sigtap({"02.02.08.006-4", "02.02.08.004-8", "02.02.09.036-1", "02.02.08.011-0",
                            "02.13.01.075-5", "02.14.01.019-8"});
    k.PROC_TB_RX = sigtap({"02.04.03.017-0", "02.04.03.015-3"});
    k.PROC_TB_HIV = sigtap({"02.14.01.005-8"});
    // Copied first, then extended, so the extra code counts for PROC_TB_HIV_CR while PROC_TB_HIV
    // keeps its single code. sigtap returns one string per input, so front() has an element to
    // read.
    k.PROC_TB_HIV_CR = k.PROC_TB_HIV;
    k.PROC_TB_HIV_CR.push_back(sigtap({"02.02.03.150-0"}).front());
    k.IST_EAPP = {
        {"sifilis", sigtap({"02.14.01.007-4", "02.02.03.138-1", "02.14.01.008-2"})},
        {"hiv", sigtap({"02.14.01.005-8", "02.13.01.078-0", "02.02.03.150-0", "02.13.01.050-0"})},
        {"hbv", sigtap({"02.14.01.010-4", "02.14.01.022-8", "02.14.01.023-6", "02.14.01.024-4", "02.02.03.078-4",
                        "02.02.03.097-0", "02.02.03.144-6", "02.02.03.145-4", "02.02.03.146-2", "02.13.01.020-8"})},
        {"hcv", sigtap({"02.14.01.009-0", "02.14.01.029-5", "02.14.01.030-9", "02.14.01.031-7", "02.02.03.005-9",
                        "02.02.03.067-9", "02.02.03.147-0", "02.02.03.148-9", "02.02.03.149-7"})},
    };
    // A full copy followed by one addition: sifilis has three codes in IST_EAPP and four here, and
    // the other diseases stay equal. With operator[], a misspelled disease key would create a new
    // entry instead of failing.
    k.IST_ECR = k.IST_EAPP;
    k.IST_ECR["sifilis"].push_back(sigtap({"02.02.03.116-0"}).front());
    // The pregnancy sets are not interchangeable with the IST ones: 0214010074 is a sifilis code
    // in IST_EAPP and GESTACAO_ECR but not here.
    k.GESTACAO_EAPP = {
        {"sifilis", sigtap({"02.14.01.008-2", "02.02.03.109-8", "02.02.03.117-9", "02.14.01.025-2", "02.02.03.139-0"})},
        {"hiv", sigtap({"02.14.01.004-0", "02.14.01.027-9", "02.13.01.078-0", "02.13.01.050-0"})},
        {"hbv", sigtap({"02.14.01.010-4", "02.14.01.023-6", "02.02.03.078-4", "02.02.03.097-0", "02.02.03.145-4",
                        "02.13.01.020-8"})},
        {"hcv", sigtap({"02.14.01.009-0", "02.14.01.030-9", "02.02.03.005-9", "02.02.03.067-9", "02.02.03.148-9"})},
    };
    // hbv and hcv reuse the eAPP lists, so GESTACAO_EAPP has to be filled first; at() would throw
    // on an absent disease. A change to those two lists reaches both teams.
    k.GESTACAO_ECR = {
        {"sifilis", sigtap({"02.14.01.007-4", "02.14.01.008-2", "02.14.01.026-0", "02.14.01.025-2", "02.02.03.109-8",
                            "02.02.03.139-0", "02.02.03.111-0", "02.02.03.117-9"})},
        {"hiv", sigtap({"02.14.01.004-0", "02.14.01.027-9", "02.14.01.005-8", "02.13.01.078-0", "02.13.01.050-0"})},
        {"hbv", k.GESTACAO_EAPP.at("hbv")},
        {"hcv", k.GESTACAO_EAPP.at("hcv")},
    };
    k.CID_DM = {"E10", "E11", "E14"};
    k.CID_HAS = {"I10", "I11", "I12", "I13", "I15", "O10", "O11"};
    k.CIAP_DM = {"T89", "T90"};
    k.CIAP_HAS = {"K86", "K87"};
    k.CIAP_ABP_DM_HAS = {"ABP005", "ABP006"};
    // The two tuberculosis sets have to stay in step with the descriptions of P5 (A15/A16) and CR4
    // (A15/A16/A17) in indicadores, which tell readers what is counted.
    k.CID_TB_EAPP = {"A15", "A16"};
    k.CID_TB_ECR = {"A15", "A16", "A17"};
    // CID codes are written without the dot. Z303 has four characters among three-character
    // categories, so a comparison cut to three would miss it.
    k.CID_ABORTO = {"O02", "O03", "O04", "O05", "O06", "Z303"};
    k.CIAP_ABORTO = {"W82", "W83"};
    k.TIPOS_ATENDIMENTO = {"1", "2", "4", "5", "6"};
    return k;
  }();
  return c;
}

// The patterns are anchored at the start and open at the end, so each alternative is a CBO prefix:
// "2251" admits 225125, while the six-digit 223505 admits that one occupation. Thus p1 accepts any
// code beginning with 2235, but cr1 accepts just 223505 and 223565 of that group. The map has no
// transparent comparator, so a look-up needs a std::string key.
const std::map<std::string, std::string>& CBO() {
  static const std::map<std::string, std::string> t = {
      {"p1", "^(2251|2232|2235)"},
      {"p2_consulta", "^(2251|2252|2253|2235)"},
      {"p2_proc", "^(2235|2251|2252|2253|2232|2237|2515|3222|223905)"},
      {"p3_consulta", "^(2251|2252|2253|2235)"},
      {"p3_pa", "^(2235|2251|2252|2253|2232|3222)"},
      {"p3_antropo", "^(2235|2251|2252|2253|2232|2515|3222|3224|223905)"},
      {"p3_hba1c", "^(2235|2251|2252|2253)"},
      {"p2_pa", "^(2235|2251|2252|2253|3222|223905)"},
      {"cr2_pa", "^(2235|2251|2252|2253|3222)"},
      {"p4_proc", "^(2235|2251|2252|2253|2232|2237|3222|223905)"},
      {"p5_consulta", "^(2251|2235)"},
      {"p5_lab", "^(2251|2235|3222|2234|2236|2237)"},
      {"p5_rx", "^(2251|2235|2234|2236|2237)"},
      {"p5_hiv", "^(2251|2235|3222|2515|223905|2234|2236|2237)"},
      {"p6", "^(2235|2251|2252|2253)"},
      {"cr1", "^(223505|223565|2251|2232)"},
      {"cr2_consulta", "^(223505|223565|2231|2251|2252|2253|2232)"},
      {"cr2_proc", "^(223505|223565|2231|2251|2252|2253|2232|2234|2236|2238|2237|2241|3222|2239|3224|322255)"},
      {"cr3_proc", "^(2235|2251|2252|2253|2232|2234|2236|2238|2237|3222|2239)"},
      {"cr4_consulta", "^(223505|223565|2251|2252|2253)"},
      {"cr4_lab", "^(2251|2252|2253|2235|3222)"},
      {"cr4_rx", "^(2251|2252|2253|2235)"},
      {"cr4_hiv", "^(2251|2252|2253|2235|3222|2515|224140|223905)"},
      {"bucal", "^(2232|3224)"},
  };
  return t;
}

// Walks the keys of CHAVES and fetches each record through INDICADOR, so the output follows the
// catalogue order. ordered_json keeps the fields in the order written here.
std::vector<Json> definicoes(std::string_view familia) {
  std::vector<Json> out;
  const auto it = CHAVES().find(familia);
  if (it == CHAVES().end()) return out;
  for (const auto& k : it->second) {
    const auto& ind = INDICADOR(k);
    // Starts as an array so that indicators without points yield [] and not null.
    Json praticas = Json::array();
    for (const auto& p : ind.pontos) praticas.push_back({{"letra", p.letra}, {"texto", p.texto}, {"pontos", p.pontos}});
    out.push_back({{"sigla", ind.sigla},
                   {"familia", ind.familia},
                   {"titulo", ind.titulo},
                   {"tipo", ind.tipo},
                   {"descricao", ind.descricao},
                   {"chave", ind.chave},
                   {"boas_praticas", std::move(praticas)}});
  }
  return out;
}

// Reads the family from the record, not from the prefix of the key; an unknown key gives nullopt
// where INDICADOR would throw.
std::optional<std::string> familia_da_chave(std::string_view chave) {
  const auto& t = indicadores();
  const auto it = t.find(chave);
  if (it == t.end()) return std::nullopt;
  return it->second.familia;
}

// An unknown family throws here, unlike in definicoes, because a bool result could not tell it
// from a family whose weights are unpublished.
bool pesos_publicados_da_familia(std::string_view familia) {
  const auto it = CHAVES().find(familia);
  if (it == CHAVES().end()) throw std::out_of_range(std::string(familia));
  return pesos_publicados(it->second);
}

}  // namespace quorvel::indicators
