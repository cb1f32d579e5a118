// Which eSB teams work 20 hours and what that does to their denominators: the
// client's team classification map (frozen for a running full load,
// published with the quadrimestre's team-profile snapshot, or the operator's
// live table), the client's 20-hour eAP teams, and the differentiated
// workload rule (a 20-hour eSB counts half of the people of each eSF it
// references). All reads run on the caller's own-database cursor, optional
// ones inside savepoints so that their failure never aborts the caller.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::indicators {

struct Enquadramentos {
  nlohmann::ordered_json mapa = nlohmann::ordered_json::object();  // INE -> profile key
  bool lido = true;  // false: the operator table could not be read (the map is empty)
};

Enquadramentos ler_enquadramentos_do_cliente(db::Cursor& cur, const std::string& base, bool usar_configuracao = false);
nlohmann::ordered_json enquadramentos_do_cliente(db::Cursor& cur, const std::string& base,
                                                 bool usar_configuracao = false);
std::vector<std::string> ines_eap_20h(db::Cursor& cur, const std::string& base, bool usar_configuracao = false);

// `vinculos` maps an opaque key to a linked-people entry (`no_equipe`,
// `nu_ine`, `equipes_referencia`); returns new entries with `carga_horaria`
// and, for 20-hour eSB, halved eSF references and a recomputed
// `denominador`. When `classificacao_lida` is false (the operator's table
// could not be read) and the team's name decides its workload, a warning
// names the team by INE.
nlohmann::ordered_json aplicar_carga_diferenciada_esb(const nlohmann::ordered_json& vinculos,
                                                      const nlohmann::ordered_json& enquadramentos,
                                                      bool classificacao_lida = true);

}  // namespace quorvel::indicators
