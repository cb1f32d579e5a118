/*
 * Holds the fixed report, stage, column and action lists of the route layer, together with the
 * values that exist once per process. The lists are plain constants, except for the conflict
 * positions, which are worked out from two of the other arrays at program start. The CID-10 limits
 * and the mutable state are instead built on the first call of their accessors, and each later
 * call returns the same object. The limits come from the environment through one helper that
 * handles missing, malformed and too small settings.
 */
#include "routing/module_state.hpp"

#include <cstdlib>
#include <optional>

#include <spdlog/spdlog.h>

#include "common/text.hpp"

namespace quorvel::routing {

const std::array<std::string_view, 39> QUORVEL_SAUDE_FULL_REPORTS = {
    "cad_acomp",
    "c1_mais_acesso",
    "c2_cuidado_infantil",
    "c2_acompanhamento_integral",
    "c3_gestacao_puerperio",
    "c3_acompanhamento_integral",
    "c4_diabetes",
    "c5_hipertensao",
    "c6_pessoa_idosa",
    "c7_prevencao_cancer",
    "b1_primeira_consulta",
    "b2_tratamento_concluido",
    "b3_taxa_exodontia",
    "b4_escovacao_supervisionada",
    "b5_procedimentos_preventivos",
    "b6_tratamento_restaurador",
    "m1_media_atendimentos",
    "m2_acoes_interprofissionais",
    "r1_mais_acesso",
    "r2_cuidado_infantil",
    "r2_acompanhamento_integral",
    "r3_gestacao_puerperio",
    "r3_acompanhamento_integral",
    "r4_diabetes",
    "r5_hipertensao",
    "r6_prevencao_cancer",
    "p1_mais_acesso",
    "p2_gestacao",
    "p2_acompanhamento_integral",
    "p3_hipertensao_diabetes",
    "p4_rastreio_ist",
    "p5_tuberculose",
    "p6_cancer_colo",
    "cr1_mais_acesso",
    "cr2_gestacao",
    "cr2_acompanhamento_integral",
    "cr3_rastreio_ist",
    "cr4_tuberculose",
    "geral",
};

const std::array<std::string_view, 8> PBF_MANUAL_STAGE_ORDER = {"BENEFICIARIO", "CIDADAO_PEC", "FAI", "FVDT",
                                                                "FAC",          "FP",          "VINCULO", "ACOMP"};

const std::array<std::string_view, 26> PBF_ACOMP_COLUMNS = {
    "co_seq_fat_atd_ind", "dt_atend",           "co_dim_tempo",  "cns_prof",      "no_prof",
    "co_cnes",            "no_cnes",            "ine",           "equipe",        "cns",
    "dt_dum",             "st_gravidez",        "st_prenatal",   "co_cidadao",    "co_cidadao_master",
    "co_fat_cidadao_pec", "co_tipo_ficha",      "ds_tipo_ficha", "nu_uuid_ficha", "cpf",
    "nis",                "dt_nascimento",      "peso",          "altura",        "st_vacina",
    "idade_gesta"};

const std::array<std::string_view, 4> PBF_ACOMP_CONFLICT_COLUMNS = {"co_fat_cidadao_pec", "co_seq_fat_atd_ind",
                                                                    "co_tipo_ficha", "nu_uuid_ficha"};

namespace {

// Finds each conflict column by exact name, so both arrays must spell it identically. A name
// without a match would keep the initial 0, which is also the genuine position of
// co_seq_fat_atd_ind.
std::array<std::size_t, 4> conflict_indexes() {
  std::array<std::size_t, 4> out{};
  for (std::size_t i = 0; i < PBF_ACOMP_CONFLICT_COLUMNS.size(); ++i) {
    for (std::size_t j = 0; j < PBF_ACOMP_COLUMNS.size(); ++j) {
      if (PBF_ACOMP_COLUMNS[j] == PBF_ACOMP_CONFLICT_COLUMNS[i]) out[i] = j;
    }
  }
  return out;
}

}  // namespace

// Filled by a function call at program start, so a static initialiser in another source file
// cannot rely on it being ready.
const std::array<std::size_t, 4> PBF_ACOMP_CONFLICT_INDEXES = conflict_indexes();
const std::array<std::string_view, 3> AGENDA_TIPOS = {"", "consulta", "exame"};
const std::array<std::string_view, 2> ACOES_CATALOGO_UPLOAD = {"upload_catalogo_raas", "upload_catalogo_sia"};

namespace detail {

// The floor is applied last and so also to the fallback. With fallback 131072 and floor 1024,
// "500" gives 1024, "abc" gives 131072 and "200000" stays as it is; there is no upper bound.
long long env_limit(const char* name, long long fallback, long long floor) {
  const char* raw = std::getenv(name);
  long long value = fallback;
  if (raw && *raw) {
    if (auto n = common::whole_number(nlohmann::ordered_json(std::string(raw)))) {
      value = *n;
    } else {
      spdlog::warn("Valor nao inteiro em {}; usando o padrao {}.", name, fallback);
    }
  }
  return std::max(value, floor);
}

}  // namespace detail

const Cid10Limits& bpai_cid10_limits() {
  // Initialised once, even when several threads arrive together. A change of the environment after
  // the first call has no effect on this process.
  static const Cid10Limits limits{
      detail::env_limit("QUORVEL_BPAI_CID10_MAX_BYTES", 131072, 1024),
      detail::env_limit("QUORVEL_BPAI_CID10_MAX_ITEMS", 100, 1),
      detail::env_limit("QUORVEL_BPAI_CID10_RATE_LIMIT_PER_MINUTE", 240, 10),
  };
  return limits;
}

ModuleState& module_state() {
  // Allocated and not deleted, so the locks and the rate map stay valid for threads or static
  // destructors that still run while the process exits.
  static ModuleState* state = new ModuleState();
  return *state;
}

}  // namespace quorvel::routing
