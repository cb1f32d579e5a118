#include "support/cds_encoder.hpp"

#include <bit>

namespace quorvel::testing {

namespace {

template <class T>
void put_big_endian(std::string& out, T v) {
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((u >> shift) & 0xFF));
}

}  // namespace

ThriftWriter& ThriftWriter::field(std::int8_t type, std::int16_t id) {
  put_big_endian(out_, type);
  put_big_endian(out_, id);
  return *this;
}
ThriftWriter& ThriftWriter::stop() { return i8(TT_STOP); }
ThriftWriter& ThriftWriter::boolean(bool v) { return i8(v ? 1 : 0); }
ThriftWriter& ThriftWriter::i8(std::int8_t v) {
  put_big_endian(out_, v);
  return *this;
}
ThriftWriter& ThriftWriter::i16(std::int16_t v) {
  put_big_endian(out_, v);
  return *this;
}
ThriftWriter& ThriftWriter::i32(std::int32_t v) {
  put_big_endian(out_, v);
  return *this;
}
ThriftWriter& ThriftWriter::i64(std::int64_t v) {
  put_big_endian(out_, v);
  return *this;
}
ThriftWriter& ThriftWriter::f64(double v) {
  put_big_endian(out_, std::bit_cast<std::uint64_t>(v));
  return *this;
}
ThriftWriter& ThriftWriter::string(std::string_view v) {
  i32(static_cast<std::int32_t>(v.size()));
  out_.append(v);
  return *this;
}
ThriftWriter& ThriftWriter::list(std::int8_t element, std::int32_t count) { return i8(element).i32(count); }
ThriftWriter& ThriftWriter::map(std::int8_t key, std::int8_t value, std::int32_t count) {
  return i8(key).i8(value).i32(count);
}
ThriftWriter& ThriftWriter::raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

std::string encode_ficha_atendimento_individual(const CdsFichaAtendimentoIndividual& ficha) {
  ThriftWriter w;
  // Header of the form: professional, occupation, unit, team.
  w.field(TT_STRUCT, 1)
      .text_field(1, ficha.cns_profissional)
      .text_field(2, ficha.cbo)
      .text_field(3, ficha.cnes)
      .text_field(4, ficha.ine)
      .i64_field(5, 1735732800000)
      .stop();
  w.field(TT_LIST, 2).list(TT_STRUCT, static_cast<std::int32_t>(ficha.atendimentos.size()));
  for (const auto& a : ficha.atendimentos) {
    if (a.cns) w.text_field(2, *a.cns);
    w.i64_field(3, a.data_nascimento_ms);
    w.i64_field(7, 2);
    w.field(TT_DOUBLE, 8).f64(a.peso);
    if (a.com_bloco_legado) {
      w.field(TT_STRUCT, 14);
      w.field(TT_LIST, 1).list(TT_STRING, static_cast<std::int32_t>(a.condicoes.size()));
      for (const auto& c : a.condicoes) w.string(c);
      if (a.outro_ciap_1) w.text_field(2, *a.outro_ciap_1);
      if (a.outro_ciap_2) w.text_field(3, *a.outro_ciap_2);
      w.stop();
    }
    if (a.cpf_como_inteiro) w.i64_field(30, *a.cpf_como_inteiro);
    else if (a.cpf) w.text_field(30, *a.cpf);
    if (a.com_problemas) {
      w.field(TT_LIST, 40).list(TT_STRUCT, static_cast<std::int32_t>(a.problemas.size()));
      for (const auto& p : a.problemas) {
        w.text_field(1, "prob-" + p.ciap);
        w.text_field(4, p.ciap);
        if (p.avaliado_como_inteiro) w.i32_field(9, p.avaliado ? 1 : 0);
        else w.bool_field(9, p.avaliado);
        w.stop();
      }
    }
    w.stop();
  }
  w.text_field(3, ficha.uuid);
  w.i32_field(4, ficha.tp_cds_origem);
  w.stop();
  return w.bytes();
}

std::string hex_text(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string cds_nested_structs(int levels) {
  ThriftWriter w;
  for (int i = 0; i < levels; ++i) w.field(TT_STRUCT, 1);
  for (int i = 0; i <= levels; ++i) w.stop();
  return w.bytes();
}

const std::vector<CdsEdgeCase>& cds_decoder_edge_cases() {
  static const std::vector<CdsEdgeCase> cases = [] {
    std::vector<CdsEdgeCase> v;
    const auto add = [&](std::string name, std::string payload, std::string refusal) {
      v.push_back({std::move(name), std::move(payload), std::move(refusal)});
    };
    const std::string valid = ThriftWriter().i32_field(1, 7).text_field(2, "abc").stop().bytes();

    add("single STOP byte", std::string(1, '\0'), "");
    add("one byte after the STOP", valid + std::string(1, '\0'), "dados após o final do payload");
    add("ends inside a field header", std::string("\x08\x00", 2), "payload truncado");
    add("ends inside an i32 value", std::string("\x08\x00\x01\x00\x00", 5), "payload truncado");
    add("ends before the STOP", ThriftWriter().i32_field(1, 7).bytes(), "payload truncado");
    add("string longer than the bytes left", ThriftWriter().field(TT_STRING, 1).i32(5).raw("ab").bytes(),
        "payload truncado");
    add("empty payload", "", "tamanho de payload inválido");
    {
      // Two strings of 1,000,000 and 999,985 bytes: 7 + 1,000,000 + 7 + 999,985 + 1 = 2,000,000.
      ThriftWriter w;
      w.text_field(1, std::string(1'000'000, 'a')).text_field(2, std::string(999'985, 'b')).stop();
      add("well-formed payload of exactly 2,000,000 bytes", w.bytes(), "");
      // One byte more, which would otherwise be refused as trailing data.
      add("payload of 2,000,001 bytes", w.bytes() + std::string(1, '\0'), "tamanho de payload inválido");
    }
    add("payload of 2,000,001 bytes refused before any byte is read", std::string(2'000'001, '\xFF'),
        "tamanho de payload inválido");
    add("list declaring 20,001 elements", ThriftWriter().field(TT_LIST, 1).list(TT_I32, 20'001).bytes(),
        "quantidade de itens inválida");
    add("list declaring a negative count", ThriftWriter().field(TT_LIST, 1).list(TT_I32, -1).bytes(),
        "quantidade de itens inválida");
    add("map declaring 20,001 pairs", ThriftWriter().field(TT_MAP, 1).map(TT_I32, TT_I32, 20'001).bytes(),
        "quantidade de itens inválida");
    {
      // 1 + 10,000 + 1 + 10,000 = 20,002 items.
      ThriftWriter w;
      w.field(TT_LIST, 1).list(TT_BYTE, 10'000).raw(std::string(10'000, '\x01'));
      w.field(TT_LIST, 2).list(TT_BYTE, 10'000).raw(std::string(10'000, '\x01')).stop();
      add("two lists of 10,000 elements", w.bytes(), "limite de itens excedido");
      // 1 + 9,998 + 1 = 20,000 with a first list of 10,000: exactly the budget.
      ThriftWriter ok;
      ok.field(TT_LIST, 1).list(TT_BYTE, 10'000).raw(std::string(10'000, '\x01'));
      ok.field(TT_LIST, 2).list(TT_BYTE, 9'998).raw(std::string(9'998, '\x01')).stop();
      add("two lists that fill the item budget exactly", ok.bytes(), "");
    }
    add("empty list of element type 0", ThriftWriter().field(TT_LIST, 1).list(0, 0).stop().bytes(), "");
    add("empty list of element type 16", ThriftWriter().field(TT_LIST, 1).list(16, 0).stop().bytes(), "");
    add("one-element list of type 16", ThriftWriter().field(TT_LIST, 1).list(16, 1).raw("\x01").stop().bytes(),
        "tipo Thrift não suportado");
    add("map of text to i32 with a repeated key",
        ThriftWriter().field(TT_MAP, 1).map(TT_STRING, TT_I32, 2).string("k").i32(1).string("k").i32(2).stop().bytes(),
        "");
    add("bool byte 2", ThriftWriter().field(TT_BOOL, 1).i8(2).stop().bytes(), "booleano inválido");
    add("string holding the byte 0xFF", ThriftWriter().text_field(1, "a\xFF" "b").stop().bytes(), "");
    add("string of 1,000,000 bytes", ThriftWriter().text_field(1, std::string(1'000'000, 'x')).stop().bytes(), "");
    add("string length 1,000,001",
        ThriftWriter().field(TT_STRING, 1).i32(1'000'001).raw(std::string(1'000'001, 'x')).stop().bytes(),
        "tamanho de campo inválido");
    add("string length -1", ThriftWriter().field(TT_STRING, 1).i32(-1).stop().bytes(), "tamanho de campo inválido");
    add("same field id twice", ThriftWriter().i32_field(1, 1).i32_field(1, 2).stop().bytes(), "field ID repetido");
    {
      // More fields than a struct scans one by one, the repeat coming last.
      ThriftWriter w;
      for (std::int16_t id = 1; id <= 40; ++id) w.i32_field(id, id);
      w.i32_field(17, 0).stop();
      add("repeated id in a struct of 40 fields", w.bytes(), "field ID repetido");
    }
    add("same field id in two structs",
        ThriftWriter().field(TT_STRUCT, 1).i32_field(1, 1).stop().field(TT_STRUCT, 2).i32_field(1, 1).stop().stop().bytes(),
        "");
    add("field id -1", ThriftWriter().i32_field(-1, 5).stop().bytes(), "");
    add("32 structs nested below the top", cds_nested_structs(32), "");
    add("33 structs nested below the top", cds_nested_structs(33), "limite de profundidade excedido");
    for (std::int8_t type : {std::int8_t{1}, std::int8_t{5}, std::int8_t{7}, std::int8_t{9}, std::int8_t{16},
                             std::int8_t{-1}}) {
      add("field of type " + std::to_string(type), ThriftWriter().field(type, 1).i32(0).stop().bytes(),
          "tipo Thrift não suportado");
    }
    {
      // Every wire type once, in one struct.
      ThriftWriter w;
      w.bool_field(1, true).field(TT_BYTE, 2).i8(-5).field(TT_DOUBLE, 3).f64(2.5).field(TT_I16, 4).i16(-300);
      w.i32_field(5, -70000).i64_field(6, -5000000000LL).text_field(7, "ação");
      w.field(TT_STRUCT, 8).i32_field(1, 1).stop();
      w.field(TT_SET, 9).list(TT_I32, 2).i32(3).i32(3);
      w.field(TT_LIST, 10).list(TT_STRING, 1).string("z");
      w.field(TT_MAP, 11).map(TT_I16, TT_BOOL, 1).i16(1).boolean(false).stop();
      add("every wire type", w.bytes(), "");
    }
    {
      CdsAtendimento a;
      a.cns = "700000000000002";
      a.cpf = "52998224725";
      a.condicoes = {"ABP004"};
      a.problemas = {{"A98", true, false}};
      CdsFichaAtendimentoIndividual f;
      f.atendimentos = {a};
      add("form of one attendance", encode_ficha_atendimento_individual(f), "");
    }
    return v;
  }();
  return cases;
}

}  // namespace quorvel::testing
