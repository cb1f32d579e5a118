// A writer of Thrift binary-protocol bytes for the tests of the CDS record
// reader: the low-level pieces (field headers, numbers, strings, container
// headers, raw bytes, so malformed records can be built on purpose), the
// individual-attendance form as the CDS clients send it, and the decoder's
// edge cases as a table of named payloads with the refusal each must give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

// Thrift type ids.
enum ThriftType : std::int8_t {
  TT_STOP = 0,
  TT_BOOL = 2,
  TT_BYTE = 3,
  TT_DOUBLE = 4,
  TT_I16 = 6,
  TT_I32 = 8,
  TT_I64 = 10,
  TT_STRING = 11,
  TT_STRUCT = 12,
  TT_MAP = 13,
  TT_SET = 14,
  TT_LIST = 15,
};

class ThriftWriter {
public:
  ThriftWriter& field(std::int8_t type, std::int16_t id);  // a field header
  ThriftWriter& stop();
  ThriftWriter& boolean(bool v);
  ThriftWriter& i8(std::int8_t v);
  ThriftWriter& i16(std::int16_t v);
  ThriftWriter& i32(std::int32_t v);
  ThriftWriter& i64(std::int64_t v);
  ThriftWriter& f64(double v);
  ThriftWriter& string(std::string_view v);  // signed 32-bit length, then the bytes
  ThriftWriter& list(std::int8_t element, std::int32_t count);  // list or set header
  ThriftWriter& map(std::int8_t key, std::int8_t value, std::int32_t count);
  ThriftWriter& raw(std::string_view bytes);
  // Shorthands: a whole field of one scalar.
  ThriftWriter& text_field(std::int16_t id, std::string_view v) { return field(TT_STRING, id).string(v); }
  ThriftWriter& i32_field(std::int16_t id, std::int32_t v) { return field(TT_I32, id).i32(v); }
  ThriftWriter& i64_field(std::int16_t id, std::int64_t v) { return field(TT_I64, id).i64(v); }
  ThriftWriter& bool_field(std::int16_t id, bool v) { return field(TT_BOOL, id).boolean(v); }

  const std::string& bytes() const { return out_; }
  std::size_t size() const { return out_.size(); }

private:
  std::string out_;
};

// One problem/condition entry of an attendance (field 40).
struct CdsProblemaCondicao {
  std::string ciap;                 // field 4
  bool avaliado = true;             // field 9
  bool avaliado_como_inteiro = false;  // field 9 written as an i32 (0 or 1) instead of a bool
};

// One attendance of an individual-attendance form.
struct CdsAtendimento {
  std::optional<std::string> cns;  // field 2
  std::optional<std::string> cpf;  // field 30
  std::optional<std::int64_t> cpf_como_inteiro;  // field 30 as an i64 (wins over `cpf`)
  bool com_bloco_legado = true;    // field 14
  std::vector<std::string> condicoes;         // legacy field 1
  std::optional<std::string> outro_ciap_1;   // legacy field 2
  std::optional<std::string> outro_ciap_2;   // legacy field 3
  bool com_problemas = true;       // field 40 (absent when false)
  std::vector<CdsProblemaCondicao> problemas;
  std::int64_t data_nascimento_ms = 1672531200000;  // field 3
  double peso = 4.25;                               // field 8
};

// The individual-attendance form: header (field 1), attendances (field 2),
// form id (field 3), CDS origin (field 4).
struct CdsFichaAtendimentoIndividual {
  std::string uuid = "00000000-0000-0000-0000-000000000000";
  std::string cnes = "0001007";
  std::string ine = "0000012345";
  std::string cns_profissional = "700000000000002";
  std::string cbo = "225142";
  std::int32_t tp_cds_origem = 1;
  std::vector<CdsAtendimento> atendimentos;
};

std::string encode_ficha_atendimento_individual(const CdsFichaAtendimentoIndividual& ficha);

// The decoder's edge cases: a name, the payload, and the refusal it gives
// ("" for a payload that decodes).
struct CdsEdgeCase {
  std::string name;
  std::string payload;
  std::string refusal;
};
const std::vector<CdsEdgeCase>& cds_decoder_edge_cases();

// Bytes as lower-case hex text (for decode(..., 'hex') in SQL).
std::string hex_text(std::string_view bytes);

// A chain of `levels` structs nested below a top-level struct (field 1 each).
std::string cds_nested_structs(int levels);

}  // namespace quorvel::testing
