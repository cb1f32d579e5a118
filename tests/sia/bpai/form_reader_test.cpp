// The production dispatchers' form reader over a body that arrives in pieces:
// the file goes to a temporary file and is cut off at the catalogue's bound
// as it arrives; text kept in memory is counted against the server's budget.
#include "sia/bpai/form_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/http_error.hpp"
#include "platform/body_memory.hpp"
#include "sia/catalogue/routes.hpp"

namespace s = quorvel::sia;
namespace http = quorvel::http;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

const s::LimitesFormulario& limites() {
  static const s::LimitesFormulario l{"regenerate_bpa_rows", 1000, "corpo grande", "lote grande", "lote ampliado"};
  return l;
}

// A body sent as `prefixo`, `pedacos` pieces of 1 MiB of `enchimento` and
// `sufixo`, with a body-memory budget of `orcamento` bytes beyond the
// 4 MiB the server counted when the request came in.
class Fonte : public http::BodySource, public http::BodyMemory {
public:
  Fonte(std::string prefixo, std::size_t pedacos, char enchimento, std::string sufixo, std::uint64_t orcamento)
      : prefixo_(std::move(prefixo)), sufixo_(std::move(sufixo)), pedacos_(pedacos), enchimento_(enchimento),
        orcamento_(orcamento) {}
  // `lidos` counts the pieces handed out.
  std::optional<std::string> next() override {
    const std::size_t i = lidos;
    if (i > pedacos_ + 1) return std::nullopt;
    ++lidos;
    if (i == 0) return prefixo_;
    if (i <= pedacos_) return std::string(MiB, enchimento_);
    return sufixo_;
  }
  std::size_t memory_bytes() const override { return 4 * MiB; }
  bool reserve_memory(std::uint64_t n) override {
    if (reservado + n > orcamento_) return false;
    reservado += n;
    return true;
  }
  std::size_t total_de_pecas() const { return pedacos_ + 2; }
  std::size_t lidos = 0;
  std::uint64_t reservado = 0;

private:
  std::string prefixo_, sufixo_;
  std::size_t pedacos_;
  char enchimento_;
  std::uint64_t orcamento_;
};

std::string campo(const std::string& nome, const std::string& valor) {
  return "--XYZ\r\nContent-Disposition: form-data; name=\"" + nome + "\"\r\n\r\n" + valor + "\r\n";
}

std::string inicio_do_arquivo() {
  return "--XYZ\r\nContent-Disposition: form-data; name=\"arquivo\"; filename=\"BDSIA202401a.exe\"\r\n\r\nMZ";
}

struct Leitura {
  std::optional<s::Formulario> form;
  int status = 0;
  std::string detalhe;
};

Leitura ler(const std::shared_ptr<Fonte>& fonte, const std::string& tipo = "multipart/form-data; boundary=XYZ") {
  http::Request req;
  req.method = "POST";
  req.headers.add_unchecked("content-type", tipo);
  req.body_source = fonte;
  Leitura l;
  try {
    l.form.emplace(s::ler_formulario_sia(req, limites()));
  } catch (const quorvel::common::HttpError& e) {
    l.status = e.status();
    l.detalhe = e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump();
  }
  return l;
}

}  // namespace

// A file is bounded by the catalogue's 40 MiB wherever the action stands,
// refused at the piece that passes the bound (the rest is never read), and
// none of its bytes is counted as memory: they are in a temporary file.
TEST(SiaFormReader, AFileGoesToATemporaryFileAndStopsAtTheCatalogueBound) {
  struct Caso {
    const char* nome;
    std::string prefixo;
    std::size_t mib;
    std::string sufixo;
  };
  const std::string antes = campo("action", "upload_catalogo_sia") + inicio_do_arquivo();
  const std::string depois = "\r\n" + campo("action", "upload_catalogo_sia") + "--XYZ--\r\n";
  for (const Caso& c : {Caso{"action first, 64 MiB", antes, 64, "\r\n--XYZ--\r\n"},
                        Caso{"action after the file, 64 MiB", inicio_do_arquivo(), 64, depois},
                        Caso{"three bytes over", antes, 40, "x\r\n--XYZ--\r\n"}}) {
    auto fonte = std::make_shared<Fonte>(c.prefixo, c.mib, 'M', c.sufixo, UINT64_MAX);
    const Leitura l = ler(fonte);
    EXPECT_EQ(l.status, 413) << c.nome;
    EXPECT_EQ(l.detalhe, "O pacote do catalogo do SIA excede o limite de 40 MiB.") << c.nome;
    // "MZ" and 40 pieces are 2 bytes over, but the reader holds the last few
    // bytes of a piece back until it knows they are no delimiter: the piece
    // after them passes the bound at the latest.
    EXPECT_LE(fonte->lidos, 42u) << c.nome;
    EXPECT_EQ(fonte->reservado, 0u) << c.nome;
  }

  // Exactly 40 MiB: "MZ", 40 pieces of 1 MiB but the last two bytes.
  auto fonte = std::make_shared<Fonte>(antes, 39, 'M', std::string(MiB - 2, 'Z') + "\r\n--XYZ--\r\n", 0);
  Leitura l = ler(fonte);
  ASSERT_TRUE(l.form) << l.detalhe;
  EXPECT_EQ(fonte->lidos, fonte->total_de_pecas());
  EXPECT_EQ(fonte->reservado, 0u);
  ASSERT_TRUE(l.form->arquivo);
  const s::ArquivoEnviado& arquivo = *l.form->arquivo;
  EXPECT_TRUE(arquivo.em_arquivo());
  EXPECT_EQ(arquivo.tamanho(), 40 * MiB);
  EXPECT_EQ(arquivo.parte().name, "arquivo");
  EXPECT_EQ(arquivo.parte().filename, "BDSIA202401a.exe");
  EXPECT_TRUE(arquivo.parte().data.empty());
  const s::FontePacote conteudo = arquivo.conteudo();
  EXPECT_EQ(conteudo.tamanho(), 40 * MiB);
  char pontas[4];
  ASSERT_EQ(conteudo.ler(0, pontas, 3), 3u);
  EXPECT_EQ(std::string(pontas, 3), "MZM");
  ASSERT_EQ(conteudo.ler(40 * MiB - 2, pontas, 4), 2u);
  EXPECT_EQ(std::string(pontas, 2), "ZZ");
  EXPECT_EQ(l.form->campos["action"], "upload_catalogo_sia");
}

// Text stays in memory: it is counted in the request's account (where the
// server counted the 4 MiB of the body's pieces) as its room grows, before
// it grows, and a form the budget has no room for is refused while it
// arrives. The rows come in pieces of 1 MiB, of which the reader keeps back
// the six bytes that may start "\r\n--XYZ": their room grows to 1 MiB - 6,
// 2 MiB - 6, 4 MiB - 12, 8 MiB - 24 and 16 MiB - 48 characters (the last two
// at the fourth and the eighth piece), heap blocks of 4 MiB, 8 MiB and
// 16 MiB - 32 bytes; the action's 19 characters take a block of 48.
TEST(SiaFormReader, TextInMemoryIsCountedAsItsRoomGrows) {
  const std::string prefixo = campo("action", "regenerate_bpa_rows") +
                              "--XYZ\r\nContent-Disposition: form-data; name=\"rows_json\"\r\n\r\n";
  {
    std::atomic<std::uint64_t> em_uso{4 * MiB};
    http::RequestMemory conta(em_uso, 1u << 30, 4 * MiB);
    auto fonte = std::make_shared<Fonte>(prefixo, 10, ' ', "[]\r\n--XYZ--\r\n", UINT64_MAX);
    const Leitura l = ler(fonte);
    ASSERT_TRUE(l.form) << l.detalhe;
    EXPECT_EQ(l.form->campos["rows_json"].get<std::string>().size(), 10 * MiB + 2);
    // The 10 MiB of rows in the 16 MiB their room grew to, not in what came
    // in; and the record made of the two fields: its two members (a block of
    // 112 bytes) and the two values moved in (48 each).
    EXPECT_EQ(conta.counted(), 16 * MiB - 32 + 48 + 112 + 2 * 48);
    EXPECT_EQ(fonte->reservado, 0u) << "nothing counted twice through the body's source";
  }
  {
    // Other requests hold all but 20 MiB: the 10 MiB of rows would fit, but
    // at the eighth piece their room would take 16 MiB while the 8 MiB block
    // is still there (25 MiB with the piece kept back): refused then, the
    // block never taken, the rest of the body never read.
    std::atomic<std::uint64_t> em_uso{(1u << 30) - 20 * MiB};
    http::RequestMemory conta(em_uso, 1u << 30, 4 * MiB);
    auto fonte = std::make_shared<Fonte>(prefixo, 10, ' ', "[]\r\n--XYZ--\r\n", UINT64_MAX);
    const Leitura l = ler(fonte);
    EXPECT_EQ(l.status, 503);
    EXPECT_EQ(l.detalhe, "Servidor ocupado. Tente novamente em instantes.");
    EXPECT_EQ(fonte->lidos, 9u) << "refused at the piece whose growth has no room";
    // The action's block, the kept-back piece's room (1 MiB + 6 characters, a
    // block of 1 MiB + 16) and the rows' 8 MiB block.
    EXPECT_EQ(conta.counted(), 48 + MiB + 16 + 8 * MiB);
  }
}

// Text parts are read in the charset the request's Content-Type names (UTF-8
// when it names none); bytes that do not decode in it, or in a charset no one
// knows, are read as Latin-1. What grows on the way to UTF-8 is counted.
TEST(SiaFormReader, TextPartsAreDecodedInTheRequestsCharset) {
  struct Caso {
    const char* nome;
    std::string tipo;
    std::string bytes;
    std::string texto;
  };
  const std::string base = "multipart/form-data; boundary=XYZ";
  const Caso casos[] = {
      {"no charset, UTF-8", base, "Jos\xC3\xA9", "Jos\xC3\xA9"},
      {"no charset, bytes that are not UTF-8", base, "Jos\xE9", "Jos\xC3\xA9"},
      {"ISO-8859-1", base + "; charset=ISO-8859-1", "S\xE3o Jos\xE9", "S\xC3\xA3o Jos\xC3\xA9"},
      {"quoted, the parameter name in capitals", base + "; Charset=\"iso-8859-1\"", "\xE9", "\xC3\xA9"},
      {"windows-1252: the euro sign, not a control character", base + "; charset=windows-1252", "\x80",
       "\xE2\x82\xAC"},
      {"UTF-8 named", base + ";charset=utf-8", "\xC3\xA9", "\xC3\xA9"},
      {"a charset no one knows", base + "; charset=nada-disso", "\xE9", "\xC3\xA9"},
      {"Shift_JIS cut short", base + "; charset=Shift_JIS", "a\x81", "a\xC2\x81"},
  };
  for (const Caso& c : casos) {
    auto fonte = std::make_shared<Fonte>(campo("action", "save_config") + campo("nome", c.bytes), 0, ' ',
                                         "--XYZ--\r\n", UINT64_MAX);
    const Leitura l = ler(fonte, c.tipo);
    ASSERT_TRUE(l.form) << c.nome << ": " << l.detalhe;
    EXPECT_EQ(l.form->campos["nome"], c.texto) << c.nome;
    EXPECT_EQ(l.form->campos["action"], "save_config") << c.nome;
    EXPECT_EQ(fonte->reservado, c.texto.size() - c.bytes.size()) << c.nome;
  }
}

// An ordinary form: its fields bounded as the text parts are, refused before
// any is built, and what is built counted in the request's account.
TEST(SiaFormReader, OrdinaryFormsAreBoundedAndCountedAsTheyAreRead) {
  const auto ler_corpo = [](std::string corpo) {
    http::Request req;
    req.method = "POST";
    req.headers.add_unchecked("content-type", "application/x-www-form-urlencoded");
    req.body = std::move(corpo);
    Leitura l;
    try {
      l.form.emplace(s::ler_formulario_sia(req, limites()));
    } catch (const quorvel::common::HttpError& e) {
      l.status = e.status();
      l.detalhe = e.detail().get<std::string>();
    }
    return l;
  };
  std::string mil = "action=get_config";
  for (int i = 1; i < 1000; ++i) mil += "&a";
  {
    std::atomic<std::uint64_t> em_uso{0};
    http::RequestMemory conta(em_uso, 1u << 30);
    const Leitura l = ler_corpo(mil + "&a");
    EXPECT_EQ(l.status, 400);
    EXPECT_EQ(l.detalhe, "Too many fields. Maximum number of fields is 1000.");
    EXPECT_EQ(conta.counted(), 0u);
    // A repeated name gives the list of its values in order.
    const Leitura dentro = ler_corpo(mil);
    ASSERT_TRUE(dentro.form) << dentro.detalhe;
    EXPECT_EQ(dentro.form->campos["action"], "get_config");
    EXPECT_EQ(dentro.form->campos["a"].size(), 999u);
    EXPECT_GT(conta.counted(), 0u);
  }
  {
    const Leitura l = ler_corpo("a=1&b=2&a=3&c=%C3%A9");
    ASSERT_TRUE(l.form) << l.detalhe;
    EXPECT_EQ(l.form->campos.dump(), R"({"a":["1","3"],"b":"2","c":"é"})");
  }
  {
    // Four pairs are a block of 272 bytes (256 and the allocator's header);
    // other requests hold all but 100 bytes of the budget.
    std::atomic<std::uint64_t> em_uso{(1u << 20) - 100};
    http::RequestMemory conta(em_uso, 1u << 20);
    const Leitura l = ler_corpo("a=1&b=2&a=3&c=4");
    EXPECT_EQ(l.status, 503);
    EXPECT_EQ(l.detalhe, "Servidor ocupado. Tente novamente em instantes.");
    EXPECT_EQ(conta.counted(), 0u);
  }
}
