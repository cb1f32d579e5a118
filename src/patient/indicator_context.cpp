/*
 * Creates the indexes that keep citizen lookups fast on one client's tables. Both entry points
 * turn the base into a table suffix, skip tables that do not exist and sets whose columns are
 * incomplete, and then issue repeatable CREATE INDEX statements. A failed creation is logged and
 * returned as a warning, and the work goes on with the next index. The two functions cover
 * different indexes, and neither depends on the other having run.
 */
#include "patient/indicator_context.hpp"

#include <array>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "db/db.hpp"
#include "db/ddl.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "patient/identity.hpp"

namespace quorvel::patient {

namespace {

std::shared_ptr<spdlog::logger> log() { return log::channel("app.pec_indicator_service"); }


using ColumnSet = std::vector<std::string_view>;

// The prefix becomes a real table name once the client's suffix is added; each column set then
// stands for one index, with its columns in that order.
struct LookupTable {
  std::string_view prefix;
  std::vector<ColumnSet> column_sets;
};

// The lookup index set, table by table, one index per column set.
const std::vector<LookupTable>& lookup_tables() {
  // CPF and CNS have separate indexes because lookups join them with OR, which one index over both
  // columns would serve poorly. The columns ahead of the document narrow the search to one period
  // and report first.
  static const std::vector<LookupTable> tables = {
      {"tb_dados_vinculo_acomp_talvane", {{"nu_cpf"}, {"nu_cns"}, {"nu_cpf_cidadao"}, {"nu_cns_cidadao"}}},
      {"orvalis_360_c2_integral", {{"quadrimestre", "nu_cpf_cidadao"}, {"quadrimestre", "nu_cns_cidadao"}}},
      {"orvalis_360_c3_integral", {{"quadrimestre", "nu_cpf_cidadao"}, {"quadrimestre", "nu_cns_cidadao"}}},
      {"orvalis_360_linha_cuidado",
       {{"quadrimestre", "report", "competencia", "nu_cpf_cidadao"},
        {"quadrimestre", "report", "competencia", "nu_cns_cidadao"}}},
      {"orvalis_360_bucal_nominal",
       {{"quadrimestre", "report", "competencia", "nu_cpf_cidadao"},
        {"quadrimestre", "report", "competencia", "nu_cns_cidadao"}}},
  };
  return tables;
}

// The plain form feeds the name hash and the quoted form goes into SQL, so the way identifiers are
// quoted has no effect on index names.
std::string join(const ColumnSet& columns, std::string_view separator, bool quoted) {
  std::string out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += separator;
    out += quoted ? db::quote_ident(columns[i]) : std::string(columns[i]);
  }
  return out;
}

// Fixed by table and columns, so the same at every run.
std::string lookup_index_name(const std::string& table, const ColumnSet& columns) {
  // The table is part of the hash because index names are unique per schema and several clients'
  // tables share the same columns. At 15 plus 16 characters the name stays below PostgreSQL's
  // limit of 63 bytes, so it is not cut.
  return "idx_pec_lookup_" + digest::sha256_hex(table + ":" + join(columns, ",", false)).substr(0, 16);
}

// Its column names.
std::set<std::string> _table_columns(const std::string& table) {
  std::set<std::string> columns;
  for (const auto& [name, type] : table_column_types(table)) columns.insert(name);
  return columns;
}

}  // namespace

std::vector<std::string> ensure_patient_lookup_indexes(const std::string& base) {
  std::vector<std::string> warnings;
  // An empty result therefore does not prove that the indexes exist; it is also what a caller gets
  // when changes are not allowed.
  if (!db::changes_allowed()) return warnings;
  const std::string suffix = db::safe_base_suffix(base);
  for (const auto& lookup : lookup_tables()) {
    const std::string table = db::client_table_name(lookup.prefix, suffix);
    if (!db::table_exists(table)) continue;
    std::set<std::string> columns;
    // A failure to read the columns costs this table only; the next one is still tried.
    try {
      columns = _table_columns(table);
    } catch (const std::exception& e) {
      warnings.push_back(table + ": não foi possível conferir colunas (" + e.what() + ")");
      continue;
    }
    for (const auto& set : lookup.column_sets) {
      bool complete = true;
      for (auto column : set) complete = complete && columns.count(std::string(column)) > 0;
      // A table without one of the columns loses just the sets that use it: a link table with no
      // nu_cns_cidadao still gets its other three indexes. No warning is given.
      if (!complete) continue;
      const std::string index = lookup_index_name(table, set);
      // IF NOT EXISTS compares the name alone. The name comes from the table and columns, so a
      // changed column set gets a new index, and the old one stays until someone drops it.
      try {
        db::execute("CREATE INDEX IF NOT EXISTS " + db::quote_ident(index) + " ON public." + db::quote_ident(table) +
                    " (" + join(set, ", ", true) + ")");
      } catch (const std::exception& e) {
        log()->warn("Falha ao criar indice PEC {} em {}: {}", index, table, e.what());
        warnings.push_back(table + ": índice de consulta não criado");
      }
    }
  }
  return warnings;
}

std::vector<std::string> ensure_patient_context_indexes(const std::string& base) {
  std::vector<std::string> warnings;
  if (!db::changes_allowed()) return warnings;
  const std::string suffix = db::safe_base_suffix(base);
  // The latest competência of a report in a quadrimestre, read by every
  // care-line and oral-health card before the citizen's row.
  for (std::string_view prefix : {"orvalis_360_linha_cuidado", "orvalis_360_bucal_nominal"}) {
    const std::string table = db::client_table_name(prefix, suffix);
    if (!db::table_exists(table)) continue;
    const std::set<std::string> columns = _table_columns(table);
    // Quadrimestre and report are matched by equality and the two competência columns are sorted,
    // so the latest entry is the first one in its group.
    const ColumnSet set = {"quadrimestre", "report", "competencia_fim", "competencia"};
    bool complete = true;
    for (auto column : set) complete = complete && columns.count(std::string(column)) > 0;
    if (!complete) continue;
    // The sort directions are not part of the hash. Changing only DESC in the statement below
    // would keep the same name, and existing databases would keep their old index.
    const std::string index =
        "idx_pec_latest_" + digest::sha256_hex(table + ":" + join(set, ",", false)).substr(0, 16);
    try {
      db::execute("CREATE INDEX IF NOT EXISTS " + db::quote_ident(index) + " ON public." + db::quote_ident(table) +
                  " (quadrimestre, report, competencia_fim DESC, competencia DESC)");
    } catch (const std::exception& e) {
      log()->warn("Falha ao criar indice PEC {} em {}: {}", index, table, e.what());
      warnings.push_back(table + ": índice de consulta não criado");
    }
  }
  // The beneficiary's document arrays, matched by overlap. Without a pending
  // list (fastupdate off): the PBF load writes these rows in bulk, and every
  // lookup would otherwise scan all the entries queued since the last vacuum
  // (about a hundred pages per lookup after one load of 30,000 people). An
  // index made before that is switched over and its queue is merged now.
  const std::string beneficiaries = db::client_table_name("cd_beneficiario_pec", suffix);
  if (db::table_exists(beneficiaries)) {
    for (const auto& [column, type] : table_column_types(beneficiaries)) {
      // Only text[] columns qualify: overlap search works on arrays, and GIN has no built-in
      // operator class for plain text. A document column of another type is passed over without a
      // warning.
      if (type != "_text" || (column != "cd_cpf" && column != "cpf_no_pec" && column != "cd_cns" && column != "cns_no_pec")) {
        continue;
      }
      const std::string index = "idx_pec_docs_" + digest::sha256_hex(beneficiaries + ":" + column).substr(0, 16);
      try {
        db::execute("CREATE INDEX IF NOT EXISTS " + db::quote_ident(index) + " ON public." +
                    db::quote_ident(beneficiaries) + " USING gin (" + db::quote_ident(column) +
                    ") WITH (fastupdate = off)");
        // The statement above does nothing when the index already exists, whatever its options, so
        // the setting is applied separately.
        db::execute("ALTER INDEX public." + db::quote_ident(index) + " SET (fastupdate = off)");
        // Switching fastupdate off stops new entries from being queued but leaves those already
        // waiting, so this has to come after the ALTER.
        db::execute("SELECT gin_clean_pending_list($1::regclass)", {"public." + db::quote_ident(index)});
      } catch (const std::exception& e) {
        log()->warn("Falha ao criar indice PEC {} em {}: {}", index, beneficiaries, e.what());
        warnings.push_back(beneficiaries + ": índice de consulta não criado");
      }
    }
  }
  return warnings;
}

}  // namespace quorvel::patient
