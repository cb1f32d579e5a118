#include "indicators/c1_c3/integral_csv.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "common/text.hpp"
#include "indicators/c1_c3/action_list_text.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/masking.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

const IntegralCsvLayout COMMON = {{"Quadrimestre selecionado", "quadrimestre"},
                                  {"Quadrimestre vinculado", "quadrimestre_vinculo"},
                                  {"Data de corte", "data_corte"},
                                  {"Competência", "competencia_label"},
                                  {"Pessoa", "no_cidadao"},
                                  {"CPF", "nu_cpf_cidadao"},
                                  {"CNS", "nu_cns_cidadao"},
                                  {"Nascimento", "dt_nascimento"}};
const IntegralCsvLayout C2_DATES = {{"Completa 2 anos", "dt_dois_anos"}};
const IntegralCsvLayout C3_DATES = {{"DUM", "dt_dum"},
                                    {"Parto/DPP", "dt_parto"},
                                    {"Fim da gestação estimado", "fim_gestacao_estimado"},
                                    {"Fim do puerpério", "dt_fim_puerperio"},
                                    {"Primeira consulta", "dt_primeira_consulta"},
                                    {"IG na primeira consulta", "ig_primeira_consulta"}};
const IntegralCsvLayout CARE = {{"Unidade", "no_unidade_saude"},
                                {"CNES", "nu_cnes"},
                                {"Equipe", "no_equipe"},
                                {"INE", "nu_ine"},
                                {"Microárea", "nu_micro_area"},
                                {"Tipo de equipe", "tipo_equipe"},
                                {"Elegível para o indicador", "elegivel_indicador"},
                                {"Motivo de inelegibilidade", "motivo_inelegibilidade"},
                                {"Tem cadastro individual", "tem_cadastro_individual"},
                                {"Cadastro sem saída", "cadastro_sem_saida"},
                                {"Vinculado a equipe válida", "vinculado_equipe_valida"},
                                {"Fora de área", "fora_area"},
                                {"Mudou de território", "mudou_territorio"},
                                {"Óbito", "obito"}};
const IntegralCsvLayout TOTALS = {{"Práticas alcançadas", "total_alcancadas"},
                                  {"Práticas ainda possíveis", "total_ainda_possiveis"},
                                  {"Práticas com prazo perdido", "total_prazo_perdido"},
                                  {"Pontos", "pontos"},
                                  {"Percentual", "percentual"}};
const IntegralCsvLayout C2_COUNTS = {{"Qtd. consulta até 30 dias", "count_c2_fai_a"},
                                     {"Qtd. consultas até 2 anos", "count_c2_fai_b"},
                                     {"Qtd. peso/altura FAI", "count_c2_fai_c"},
                                     {"Qtd. peso/altura procedimento", "count_c2_fp_c"},
                                     {"Qtd. peso/altura atividade coletiva", "count_c2_fac_c"},
                                     {"Qtd. peso/altura visita", "count_c2_fvdt_c"},
                                     {"Qtd. visita até 30 dias", "count_c2_fvdt_30d_d"},
                                     {"Qtd. visita até 6 meses", "count_c2_fvdt_6m_d"},
                                     {"Qtd. vacina penta", "count_c2_fv_penta_e"},
                                     {"Qtd. vacina pólio", "count_c2_fv_polio_e"},
                                     {"Qtd. vacina SCR/SCRV", "count_c2_fv_scr_scrv_e"},
                                     {"Qtd. vacina pneumo", "count_c2_fv_pneumo_e"}};
const IntegralCsvLayout C3_COUNTS = {{"Qtd. consultas de pré-natal", "count_c3_fai_b"},
                                     {"Qtd. consultas puerperais", "count_c3_fai_i"},
                                     {"Qtd. pressão arterial FAI", "count_c3_fai_c"},
                                     {"Qtd. pressão arterial procedimento", "count_c3_fp_c"},
                                     {"Qtd. peso/altura FAI", "count_c3_fai_d"},
                                     {"Qtd. peso/altura procedimento", "count_c3_fp_d"},
                                     {"Qtd. peso/altura atividade coletiva", "count_c3_fac_d"},
                                     {"Qtd. peso/altura visita", "count_c3_fvdt_d"},
                                     {"Qtd. visitas na gestação", "count_c3_fvdt_e"},
                                     {"Qtd. visitas no puerpério", "count_c3_fvdt_j"},
                                     {"Qtd. dTpa", "count_c3_fv_dtpa_f"},
                                     {"Qtd. sífilis 1º trimestre", "count_c3_g_sifilis_1t"},
                                     {"Qtd. HIV 1º trimestre", "count_c3_g_hiv_1t"},
                                     {"Qtd. HBV 1º trimestre", "count_c3_g_hbv_1t"},
                                     {"Qtd. HCV 1º trimestre", "count_c3_g_hcv_1t"},
                                     {"Qtd. sífilis 3º trimestre", "count_c3_h_sifilis_3t"},
                                     {"Qtd. HIV 3º trimestre", "count_c3_h_hiv_3t"},
                                     {"Qtd. saúde bucal FAO", "count_c3_fao_k"},
                                     {"Qtd. saúde bucal procedimento", "count_c3_fp_k"},
                                     {"Qtd. saúde bucal atividade coletiva", "count_c3_fac_k"}};

void append(IntegralCsvLayout& out, const IntegralCsvLayout& more) { out.insert(out.end(), more.begin(), more.end()); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool empty_text(const ordered_json& v) { return v.is_null() || (v.is_string() && v.get<std::string>().empty()); }

std::string as_text(const ordered_json& v) { return v.is_string() ? v.get<std::string>() : json::dumps(v); }

ordered_json action(std::string pratica, std::string acao) { return {{"pratica", std::move(pratica)}, {"acao", std::move(acao)}}; }

// The practice of an action as a row's reading keeps it.
std::string practice_key(std::string_view pratica) { return lower(common::strip(pratica)); }

// One element of a list of suggested actions handed to `f` as (practice, text):
// a record by its first text member that is not empty ("acao", "descricao",
// "texto"; none: no action) and its practice in lower case, anything else
// not empty as an action of no practice.
template <class F>
void element_action(const ordered_json& e, F& f) {
  if (e.is_object()) {
    const ordered_json* text = nullptr;
    for (const char* k : {"acao", "descricao", "texto"}) {
      auto it = e.find(k);
      if (it != e.end() && !empty_text(*it)) {
        text = &*it;
        break;
      }
    }
    if (!text) return;
    auto p = e.find("pratica");
    f(p == e.end() || p->is_null() ? std::string() : practice_key(as_text(*p)), as_text(*text));
  } else if (!empty_text(e)) {
    f(std::string(), as_text(e));
  }
}

// The actions of a value already read from its text: a record with "acao"
// is one action, another record its members, a list its elements, anything
// else one action of no practice.
template <class F>
void parsed_actions(const ordered_json& value, F& f) {
  if (value.is_object()) {
    if (value.contains("acao")) {
      element_action(value, f);
    } else {
      for (const auto& v : value) element_action(v, f);
    }
  } else if (value.is_array()) {
    for (const auto& e : value) element_action(e, f);
  } else {
    f(std::string(), as_text(value));
  }
}

// Each suggested action of a stored value, in order, handed to `f` without
// building records: null or empty text none, text that is not JSON one
// action, JSON text as the value it holds.
template <class F>
void each_action(const ordered_json& raw, F&& f) {
  if (empty_text(raw)) return;
  if (!raw.is_string()) return parsed_actions(raw, f);
  const ordered_json value = quorvel::json::parse_or_discarded(raw.get_ref<const std::string&>());
  if (value.is_discarded()) return f(std::string(), raw.get<std::string>());
  if (!value.is_null()) parsed_actions(value, f);
}

// The action per practice (the later one wins) and the text of all
// actions, read anew for each row. Each practice's action is the part of
// that text that holds it; clearing keeps the room the texts took.
class RowActions {
public:
  void clear() {
    used_ = 0;
    all_.clear();
  }
  // One action of practice `p` (in lower case; empty: of none).
  void add(std::string_view p, std::string_view t) {
    if (!all_.empty()) all_ += " | ";
    if (!p.empty()) {
      for (const char c : p) all_.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      all_ += ": ";
    }
    const Part part{all_.size(), t.size()};
    all_ += t;
    if (p.empty()) return;
    for (std::size_t i = 0; i < used_; ++i) {
      if (by_practice_[i].first == p) {
        by_practice_[i].second = part;
        return;
      }
    }
    if (used_ == by_practice_.size()) by_practice_.emplace_back();
    by_practice_[used_].first.assign(p);
    by_practice_[used_].second = part;
    ++used_;
  }
  std::string_view all() const { return all_; }
  std::string_view of(std::string_view practice) const {
    for (std::size_t i = 0; i < used_; ++i) {
      if (by_practice_[i].first == practice) {
        const Part& part = by_practice_[i].second;
        return std::string_view(all_).substr(part.at, part.size);
      }
    }
    return {};
  }

private:
  struct Part {
    std::size_t at = 0, size = 0;
  };
  std::vector<std::pair<std::string, Part>> by_practice_;
  std::size_t used_ = 0;
  std::string all_;
};

// The row's member named `field`, or null when the row has none. `hint` is
// where the last row held it: the rows of an export share one order of
// fields, so the search mostly ends at the first look.
const ordered_json* row_field(const ordered_json& row, std::string_view field, std::size_t& hint) {
  if (!row.is_object()) return nullptr;
  const auto& members = row.get_ref<const ordered_json::object_t&>();
  if (hint < members.size()) {
    const auto at = members.begin() + static_cast<std::ptrdiff_t>(hint);
    if (at->first == field) return &at->second;
  }
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first == field) {
      hint = static_cast<std::size_t>(it - members.begin());
      return &it->second;
    }
  }
  return nullptr;
}

const ordered_json& stored_actions(const ordered_json& row, std::size_t& hint) {
  static const ordered_json none;
  const ordered_json* stored = row_field(row, "acoes_sugeridas", hint);
  return stored ? *stored : none;
}

void read_actions(const ordered_json& stored, RowActions& out) {
  out.clear();
  each_action(stored, [&](const std::string& p, const std::string& t) { out.add(p, t); });
}

// The actions of a stored value that comes as its JSON text: the text read
// as the database layer reads a JSON column (text that is not JSON stays
// text), then as the stored value.
void read_actions_of_text(std::string_view text, RowActions& out) {
  // The shape the generations store, read without building the value.
  out.clear();
  std::string key;
  const bool listed = read_action_list(text, [&](const std::string_view* pratica, std::string_view t) {
    key = pratica ? practice_key(*pratica) : std::string();
    out.add(key, t);
  });
  if (listed) return;
  const ordered_json value =
      quorvel::json::parse_or_discarded(text, quorvel::json::MAX_PARSE_DEPTH, std::numeric_limits<std::size_t>::max());
  read_actions(value.is_discarded() ? ordered_json(std::string(text)) : value, out);
}

void read_actions_of_json_text(const ordered_json& stored, RowActions& out) {
  if (!stored.is_string()) return read_actions(stored, out);
  read_actions_of_text(stored.get_ref<const std::string&>(), out);
}

bool reads_actions(const std::string& field) { return field == "__acoes_sugeridas" || field.rfind("__acao_", 0) == 0; }

// The two fixed-point columns keep the two decimals they are stored with ("60.00", "12.50").
int fixed_point_scale(const std::string& field) {
  return field == "percentual" || field == "ig_primeira_consulta" ? 2 : -1;
}

// The actions of the rows the export columns are handed, read once per row:
// the columns of a row that show actions share the reading of the last
// stored value. The value itself is compared, not the row's place, so the
// columns may be called in any order (as JSON text the comparison is of
// two texts).
class SharedActions {
public:
  explicit SharedActions(StoredActions mode) : mode_(mode) {}

  const RowActions& of(const ordered_json& row) {
    const ordered_json& stored = stored_actions(row, hint_);
    if (!read_ || stored != stored_) {
      if (mode_ == StoredActions::json_text) read_actions_of_json_text(stored, acts_);
      else read_actions(stored, acts_);
      stored_ = stored;
      read_ = true;
    }
    return acts_;
  }

private:
  StoredActions mode_;
  std::size_t hint_ = 0;
  bool read_ = false;
  ordered_json stored_;
  RowActions acts_;
};

// The same reading for rows read as the server's text: the stored value
// as its text (a JSON column as its parsed value), none for NULL.
class SharedTextActions {
public:
  const RowActions& of(const db::TextRows& batch, int row, int column) {
    if (column < 0 || batch.is_null(row, column)) {
      if (!read_ || !null_) acts_.clear();
      read_ = null_ = true;
      return acts_;
    }
    if (batch.type(column) == db::ColumnType::json) {
      read_ = false;  // a value, not a text: read every time
      read_actions(batch.value(row, column), acts_);
      return acts_;
    }
    const std::string_view text = batch.text(row, column);
    // The row read last (the columns of one row in turn): the same cell of
    // the same batch, which stays alive while the next batch is read, so
    // no later batch's cell can sit where it sat.
    if (read_ && !null_ && text.data() == cell_.data() && text.size() == cell_.size()) return acts_;
    read_actions_of_text(text, acts_);
    read_ = true;
    null_ = false;
    cell_ = text;
    return acts_;
  }

private:
  bool read_ = false;
  bool null_ = false;
  std::string_view cell_;
  RowActions acts_;
};

// The practice an action column shows (`__acao_<key>`), empty for all of
// them (`__acoes_sugeridas`).
std::string action_practice(const std::string& field) {
  return field == "__acoes_sugeridas" ? std::string() : field.substr(7);
}

// The text of an action column of that practice.
std::string_view action_cell(std::string_view practice, const RowActions& acts) {
  return practice.empty() ? acts.all() : acts.of(practice);
}

ordered_json cell(const IntegralCsvLayout::value_type& column, const ordered_json& row, const RowActions& acts,
                  std::size_t& hint) {
  const std::string& field = column.second;
  if (reads_actions(field)) return std::string(action_cell(action_practice(field), acts));
  const ordered_json* value = row_field(row, field, hint);
  if (!value) return nullptr;
  if (value->is_object() || value->is_array()) return json::dumps(*value);
  return *value;
}

}  // namespace

IntegralCsvLayout integral_csv_schema(const std::string& report, const PracticePairs& practices) {
  if (!in_set(INTEGRAL_CARE_REPORTS(), report))
    throw std::invalid_argument("Relatorio integral desconhecido: " + report);
  const bool special = std::any_of(SPECIAL_INTEGRAL_BY_REPORT().begin(), SPECIAL_INTEGRAL_BY_REPORT().end(),
                                   [&](const auto& p) { return p.second == report; });
  IntegralCsvLayout out = COMMON;
  append(out, report == "c2_acompanhamento_integral" || report == "r2_acompanhamento_integral" ? C2_DATES : C3_DATES);
  append(out, CARE);
  for (const auto& [key, label] : practices) {
    const std::string title = upper(key) + " - " + label;
    out.emplace_back("Status " + title, "status_" + key);
    out.emplace_back("Ação sugerida " + title, "__acao_" + key);
  }
  out.emplace_back("Ações sugeridas", "__acoes_sugeridas");
  append(out, TOTALS);
  if (special) {
    out.emplace_back("Avaliado neste quadrimestre", "avaliado_no_quadrimestre");
    for (const auto& [key, label] : practices) out.emplace_back("Contagem " + upper(key) + " - " + label, "count_" + key);
    if (report == "r3_acompanhamento_integral") out.emplace_back("Intervalo das visitas em dias", "visitas_intervalo_dias");
  } else {
    append(out, report == "c2_acompanhamento_integral" ? C2_COUNTS : C3_COUNTS);
  }
  return out;
}

ordered_json integral_csv_actions(const ordered_json& raw) {
  ordered_json out = ordered_json::array();
  each_action(raw, [&](std::string pratica, std::string acao) { out.push_back(action(std::move(pratica), std::move(acao))); });
  return out;
}

std::vector<ordered_json> integral_csv_row(const IntegralCsvLayout& layout, const ordered_json& raw_row) {
  const ordered_json row = mask_patient_row(raw_row);
  std::size_t hint = 0;
  RowActions acts;
  read_actions(stored_actions(row, hint), acts);
  std::vector<ordered_json> cells;
  cells.reserve(layout.size());
  for (const auto& column : layout) cells.push_back(cell(column, row, acts, hint));
  return cells;
}

std::vector<CsvTextColumn> integral_csv_text_columns(const IntegralCsvLayout& layout) {
  auto shared = std::make_shared<SharedTextActions>();
  std::vector<CsvTextColumn> out;
  for (const auto& [header, field] : layout) {
    if (!reads_actions(field)) {
      out.push_back(csv_text_field(field, fixed_point_scale(field)));
      continue;
    }
    out.push_back([practice = action_practice(field), shared](const db::TextRows& batch) -> CsvTextCell {
      const int stored = batch.column("acoes_sugeridas");
      return [&batch, stored, practice, shared](int r, common::CsvWriter& csv) {
        csv.text_cell(action_cell(practice, shared->of(batch, r, stored)), true);
      };
    });
  }
  return out;
}

std::vector<CsvColumn> integral_csv_columns(const IntegralCsvLayout& layout, StoredActions actions) {
  static const RowActions no_actions;
  auto shared = std::make_shared<SharedActions>(actions);
  std::vector<CsvColumn> out;
  for (const auto& column : layout) {
    const int scale = fixed_point_scale(column.second);
    if (reads_actions(column.second))
      out.push_back({column.first,
                     [column, shared, hint = std::size_t{0}](const ordered_json& row) mutable {
                       return cell(column, row, shared->of(row), hint);
                     },
                     scale, std::vector<std::string>{"acoes_sugeridas"}});
    else
      out.push_back({column.first,
                     [column, hint = std::size_t{0}](const ordered_json& row) mutable {
                       return cell(column, row, no_actions, hint);
                     },
                     scale, std::vector<std::string>{column.second}});
  }
  return out;
}

}  // namespace quorvel::indicators
