// The load side of the team-profile snapshot: freezing the team profiles
// when a full load starts, applying them when it completes, giving them up
// when it fails, and the summaries and integral generations held in the
// snapshot until the complete load is published. Every operation runs on
// the caller's cursor and transaction and never commits.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::indicators {

// The operator-set team profiles and the configured 20-hour eAP teams of a
// client, read from its configuration. The owners of that configuration
// install their reader; without one both are empty.
struct TeamProfileConfiguration {
  std::function<nlohmann::ordered_json(db::Cursor&, const std::string& base)> enquadramentos;  // INE -> key
  std::function<nlohmann::ordered_json(db::Cursor&, const std::string& base)> eap20_ines;      // [INE, ...]
};
void install_team_profile_configuration(TeamProfileConfiguration config);

// Publishes one finished integral follow-up generation (cur, base, report,
// quad, generation id); installed by the integral follow-up module.
using IntegralPublisher =
    std::function<void(db::Cursor&, const std::string&, const std::string&, const std::string&, const std::string&)>;
void install_integral_publisher(IntegralPublisher publisher);

// Hours after which a load part left by a load that never finished counts
// as absent: QUORVEL_V2_CARGA_ABANDONO_H (ORVALIS_CARGA_ABANDONO_H), default 12.
long long carga_abandono_horas();
// The snapshot row of the period was last written longer ago than that: a
// load part in it belongs to a load that never finished and counts as absent.
bool carga_completa_abandonada(db::Cursor& cur, const std::string& base, const std::string& quad);

// The PEC team rows of the preparation, newest row of an INE first: the
// active teams of the municipality of `co_ibge` (every active team without a
// code; pec/municipal_teams.hpp).
db::Rows ler_equipes_pec(pec::Cursor& cur_esus, const std::string& co_ibge);

// Freezes the profiles of the client's active PEC teams (those of its
// municipality, by its IBGE code in cd_clientes) into the load part
// (rebuilt with `iniciar`, or when absent or abandoned; reused otherwise
// after the generation check). `cur_esus` may be none when the load part is
// reused; a rebuild without it fails.
nlohmann::ordered_json preparar_perfis_carga(db::Cursor& cur, pec::Cursor* cur_esus, const std::string& base,
                                             const std::string& quad, bool iniciar = false,
                                             const std::string& generation_id = "");
// Moves the load part to the applied keys (nothing without a load part).
void publicar_perfis_carga(db::Cursor& cur, const std::string& base, const std::string& quad,
                           const std::string& generation_id = "");
// Removes the load part of a failed full load, after the generation check;
// true when one was removed.
bool abandonar_perfis_carga(db::Cursor& cur, const std::string& base, const std::string& quad,
                            const std::string& generation_id);

void preparar_publicacao_integral(db::Cursor& cur, const std::string& base, const std::string& quad,
                                  const std::string& report, const std::string& generation_id);
void publicar_resumos_carga(db::Cursor& cur, const std::string& base, const std::string& quad,
                            const std::string& generation_id);
void publicar_integrais_carga(db::Cursor& cur, const std::string& base, const std::string& quad,
                              const std::string& generation_id);

}  // namespace quorvel::indicators
