/*
 * Reads which teams a user may see within a client, turns that into the filter other code applies,
 * and lists the profiles each administrator level may create or edit. The loaders build a record
 * of a flag, the team codes and their labels; allowed_team_ines reads a record of that shape back
 * from the context under "equipes_permitidas". A user without team rows is unrestricted, so the
 * flag, not an empty list, is what tells the two cases apart.
 */
#include "auth/team_restriction.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "auth/record_fields.hpp"
#include "auth/table_probe.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/json.hpp"

namespace quorvel::auth {

using nlohmann::ordered_json;

namespace {

ordered_json unrestricted() {
  return ordered_json{{"restricted", false}, {"ines", ordered_json::array()}, {"labels", ordered_json::object()}};
}

}  // namespace

Record load_team_permissions_on(db::Cursor& cur, const ordered_json& user_id, const ordered_json& client_id,
                                bool table_exists) {
  if (!table_exists) return unrestricted();
  const auto rows = cur.execute(std::string("SELECT nu_ine, no_equipe FROM ") + TEAMS_TABLE +
                                    " WHERE id_usuario = $1 AND id_cliente = $2 ORDER BY no_equipe, nu_ine",
                                {db::Param::from_json(user_id), db::Param::from_json(client_id)})
                        .fetchall();
  ordered_json ines = ordered_json::array();
  ordered_json labels = ordered_json::object();
  std::set<std::string> seen;
  for (const auto& row : rows) {
    const std::string ine = common::strip(common::to_text(field_of(row, "nu_ine")));
    if (ine.empty()) continue;
    const ordered_json& name = field_of(row, "no_equipe");
    // With two rows for one code the later name stays as its label, while the code keeps the place
    // of its first row in `ines`; a missing name becomes an empty label.
    labels[ine] = json::truthy(name) ? common::to_text(name) : std::string();
    if (seen.insert(ine).second) ines.push_back(ine);
  }
  // Taken before `ines` is moved into the result. Rows whose code is blank were skipped above, so
  // they alone restrict nobody.
  const bool restricted = !ines.empty();
  return ordered_json{{"restricted", restricted}, {"ines", std::move(ines)}, {"labels", std::move(labels)}};
}

Record load_team_permissions(const ordered_json& user_id, const ordered_json& client_id) {
  Record out;
  db::cursor([&](db::Cursor& cur) {
    // The probe and the read share one cursor, so both answers belong to the same transaction.
    out = load_team_permissions_on(cur, user_id, client_id, table_exists_on(cur, TEAMS_TABLE));
  });
  return out;
}

std::optional<std::vector<std::string>> allowed_team_ines(const Context& context) {
  const ordered_json& teams = field_of(context, "equipes_permitidas");
  if (field_of(teams, "restricted") != true) return std::nullopt;
  std::vector<std::string> out;
  const ordered_json& ines = field_of(teams, "ines");
  // A restricted user whose list is unreadable gets an empty list, which allows no team; nullopt
  // would mean every team.
  if (!ines.is_array()) return out;
  for (const auto& value : ines) {
    std::string ine = common::strip(common::to_text(value));
    if (ine.empty() || std::find(out.begin(), out.end(), ine) != out.end()) continue;
    out.push_back(std::move(ine));
  }
  return out;
}

// The label depends on who is asking: profile 3 is "Administrador Municipal" to level 1 and
// "Gerenciador de contas" to level 3. Other levels may create nothing.
std::vector<ProfileOption> perfis_que_pode_cadastrar(int nivel) {
  if (nivel == 1) return {{PERFIL_GESTAO_MUNICIPAL, ROTULO_PERFIL_ADMIN_MUNICIPAL}};
  if (nivel == 3) {
    return {{PERFIL_USUARIO_COMUM, ROTULO_PERFIL_USUARIO}, {PERFIL_GESTAO_MUNICIPAL, ROTULO_PERFIL_GERENCIADOR}};
  }
  return {};
}

// Level 1 may edit common users although it cannot create them; level 3 has the same two choices
// in both lists.
std::vector<ProfileOption> perfis_que_pode_editar(int nivel) {
  if (nivel == 1) {
    return {{PERFIL_USUARIO_COMUM, ROTULO_PERFIL_USUARIO}, {PERFIL_GESTAO_MUNICIPAL, ROTULO_PERFIL_ADMIN_MUNICIPAL}};
  }
  if (nivel == 3) {
    return {{PERFIL_USUARIO_COMUM, ROTULO_PERFIL_USUARIO}, {PERFIL_GESTAO_MUNICIPAL, ROTULO_PERFIL_GERENCIADOR}};
  }
  return {};
}

}  // namespace quorvel::auth
