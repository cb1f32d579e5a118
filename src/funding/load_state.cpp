#include "funding/load_state.hpp"

#include <exception>

#include "db/db.hpp"
#include "funding/base_forms.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/update_control.hpp"
#include "platform/http_router.hpp"
#include "platform/log.hpp"

namespace quorvel::funding {

namespace {

// "a", "a e b", "a, b e c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += i + 1 == items.size() ? " e " : ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

std::string partial_notice(const std::string& period, const std::vector<std::string>& labels) {
  if (labels.empty())
    return "Resultados parciais: os relatórios de " + period +
           " foram carregados um a um; a carga completa do Orvalis 360 ainda não foi registrada.";
  return "Resultados parciais: " + std::string(labels.size() == 1 ? "relatório" : "relatórios") + " de " + period +
         " ainda não " + (labels.size() == 1 ? "carregado: " : "carregados: ") + listed(labels) +
         ". Os valores vêm só dos relatórios já carregados, antes da carga completa do Orvalis 360.";
}

std::string partial_summary(const std::string& period, std::size_t missing) {
  if (missing == 0) return "Resultados parciais: carga completa de " + period + " pendente";
  return "Resultados parciais: " + std::to_string(missing) + (missing == 1 ? " relatório de " : " relatórios de ") +
         period + (missing == 1 ? " não carregado" : " não carregados");
}

Json finance_load_state(const std::string& base, const std::string& period) {
  Json out = {{"parcial", false}, {"relatorios_pendentes", Json::array()}, {"aviso", ""}, {"resumo", ""}};
  if (period.empty()) return out;
  try {
    const std::string suffix = underscore_form(Json(base));
    indicators::PartialResults state;
    db::cursor([&](db::Cursor& cur) { state = indicators::orvalis_partial_results(cur, suffix, period); });
    std::vector<std::string> labels;
    for (const auto& report : state.missing) {
      labels.push_back(indicators::manual_report_label(report));
      out["relatorios_pendentes"].push_back({{"report", report}, {"label", labels.back()}});
    }
    out["parcial"] = state.partial;
    if (state.partial) {
      out["aviso"] = partial_notice(period, labels);
      out["resumo"] = partial_summary(period, labels.size());
    }
  } catch (const http::Refusal&) {
    throw;
  } catch (const std::exception& e) {
    log::error_with_trace(*log::channel("app.financiamento_service"), e,
                          "Financiamento: não foi possível consultar a carga de {} ({}).", log::safe(base),
                          log::safe(period));
    out = {{"parcial", nullptr},
           {"relatorios_pendentes", Json::array()},
           {"aviso", CARGA_INDISPONIVEL},
           {"resumo", "Situação da carga do Orvalis 360 indisponível"},
           {"erro", CARGA_INDISPONIVEL}};
  }
  return out;
}

}  // namespace quorvel::funding
