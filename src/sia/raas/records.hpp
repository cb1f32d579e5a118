// The fixed-width RAAS records: the header "01" (157 characters), the
// patient sheet "15" (406) and the action "16" (110), each followed by CR LF
// in the file; the assembler that refuses any record that does not fit its
// layout, the header's control field and the sheet and action builders.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sia/bpai/layout.hpp"

namespace quorvel::sia::raas {

using Json = nlohmann::ordered_json;

inline constexpr int HEADER_LEN = 157;
inline constexpr int PATIENT_LEN = 406;
inline constexpr int PROCEDURE_LEN = 110;

const Layout& header_layout();
const Layout& patient_layout();
const Layout& procedure_layout();

// `values` maps field names to values already encoded at their width.
// Throws std::runtime_error for a gap, a value of the wrong width or a record
// of the wrong total size.
std::string montar_layout(const Layout& layout, const Json& values, int expected_len);

// The header; its generation date is today's local date unless `hoje`
// (YYYYMMDD) is given.
std::string build_header(const Json& config, const std::string& cmp_value, const std::string& controle,
                         long long total_folhas = 0, const std::string& hoje = "");

// Four digits from "1111" to "2221" over the sheet rows and action rows.
std::string calcular_controle(const std::vector<Json>& patients, const std::vector<Json>& procs);

std::string build_patient_line(const Json& config, const Json& row, long long qtd_acoes, const std::string& cmp_value,
                               const std::string& srv, const std::string& clf);
std::string build_procedure_line(const Json& config, const Json& patient, const Json& proc,
                                 const std::string& cmp_value, const std::string& srv, const std::string& clf);

}  // namespace quorvel::sia::raas
