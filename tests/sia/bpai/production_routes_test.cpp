// The regenerations of both production files count the rows they decode
// against the body budget of the form they came in, before decoding them,
// and what they build from the rows before building it.
#include "sia/bpai/production_routes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http_error.hpp"
#include "platform/body_memory.hpp"
#include "sia/bpai/payload.hpp"
#include "sia/raas/payload.hpp"
#include "sia/raas/routes.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/own_db.hpp"

namespace s = quorvel::sia;
namespace http = quorvel::http;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A streamed body already read, with `livre` bytes left in the budget.
class Orcamento : public http::BodySource, public http::BodyMemory {
public:
  explicit Orcamento(std::uint64_t livre) : livre_(livre) {}
  std::optional<std::string> next() override { return std::nullopt; }
  std::size_t memory_bytes() const override { return 0; }
  bool reserve_memory(std::uint64_t n) override {
    if (n > livre_) return false;
    livre_ -= n;
    reservado += n;
    return true;
  }
  std::uint64_t reservado = 0;

private:
  std::uint64_t livre_;
};

class SiaRegenerationBudget : public ::testing::Test {
protected:
  void SetUp() override {
    own_ = std::make_unique<quorvel::testing::OwnDatabase>("qsiaregenmem");
    own_->set_schema_version();
    raiz_ = fs::temp_directory_path() / ("sia-regen-mem-" + std::to_string(::getpid()));
    fs::remove_all(raiz_);
    catalogo_ = std::make_unique<quorvel::test::PublishedCatalogue>("_cidade", raiz_.string());
  }
  void TearDown() override {
    catalogo_.reset();
    fs::remove_all(raiz_);
    own_.reset();
  }
  std::unique_ptr<quorvel::testing::OwnDatabase> own_;
  fs::path raiz_;
  std::unique_ptr<quorvel::test::PublishedCatalogue> catalogo_;
};

// 1000 rows of one empty text take, once decoded, the list's 24-byte header
// (a block of 32), room for 1024 elements of 16 bytes (16384 bytes, a block
// of 16400) and per row a record header (32), one member of 48 bytes (a
// block of 64) and the text's own 32 bytes (a block of 48): 160432 bytes,
// and the stack the library destroys them through holds the 1000 rows (a
// block of 16016, more than the room of 512 the list outgrows): 176448.
// They are decoded from the form's own text (1000 rows of 9 characters, 999
// commas and the brackets: 10001); only a text with blanks around it is
// trimmed into a copy first, counted before it is made: a block of 10016
// for its 10001 characters. One byte less in the budget and the form is
// refused before its rows are decoded (nor the copy made); with room it goes
// on to the generator, which refuses rows without a procedure.
TEST_F(SiaRegenerationBudget, TheDecodedRowsMustFitTheBudgetLeft) {
  std::string rows = "[";
  for (int i = 0; i < 1000; ++i) rows += std::string(i ? "," : "") + "{\"pa\":\"\"}";
  rows += "]";
  ASSERT_EQ(rows.size(), 10001u);
  constexpr std::uint64_t decodificadas = 32 + 16400 + 1000 * (32 + 64 + 48) + 16016;
  using Runner = std::function<http::Response(const Json&, const s::Formulario&)>;
  const struct {
    const char* nome;
    Runner run;
  } runners[] = {
      {"BPA-I", [](const Json& form, const s::Formulario& f) { return s::_run_bpai_rows_regeneration("_cidade", form, Json::object(), &f); }},
      {"RAAS", [](const Json& form, const s::Formulario& f) { return s::raas::_run_raas_rows_regeneration("_cidade", form, Json::object(), &f); }},
  };
  const struct {
    const char* nome;
    std::string texto;
    std::uint64_t contado;
  } textos[] = {{"as sent", rows, decodificadas}, {"blanks around it", " \n" + rows + "\t ", decodificadas + 10016}};
  for (const auto& r : runners) {
    for (const auto& t : textos) {
      const Json form = {{"ano", "2024"}, {"mes", "1"}, {"rows_json", t.texto}};
      for (const std::uint64_t livre : {t.contado - 1, t.contado}) {
        auto orcamento = std::make_shared<Orcamento>(livre);
        s::Formulario f;
        f.campos = form;
        f.fonte = orcamento;
        const http::Response a = r.run(form, f);
        const Json body = Json::parse(a.body);
        if (livre < t.contado) {
          EXPECT_EQ(a.status, 503) << r.nome << ", " << t.nome;
          EXPECT_EQ(body["message"], "Servidor ocupado. Tente novamente em instantes.") << r.nome << ", " << t.nome;
          EXPECT_EQ(orcamento->reservado, t.contado - decodificadas) << r.nome << ", " << t.nome << ": the rows not counted";
        } else {
          EXPECT_EQ(a.status, 422) << r.nome << ", " << t.nome << a.body;
          EXPECT_EQ(body["message"], "SIGTAP vazio na linha 1. Informe o procedimento antes de regenerar.")
              << r.nome << ", " << t.nome;
          EXPECT_EQ(orcamento->reservado, t.contado) << r.nome << ", " << t.nome;
        }
      }
    }
    // A form the server read whole has no budget here to count against.
    const http::Response inteiro = r.run({{"ano", "2024"}, {"mes", "1"}, {"rows_json", rows}}, s::Formulario{});
    EXPECT_EQ(inteiro.status, 422) << r.nome;
  }
}

// Sound rows: what a regeneration builds from them (records, file text, its
// Base64, the rows sent back, the answer's text) is counted in the request's
// account before it is built, at three times the rows' own memory. 1000
// BPA-I rows of one 10-digit procedure take the list's header (32), room for
// 1024 elements (a block of 16400) and per row a record header (32), one
// member (a block of 64) and the text's 32 bytes (a block of 48): 160432
// bytes, so 481296 are counted. RAAS rows name the procedure under a key of
// 19 characters (a block of 32 more per row): 192432 bytes, 577296 counted.
// One byte less in the whole budget: the batch is too large (413); the room
// held by another request: 503; nothing counted either way.
TEST_F(SiaRegenerationBudget, TheRegenerationsWorkIsCountedBeforeItIsBuilt) {
  const auto linhas = [](const char* chave) {
    Json rows = Json::array();
    for (int i = 0; i < 1000; ++i) rows.push_back({{chave, "0301010072"}});
    return rows;
  };
  using Builder = std::function<void(const Json&)>;
  const struct {
    const char* nome;
    Json rows;
    std::uint64_t trabalho;
    Builder build;
  } builders[] = {
      {"BPA-I", linhas("pa"), 481296u, [](const Json& rows) { s::gerar_bpa_from_rows("_cidade", 2024, 1, rows); }},
      {"RAAS", linhas("procedimento_codigo"), 577296u,
       [](const Json& rows) { s::raas::gerar_raas_from_rows("_cidade", 2024, 1, rows, {}, "", "", Json()); }},
  };
  for (const auto& b : builders) {
    struct Caso {
      std::uint64_t orcamento, ocupado;
      int status;  // 0: counted, the build goes on
    };
    for (const Caso& c : {Caso{b.trabalho - 1, 0, 413}, Caso{b.trabalho, 1, 503}, Caso{b.trabalho, 0, 0}}) {
      std::atomic<std::uint64_t> em_uso{c.ocupado};
      http::RequestMemory conta(em_uso, c.orcamento);
      int status = 0;
      std::string texto;
      try {
        b.build(b.rows);
      } catch (const quorvel::common::HttpError& e) {
        if (e.status() == 413 || e.status() == 503) {
          status = e.status();
          texto = e.what();
        }
      } catch (const std::exception&) {
        // Past the count: the client's settings or catalogue decide the rest.
      }
      EXPECT_EQ(status, c.status) << b.nome << " " << c.orcamento;
      if (c.status == 413) {
        EXPECT_EQ(texto, "Lote grande demais para regenerar de uma vez; envie menos linhas por vez.") << b.nome;
      }
      if (c.status == 503) {
        EXPECT_EQ(texto, "Servidor ocupado. Tente novamente em instantes.") << b.nome;
      }
      EXPECT_EQ(conta.counted(), c.status ? 0u : b.trabalho) << b.nome;
      EXPECT_EQ(em_uso.load(), c.ocupado + conta.counted()) << b.nome;
    }
  }
}

}  // namespace
