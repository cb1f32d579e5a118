// Saved vaccination active-search campaigns: named sets of search criteria
// that every user of a client's analytics page lists, saves and deletes.
// They belong to the client base as a whole; no team restriction applies.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::vaccination {

inline constexpr const char* CAMPANHA_SALVA = "Campanha salva.";
inline constexpr const char* CAMPANHA_EXCLUIDA = "Campanha excluída.";
inline constexpr const char* CAMPANHA_SEM_NOME = "Informe nome e imunobiológico da campanha.";
inline constexpr const char* CAMPANHA_NAO_ENCONTRADA = "Campanha não encontrada.";
inline constexpr const char* CAMPANHA_NAO_INFORMADA = "Campanha não informada.";

// An age as stored: none for absent, null or "" and for anything that is
// not a whole number (a boolean counts as 1 or 0).
std::optional<long long> _int_or_none(const nlohmann::ordered_json& value);
// A date text for the database: eight digits read as year, month and day,
// else the first ten characters of a text of ten or more, else none.
std::optional<std::string> _date_or_none(const nlohmann::ordered_json& value);

http::Response inteligencia_campanhas_listar(http::Request& request);
http::Response inteligencia_campanhas_salvar(http::Request& request);
http::Response inteligencia_campanhas_excluir(http::Request& request);

std::map<std::string, http::Handler, std::less<>> campaign_route_handlers();

}  // namespace quorvel::vaccination
