// The fixed-width BPA-I records: the header (130 characters) and the
// production line (351 characters), each followed by CR LF in the file; the
// assembler that refuses any record that does not fit its layout, the header
// and line builders, the header's control field and the date bounds of a
// competence.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sia {

struct FixedField {
  std::string name;
  int start;
  int end;
  std::string kind;  // "NUM" or "ALFA"

  int width() const { return end - start + 1; }
  bool operator==(const FixedField&) const = default;
};

using Layout = std::vector<FixedField>;

inline constexpr int HEADER_LEN = 130;
inline constexpr int BPAI_LINE_LEN = 351;
inline constexpr int MAX_LINES_PER_SHEET = 99;
inline constexpr int MAX_BPAI_SHEETS = 999;

const Layout& header_layout();
const Layout& bpai_layout();

// The record sizes and the positions of the fields the editor shows.
const nlohmann::ordered_json& layout_summary();

// `values` maps field names to values already encoded at their width.
// Throws std::runtime_error for a gap, a value of the wrong width or a record
// of the wrong total size.
std::string montar_layout(const Layout& layout, const nlohmann::ordered_json& values, int expected_len);

std::string build_header(const nlohmann::ordered_json& config, const std::string& cmp_value, long long total_linhas,
                         long long total_folhas, const std::string& smt_vrf);

std::string calcular_smt_vrf(const std::vector<nlohmann::ordered_json>& rows);

struct CompetenciaBounds {
  int start_raw;
  int end_raw;
  std::string cmp_value;
};
// Throws common::InvalidValue for a month outside 1..12.
CompetenciaBounds competencia_bounds(int ano, int mes);

// One production line, without terminator. Throws std::runtime_error when
// its own checks of the procedure, race and CPF positions fail.
namespace detail {
// A value between quotes for an error message: the quote and backslashes
// escaped, control characters as \xNN, so the message stays on one line.
std::string valor_citado(const std::string& v, char aspa = '\'');
// Length in characters of a UTF-8 text.
std::size_t code_points(const std::string& s);
}  // namespace detail

std::string build_bpai_line(const nlohmann::ordered_json& row, long long folha, long long sequencia,
                            const std::string& cmp_value);

}  // namespace quorvel::sia
