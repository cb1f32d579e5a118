// The catalogue of analytics views over the client's PEC records: for each
// view its record source, the joins it may add by alias, its dimensions,
// measures, list and detail columns and search columns, all as SQL text
// written here (never taken from a request), and the listing that the panel
// receives of them (captions and keys only, no SQL).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::analytics {

using json = nlohmann::ordered_json;
using Aliases = std::vector<std::string>;

inline constexpr const char* NAO_INFORMADO = "Não informado";

// (option label, 0/1 column of the fact alias)
using FlagOption = std::pair<std::string, std::string>;

struct Dimension {
  std::string label;
  std::string kind;  // "value" or "flags"
  std::string sql;
  Aliases needs;
  std::string order;
  std::string group;
  std::vector<FlagOption> options;
  bool flags() const { return kind == "flags"; }
};

struct Measure {
  std::string key, label, sql;
};

struct NominalColumn {
  std::string key, sql, label;
  Aliases needs;
};

struct DetailField {
  std::string label, sql;
  Aliases needs;
};

// A part of a view's row key beyond the record's own key: the key of a row
// reached by a join that is not made on that row's primary key, so that one
// record may meet more than one of them. It belongs to the key of every
// statement that makes the joins it needs.
struct KeyPart {
  std::string sql;
  Aliases needs;
};

// A mapping that keeps its declaration order.
template <class T>
struct Ordered {
  std::vector<std::pair<std::string, T>> items;
  const T* find(std::string_view key) const {
    for (const auto& [k, v] : items)
      if (k == key) return &v;
    return nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Replaces the entry of `key` in its place, or appends it.
  void set(const std::string& key, T value) {
    for (auto& [k, v] : items)
      if (k == key) {
        v = std::move(value);
        return;
      }
    items.emplace_back(key, std::move(value));
  }
  // Appends every entry of `other` (a key seen before keeps its place).
  void merge(const Ordered& other) {
    for (const auto& [k, v] : other.items) set(k, v);
  }
};

struct ViewDef {
  std::string label, group, hint, from, alias, pk, unit;
  Ordered<std::string> joins;
  Ordered<Dimension> dimensions;
  std::vector<std::string> default_dimensions;
  std::vector<Measure> measures;
  std::vector<NominalColumn> nominal;
  std::string nominal_order;
  std::vector<KeyPart> key_parts;
  std::vector<DetailField> detail;
  std::vector<std::string> search;
  Aliases search_needs;
  Aliases requires_;
  Aliases measure_needs;
  std::string extra_where;
  std::string period_sql;
  std::string breakdown_metric;
  bool periodo_por_ano = false;

  // Per-request team scope (never set in the catalogue).
  std::optional<std::string> scope_sql;
  std::vector<std::vector<std::string>> scope_params;  // each one text array
  Aliases scope_needs;
  // Set when a team-restricted user asked for a view that has no team join.
  bool unnarrowable = false;
};

// Builders of the catalogue.
Dimension _d(std::string label, std::string sql, Aliases needs = {}, std::string order = "", std::string group = "");
Dimension _flags(std::string label, std::vector<FlagOption> options, std::string group = "");
std::string _cidadaos_com_vinculo_pec(const std::string& alias, const std::string& extra = "");
Ordered<Dimension> _pessoa_dimensions(const Aliases& prefix_needs = {"cad"}, bool fato_tem_demografia = false);
const Ordered<Dimension>& ORGANIZACAO_DIMENSIONS();
Ordered<Dimension> _tempo_dimensions(const std::string& alias);
Ordered<std::string> _joins_atendimento();
std::string _encaminhamento_texto(const std::string& coluna);
std::string _pse_marcador(const std::string& coluna, int ident);
std::string _pse_condicao_prioritaria(const std::string& prefixo = "");

// Shared SQL texts the query operations read.
extern const std::string VISIT_TYPE_SQL;
extern const std::string _AUDIT_ANTES_DEPOIS;

// The fourteen views, in catalogue order; built once, read-only afterwards.
const Ordered<ViewDef>& VIEW_DEFS();
// The catalogue key whose entry is this very view definition ("" for none).
std::string view_key_of(const ViewDef& def);

// The listing the panel receives: sixteen entries (the fourteen views and
// the time-sheet and production-summary reports), in panel order.
json view_catalog();

}  // namespace quorvel::analytics
