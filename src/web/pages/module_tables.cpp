/*
 * Supplies the module pages with their template folders, the fixed list of home cards and two
 * pluggable sources from the analytics area. The sources are stored as functions in static slots;
 * install writes a slot and installed copies it, both under one mutex. The setters have to run
 * before the first page that needs the data, since until then the getters answer with 0 or an
 * empty list.
 */
#include "web/pages/module_tables.hpp"

#include <mutex>

#include "config/installation.hpp"

namespace quorvel::web {

namespace {

// One mutex guards both slots. It is not recursive, so it must not be held while an installed
// function runs.
std::mutex& counter_lock() {
  static std::mutex m;
  return m;
}

// Kept inside a function so that the slot exists as soon as it is first used, whatever the
// initialisation order of other files.
std::function<std::size_t()>& counter() {
  static std::function<std::size_t()> f;
  return f;
}

std::function<nlohmann::ordered_json()>& catalog_source() {
  static std::function<nlohmann::ordered_json()> f;
  return f;
}

// The analytics area's functions are installed once at start-up and read on
// page requests, both under the one lock.
template <class F>
void install(F& slot, F f) {
  std::lock_guard lock(counter_lock());
  // Assigning replaces the function installed before. An empty function is accepted and brings
  // back the default answer.
  slot = std::move(f);
}
template <class F>
F installed(const F& slot) {
  // The copy is made under the lock and called by the getter after it is released, so an installed
  // function may itself use these getters without blocking on the mutex.
  std::lock_guard lock(counter_lock());
  return slot;
}

// Each entry follows the field order of HomeModule: config, title, icon, accent, summary, signals.
// The strings are matched by position, so swapping two of them still compiles and shows the wrong
// text. The order of the entries is the order of the vector that callers receive.
std::vector<HomeModule> build_home_modules() {
  return {
      {"financiamento_aps", "Financiamento APS", "fa-sack-dollar", "#b27a23",
       "Metas, tendência de repasse, previsão financeira e risco de perda por equipe, conforme a Portaria GM/MS "
       "3.493/2024.",
       {"Componente II", "Componente III", "Projeção"}},
      {"orvalis_360", "Orvalis 360", "fa-heart-pulse", "#16a34a",
       "Indicadores da APS, notas, equipes e listas nominais de apoio ao cuidado.",
       {"Indicadores", "Equipes", "Nominais"}},
      {"tarnel_360", "Tarnel 360", "fa-file-invoice-dollar", "#2563eb",
       "Obrigações, regularidade e sinais fiscais para gestão municipal.",
       {"Fiscal", "Alertas", "Evolução"}},
      {"pbf_saude", "VUR id Ovave", "fa-people-roof", "#ca8a04",
       "Vínculo, acompanhamento e situação dos beneficiários por vigência e território.",
       {"Vínculo", "Acompanhamento", "Nominais"}},
      {"inteligencia_aps", "Inteligência APS", "fa-chart-column", "#416c8a",
       "Perfil de quem foi atendido, vacinação, visitas georreferenciadas e produção por ficha.",
       {"Nominal", "Vacinação", "Território"}},
      {"agenda", "Agenda+", "fa-calendar-days", "#2a5fb0",
       "A agenda do PEC virando oferta de vagas, com especialidade e tipo por horário, e o link de solicitação do "
       "cidadão.",
       {"Vagas", "Solicitações", "Link público"}},
      {"real_time", "Real Time", "fa-wave-square", "#0ea5e9",
       "Acompanhamento operacional em tempo real dos atendimentos e serviços.",
       {"Tempo real", "Unidades", "Painel"}},
      {"esus_sisreg", "Agenda e-SUS SISREG", "fa-calendar-check", "#0891b2",
       "Agenda, solicitações, marcações e comunicação para acompanhamento do acesso regulado.",
       {"e-SUS", "SISREG", "WhatsApp"}},
      {"pesquisa_satisfacao", "Pesquisa de Satisfação", "fa-face-smile", "#c026d3",
       "Envio e acompanhamento das pesquisas vinculadas aos atendimentos finalizados.",
       {"Atendimentos", "Respostas", "Tendências"}},
      {"powerbi_embed", "PowerBI Embedded", "fa-chart-bar", "#f2c811",
       "Relatórios BI incorporados ao painel como visualização licenciada única para o cliente.",
       {"BI", "Embedded", "Relatórios"}},
      {"bpai", "BPA-I", "fa-file-export", "#dc2626",
       "Geração de arquivo BPA-I por competência, unidade, procedimentos e CID-10.",
       {"BPA", "Procedimentos", "TXT"}},
      {"raas", "RAAS", "fa-file-medical", "#0f766e",
       "Exportação RAAS por competência, unidade CAPS e procedimentos do e-SUS.",
       {"RAAS", "CAPS", "TXT"}},
      {"whatsapp_api", "WhatsApp API", "fa-brands fa-whatsapp", "#16a34a",
       "Integração de envio de mensagens para agenda, consultas concluídas e rotinas automatizadas.",
       {"Cloud API", "Agenda", "Pesquisa"}},
  };
}

}  // namespace

// Built from the configured templates folder on each call; nothing is remembered here.
std::filesystem::path modules_dir() { return config::paths().templates_dir / "modules"; }
std::filesystem::path partials_dir() { return config::paths().templates_dir / "partials"; }

void set_inteligencia_view_count(std::function<std::size_t()> f) { install(counter(), std::move(f)); }

std::size_t inteligencia_view_count() {
  const auto f = installed(counter());
  // The function runs on each call and its result is not kept, so a change in the catalogue shows
  // at once. An exception it throws reaches the caller.
  return f ? f() : 0;
}

void set_inteligencia_view_catalog(std::function<nlohmann::ordered_json()> f) { install(catalog_source(), std::move(f)); }

nlohmann::ordered_json inteligencia_view_catalog() {
  const auto f = installed(catalog_source());
  // The default is an array and not null, so a caller can loop over the result without a type
  // check.
  return f ? f() : nlohmann::ordered_json::array();
}

const std::vector<HomeModule>& HOME_CLIENT_MODULES() {
  // Initialisation of a local static is thread-safe and happens once, and the vector is const, so
  // callers may keep the returned reference and read it from several threads.
  static const std::vector<HomeModule> modules = build_home_modules();
  return modules;
}

}  // namespace quorvel::web
