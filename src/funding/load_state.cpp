#include "funding/load_state.hpp"

#include <exception>

#include "db/db.hpp"
#include "funding/base_forms.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/update_control.hpp"
#include "platform/http_router.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "settings/local_time.hpp"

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

std::string failed_notice(const std::string& period, const std::vector<std::string>& labels,
                          const std::string& last_whole) {
  std::string out = "Erro na última carga de " + period + " (" + listed(labels) + "): os valores são os da última carga concluída";
  out += last_whole.empty() ? "." : ", em " + last_whole + ".";
  return out;
}

std::string failed_summary(const std::string& last_whole) {
  return "Erro na última carga" + (last_whole.empty() ? std::string() : " · última carga concluída em " + last_whole);
}

namespace {

// The local time of a control's last concluded load ("" when it has none).
std::string last_success_of(const indicators::Control& control) {
  if (!control) return "";
  const Json at = control->value("last_success_at", Json());
  if (quorvel::json::is_missing(at)) return "";
  settings::FormatOptions options;
  options.empty = "";
  return settings::format_local_datetime(settings::Value(at), "%d/%m/%Y %H:%M", options);
}

// The time of the load concluded before the failed last one of a report
// (stored "error", or a "running" one whose load has ended, shown interrupted
// as the report's own page shows it): its rows, and the figures drawn from
// them, are that load's. "" when the report's last load did not fail or it
// has no load concluded.
std::string whole_load_under_a_failure(db::Cursor& cur, const std::string& suffix, const std::string& report,
                                       const std::string& period) {
  const indicators::Control shown =
      indicators::get_shown_update_control(cur, suffix, std::string(indicators::PAINEL_ORVALIS), report, period);
  if (!shown) return "";
  const Json status = shown->value("status", Json());
  const std::string said = status.is_string() ? status.get<std::string>() : "";
  if (said == "success" || said == "running" || said == "pending") return "";
  return last_success_of(shown);
}

}  // namespace

Json finance_load_state(const std::string& base, const std::string& period) {
  Json out = {{"parcial", false}, {"relatorios_pendentes", Json::array()}, {"aviso", ""}, {"resumo", ""},
              {"relatorios_com_erro", Json::array()}, {"ultima_carga_concluida", nullptr}};
  if (period.empty()) return out;
  try {
    const std::string suffix = underscore_form(Json(base));
    indicators::PartialResults state;
    std::vector<std::string> failed;
    std::string last_whole;
    db::cursor([&](db::Cursor& cur) {
      state = indicators::orvalis_partial_results(cur, suffix, period);
      // A report whose last load failed keeps the figures of its load before:
      // it is loaded, and told as failed, never as not loaded.
      indicators::KeyList never;
      std::string report_whole;
      for (const auto& report : state.missing) {
        const std::string whole = whole_load_under_a_failure(cur, suffix, report, period);
        if (whole.empty()) {
          never.push_back(report);
          continue;
        }
        failed.push_back(report);
        if (report_whole.empty()) report_whole = whole;
      }
      state.missing = never;
      if (failed.empty()) return;
      // The period's last complete load, when it had one before the load that
      // failed: its figures are whole, and they are that load's.
      const std::string geral_whole = last_success_of(indicators::get_orvalis_geral_update_control(cur, suffix, period));
      if (never.empty() && !geral_whole.empty()) state.partial = false;
      last_whole = geral_whole.empty() ? report_whole : geral_whole;
    });
    std::vector<std::string> labels;
    for (const auto& report : state.missing) {
      labels.push_back(indicators::manual_report_label(report));
      out["relatorios_pendentes"].push_back({{"report", report}, {"label", labels.back()}});
    }
    std::vector<std::string> failed_labels;
    for (const auto& report : failed) {
      failed_labels.push_back(indicators::manual_report_label(report));
      out["relatorios_com_erro"].push_back({{"report", report}, {"label", failed_labels.back()}});
    }
    if (!last_whole.empty()) out["ultima_carga_concluida"] = last_whole;
    out["parcial"] = state.partial;
    if (state.partial) {
      out["aviso"] = partial_notice(period, labels);
      out["resumo"] = partial_summary(period, labels.size());
    }
    if (!failed.empty()) {
      out["aviso_erro"] = failed_notice(period, failed_labels, last_whole);
      out["resumo_erro"] = failed_summary(last_whole);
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
