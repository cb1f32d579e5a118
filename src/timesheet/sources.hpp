// The production sources of the time sheet and the SQL that turns one month
// of one PEC fact table into rows of one common shape; the identity keys of
// citizens and professionals; and the month's union of every available
// source with canonical keys.
//
// Statements are composed with "$?" placeholders, numbered in order by
// number_placeholders when the statement is complete.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "timesheet/metadata.hpp"

namespace quorvel::timesheet {

struct Source {
  std::string_view key;
  std::string_view label;
  std::string_view group;
  std::vector<std::string_view> tables;  // candidates, first existing one used
};
extern const std::vector<Source> SOURCES;

enum class IdentityLevel { full, professional, none };
// "full", "professional" or "none"; common::InvalidValue "Nível de identidade inválido." otherwise.
IdentityLevel identity_level(std::string_view text);

struct SourceSelect {
  std::string sql;
  std::optional<std::string> key_column;  // none when f.ctid is used
  int ine_params = 0;
};

std::string _dimension_join(const ColumnSet& columns, const Metadata& metadata, std::string_view field,
                            std::string_view table, std::string_view pk, std::string_view alias);
// None when the source cannot be read in this PEC.
std::optional<SourceSelect> _source_select(const Source& source, std::string_view table, const Metadata& metadata,
                                           const std::optional<std::vector<std::string>>& allowed_ines,
                                           IdentityLevel level, bool defer_identity);

std::string _professional_identity_prefix(const Metadata& metadata, bool with_keyword = true);
std::string _identity_prefix(const Metadata& metadata, std::string_view seed_sql);
std::string _attach_monthly_identity(std::string_view source_union, const Metadata& metadata, IdentityLevel level);

struct Month {
  long long first = 0;  // YYYYMMDD
  long long last = 0;
};

struct CompiledSources {
  std::string source_sql;
  db::Params params;
  std::vector<std::string> available;
  std::vector<std::string> missing;
};
CompiledSources _compile_sources(const Metadata& metadata, const Month& month,
                                 const std::optional<std::vector<std::string>>& allowed_ines,
                                 IdentityLevel level = IdentityLevel::full);
// The same union of the month's sources before the identity keys are
// attached (with the identity columns the level needs deferred to them).
CompiledSources _compile_source_union(const Metadata& metadata, const Month& month,
                                      const std::optional<std::vector<std::string>>& allowed_ines,
                                      IdentityLevel level = IdentityLevel::full);

// Every "$?" of `sql` replaced by $1, $2, ... in order.
std::string number_placeholders(std::string_view sql);

}  // namespace quorvel::timesheet
