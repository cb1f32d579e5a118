// Federal primary-care team types and team profiles.
//
// First half: the fixed catalogue of the team types of the Ministry of Health
// (MS), their families, the selectable profiles (modalities) with their labels
// and the name heuristics (riverside team, weekly hours). Pure functions over
// tables built once; safe from any thread.
//
// Second half: the per-client profile answers (column equipes_perfil of the
// client's cd_clientes row), the resolution of the profile in effect for one
// team, its browser form, and the readers of the applied profiles that a
// published full load froze in the team-profile control row.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::teams {

using Json = nlohmann::ordered_json;

// ----------------------------------------------------------------- families

inline constexpr std::string_view FAMILIA_ESF = "esf";
inline constexpr std::string_view FAMILIA_EAP = "eap";
inline constexpr std::string_view FAMILIA_ESB = "esb";
inline constexpr std::string_view FAMILIA_EMULTI = "emulti";
inline constexpr std::string_view FAMILIA_ECR = "ecr";
inline constexpr std::string_view FAMILIA_EAPP = "eapp";
inline constexpr std::string_view FAMILIA_NAO_PREVISTA = "nao_prevista";

// ----------------------------------------------------------------- profile keys

inline constexpr std::string_view PERFIL_ESF_40 = "esf_40";
inline constexpr std::string_view PERFIL_ESFR_40 = "esfr_40";
inline constexpr std::string_view PERFIL_EAP_30 = "eap_30";
inline constexpr std::string_view PERFIL_EAP_20 = "eap_20";
inline constexpr std::string_view PERFIL_ECR_I = "ecr_i";
inline constexpr std::string_view PERFIL_ECR_II = "ecr_ii";
inline constexpr std::string_view PERFIL_ECR_III = "ecr_iii";
inline constexpr std::string_view PERFIL_EAPP_AMPLIADA_30 = "eapp_ampliada_30";
inline constexpr std::string_view PERFIL_EAPP_AMPLIADA_20 = "eapp_ampliada_20";
inline constexpr std::string_view PERFIL_EAPP_ESSENCIAL_30 = "eapp_essencial_30";
inline constexpr std::string_view PERFIL_EAPP_ESSENCIAL_20 = "eapp_essencial_20";

// ----------------------------------------------------------------- tables

struct TipoDocumentado {
  std::string_view codigo;
  std::string_view familia;
  std::string_view rotulo;
  std::string_view nome;
};
inline constexpr std::array<TipoDocumentado, 6> TIPOS_DOCUMENTADOS{{
    {"70", FAMILIA_ESF, "eSF", "Equipe de Saúde da Família (inclui a eSFR)"},
    {"71", FAMILIA_ESB, "eSB", "Equipe de Saúde Bucal"},
    {"72", FAMILIA_EMULTI, "eMulti", "Equipe Multiprofissional"},
    {"73", FAMILIA_ECR, "eCR", "Equipe de Consultório na Rua"},
    {"74", FAMILIA_EAPP, "eAPP", "Equipe de Atenção Primária Prisional"},
    {"76", FAMILIA_EAP, "eAP", "Equipe de Atenção Primária"},
}};

struct DicaLegada {
  std::string_view codigo;
  std::string_view dica;
};
inline constexpr std::string_view DICA_PRISIONAL =
    "modelo antigo de equipe prisional (a eAPP da norma atual é o tipo 74)";
inline constexpr std::array<DicaLegada, 14> TIPOS_LEGADOS_DICA{{
    {"12", "modelo antigo da eSFR (a norma atual usa o tipo 70)"},
    {"13", "modelo antigo da eSFR com saúde bucal (a norma atual usa o tipo 70)"},
    {"39", "modelo antigo da eSFR com saúde bucal (a norma atual usa o tipo 70)"},
    {"14", "modelo antigo da eSF fluvial"},
    {"15", "modelo antigo da eSF fluvial com saúde bucal"},
    {"40", "modelo antigo da eCR modalidade I (a norma atual usa o tipo 73)"},
    {"41", "modelo antigo da eCR modalidade II (a norma atual usa o tipo 73)"},
    {"42", "modelo antigo da eCR modalidade III (a norma atual usa o tipo 73)"},
    {"49", "equipe de medidas terapêuticas (não é a eAP)"},
    {"50", DICA_PRISIONAL},
    {"51", DICA_PRISIONAL},
    {"52", DICA_PRISIONAL},
    {"53", DICA_PRISIONAL},
    {"54", DICA_PRISIONAL},
}};

struct RotuloPerfil {
  std::string_view chave;
  std::string_view rotulo;
};
inline constexpr std::array<RotuloPerfil, 11> ROTULOS_PERFIL{{
    {PERFIL_ESF_40, "eSF · 40h"},
    {PERFIL_ESFR_40, "eSFR · 40h"},
    {PERFIL_EAP_30, "eAP · 30h"},
    {PERFIL_EAP_20, "eAP · 20h"},
    {PERFIL_ECR_I, "eCR · Modalidade I"},
    {PERFIL_ECR_II, "eCR · Modalidade II"},
    {PERFIL_ECR_III, "eCR · Modalidade III"},
    {PERFIL_EAPP_AMPLIADA_30, "eAPP · Ampliada 30h"},
    {PERFIL_EAPP_AMPLIADA_20, "eAPP · Ampliada 20h"},
    {PERFIL_EAPP_ESSENCIAL_30, "eAPP · Essencial 30h"},
    {PERFIL_EAPP_ESSENCIAL_20, "eAPP · Essencial 20h"},
}};
inline constexpr std::array<RotuloPerfil, 11> ROTULOS_CURTOS{{
    {PERFIL_ESF_40, "ESF 40h"},
    {PERFIL_ESFR_40, "eSFR 40h"},
    {PERFIL_EAP_30, "EAP 30h"},
    {PERFIL_EAP_20, "EAP 20h"},
    {PERFIL_ECR_I, "eCR I"},
    {PERFIL_ECR_II, "eCR II"},
    {PERFIL_ECR_III, "eCR III"},
    {PERFIL_EAPP_AMPLIADA_30, "eAPP ampliada 30h"},
    {PERFIL_EAPP_AMPLIADA_20, "eAPP ampliada 20h"},
    {PERFIL_EAPP_ESSENCIAL_30, "eAPP essencial 30h"},
    {PERFIL_EAPP_ESSENCIAL_20, "eAPP essencial 20h"},
}};

inline constexpr std::array<std::string_view, 4> OPCOES_ESF_EAP{PERFIL_ESFR_40, PERFIL_ESF_40, PERFIL_EAP_20,
                                                                 PERFIL_EAP_30};
inline constexpr std::array<std::string_view, 3> OPCOES_ECR{PERFIL_ECR_I, PERFIL_ECR_II, PERFIL_ECR_III};
inline constexpr std::array<std::string_view, 4> OPCOES_EAPP{PERFIL_EAPP_ESSENCIAL_20, PERFIL_EAPP_ESSENCIAL_30,
                                                              PERFIL_EAPP_AMPLIADA_20, PERFIL_EAPP_AMPLIADA_30};
struct OpcoesFamilia {
  std::string_view familia;
  std::span<const std::string_view> opcoes;
};
// The options an operator may choose per family, in the order offered.
inline constexpr std::array<OpcoesFamilia, 4> OPCOES_POR_FAMILIA{{
    {FAMILIA_ESF, OPCOES_ESF_EAP},
    {FAMILIA_EAP, OPCOES_ESF_EAP},
    {FAMILIA_ECR, OPCOES_ECR},
    {FAMILIA_EAPP, OPCOES_EAPP},
}};

// Stems that mark a riverside (eSFR) team in a normalised name.
inline constexpr std::array<std::string_view, 6> PALAVRAS_ESFR{"esfr", "ribeirinh", "fluvia", "esff", "costeir",
                                                               "maritim"};

// Weekly hours of the eSB modalities that are not 40 hours.
inline constexpr std::array<RotuloPerfil, 2> CARGA_POR_MODALIDADE_ESB{{{"esb_i_20h", "20"}, {"esb_i_30h", "30"}}};

// Table look-ups (exact keys).
const TipoDocumentado* tipo_documentado(std::string_view codigo);
std::optional<std::string_view> dica_legada(std::string_view codigo);
// The option list of a family; none for esb, emulti, nao_prevista and any other value.
std::optional<std::span<const std::string_view>> opcoes_da_familia(std::string_view familia);
std::optional<std::string_view> rotulo_perfil(std::string_view chave);
std::optional<std::string_view> rotulo_curto(std::string_view chave);
// Every key of any option list (the profile keys an answer may hold).
bool chave_conhecida(std::string_view chave);

// ----------------------------------------------------------------- records

struct TipoEquipe {
  std::string nu_ms;
  std::string familia;
  std::string rotulo;
  bool documentado = false;
  std::string aviso;
  bool operator==(const TipoEquipe&) const = default;
};

struct PerfilEquipe {
  std::string familia;
  std::optional<std::string> chave;
  std::string rotulo;
  bool confirmado = false;
  bool pergunta = false;
  std::vector<std::pair<std::string, std::string>> opcoes;  // (key, short label)
  std::string aviso;
  bool alteravel = false;
  std::optional<TipoEquipe> tipo;
  Json extra = Json::object();
};

// ----------------------------------------------------------------- classification

// Comparison form: NFKD, non-ASCII dropped, lower case, runs of anything but
// a-z and 0-9 turned into one blank, trimmed.
std::string normalizar(const Json& texto);
std::string normalizar_texto(std::string_view texto);

TipoEquipe classificar_tipo(const Json& nu_ms, const Json& sigla = "", const Json& nome_tipo = "");
bool nome_sugere_esfr(const Json& nome_equipe, const Json& sigla_tipo = "");
std::optional<std::string> carga_sugerida_pelo_nome(const Json& nome_equipe);
// (hours "20"/"30"/"40", true when they come from the modality)
std::pair<std::string, bool> carga_horaria_esb(const Json& nome_equipe, const Json& modalidade = nullptr);
// The family is compared as given (no trimming).
bool resposta_valida(std::string_view familia, const Json& chave);
std::string familia_do_perfil(const Json& chave);
std::string tipo_ms_do_perfil(const Json& chave, const Json& padrao = "");

// ----------------------------------------------------------------- answers and resolution

// Answer map: object INE text -> profile key text.
using Respostas = Json;

// Stored answers read leniently; never fails.
Respostas ler_respostas(const Json& valor);
// The client's stored answers; the empty map on any failure.
Respostas carregar_respostas(const Json& base);
// Stores (or, for an empty `chave`, removes) one team's answer in one
// transaction: locks the client's cd_clientes row, freezes the published
// overall payloads (teams::preservar_publicados), rewrites
// the column. common::InvalidValue with "Equipe não informada.", "Opção
// inválida para o tipo desta equipe.", "Base vazia." or "Cliente não
// encontrado.". Returns the answer map now stored.
Respostas gravar_resposta(const Json& base, const Json& nu_ine, const Json& chave, std::string_view familia);

struct ResolverOpcoes {
  Json sigla_tipo = "";
  Json nome_tipo = "";
  const Json* respostas = nullptr;   // answer map, or none
  const Json* eap20_ines = nullptr;  // array of INEs of the client's 20-hour eAP teams
};
PerfilEquipe resolver_perfil(const Json& nu_ms, const Json& nu_ine, const Json& nome_equipe,
                             const ResolverOpcoes& opcoes = {});

// Browser form: familia, chave, rotulo, confirmado, pergunta, alteravel, aviso, opcoes.
Json como_dict(const PerfilEquipe& perfil);

// A short label stored in loaded team data back to its profile key.
std::optional<std::string> perfil_do_tipo_carregado(const Json& tipo_equipe);

// The "aplicados" member of the `state` object of the client's team-profile
// control row of `quad` as INE -> key (trimmed, empty ones dropped), or none.
std::optional<Json> carregar_perfis_aplicados(const Json& base, const Json& quad);

namespace detail {

// The `state` object of the client's team-profile control row of `quad`, or none.
std::optional<Json> _carregar_snapshot(const Json& base, const Json& quad);

}  // namespace detail

}  // namespace quorvel::teams
