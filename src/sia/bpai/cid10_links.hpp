// CID-10 links in use: loading the links of a unit and a period into a map
// and writing the linked CID-10 into production rows (BPA-I lines and RAAS
// rows alike), the listing of a unit's links in one month and the change of
// one link's CID-10, and the listing and change narrowed to what the
// client's own PEC bears out for the user's teams.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sia {

// (document, professional key, procedure, YYYYMMDD) -> CID-10.
using ChaveCid10 = std::tuple<std::string, std::string, std::string, std::string>;
struct MapaCid10 {
  std::map<ChaveCid10, std::string> cpf, cns;
};

// The links of one unit of one client: `base`, the client's base (with or
// without its leading underscore); `unidade`, the unit's name (an empty name
// has no links); `start_raw`/`end_raw`: compact dates (common::InvalidValue
// for a bad one); `procedimentos` empty: every procedure.
MapaCid10 carregar_mapa_cid10_vinculos(const std::string& base, const nlohmann::ordered_json& unidade,
                                       const nlohmann::ordered_json& start_raw, const nlohmann::ordered_json& end_raw,
                                       const std::vector<std::string>& procedimentos);
// Sets `cid` and `cid_vinculado_bpai` on the rows in place.
std::vector<nlohmann::ordered_json>& aplicar_cid10_vinculado(const std::string& base,
                                                             const nlohmann::ordered_json& unidade,
                                                             std::vector<nlohmann::ordered_json>& rows,
                                                             const nlohmann::ordered_json& start_raw,
                                                             const nlohmann::ordered_json& end_raw,
                                                             const std::vector<std::string>& procedimentos);

// (stored text, code of 3 or 4 characters), or ("", "").
std::pair<std::string, std::string> _normalize_bpai_cid10(const nlohmann::ordered_json& value);
// The links of one unit of one client in one month: the same links the
// generation applies. Refusals are common::UserError with the Portuguese text.
nlohmann::ordered_json _list_bpai_cid10_competencia(const std::string& base, const nlohmann::ordered_json& unidade_nome,
                                                    long long ano, long long mes,
                                                    const std::optional<std::string>& row_id = std::nullopt);
nlohmann::ordered_json _update_bpai_cid10(const nlohmann::ordered_json& id_value, const nlohmann::ordered_json& cid10);

// The links kept aside because they named no client (they apply nowhere):
// `table`, `total` and the newest CID10_SEM_CLIENTE_LISTADOS of them in
// `items` (id, unit, professional, procedure, CID-10, attendance date and
// the time they were set aside); no patient document.
inline constexpr int CID10_SEM_CLIENTE_LISTADOS = 500;
nlohmann::ordered_json _list_bpai_cid10_sem_cliente();

// `module` "bpai" checks instrument "02", any other "09".
nlohmann::ordered_json _scoped_sia_cid10(const std::string& cliente, const nlohmann::ordered_json& form,
                                         const nlohmann::ordered_json& context, const std::string& module,
                                         const std::optional<std::string>& target_id = std::nullopt);
nlohmann::ordered_json _update_scoped_sia_cid10(const std::string& cliente, const nlohmann::ordered_json& form,
                                                const nlohmann::ordered_json& context, const std::string& module);

}  // namespace quorvel::sia
