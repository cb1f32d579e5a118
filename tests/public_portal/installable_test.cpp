// The installable web-app pieces: manifest, head tags, banner and service worker.
#include "public_portal/installable.hpp"

#include <gtest/gtest.h>

#include "common/user_error.hpp"

namespace pp = quorvel::public_portal;
using Json = nlohmann::ordered_json;

namespace {

// These tests check the text generated for installing a portal page as an app: the manifest, the
// head tags, the install banner and the service worker. This function supplies valid manifest data
// with names that are too long on purpose, and each test changes only the field it is about. The
// expectations cover cutting, escaping and the rule that the start address lies within the scope.
pp::DadosManifesto dados() {
  pp::DadosManifesto d;
  d.nome = std::string(70, 'N');
  d.nome_curto = "Consulta PBF da Cidade";
  d.descricao = "Consulta pública";
  d.inicio = "/pbf/abc?x=1";
  d.escopo = "/pbf/?origem=app";
  d.identificador = "/pbf/abc";
  return d;
}

TEST(Instalavel, ManifestMembersAndLimits) {
  const Json m = pp::manifesto(dados());
  std::vector<std::string> membros;
  for (auto it = m.begin(); it != m.end(); ++it) membros.push_back(it.key());
  EXPECT_EQ(membros, (std::vector<std::string>{"id", "name", "short_name", "description", "lang", "dir", "start_url",
                                               "scope", "display", "orientation", "background_color", "theme_color",
                                               "categories", "icons"}));
  EXPECT_EQ(m["name"], std::string(60, 'N'));
  // Cut to 14 characters, even in the middle of a word.
  EXPECT_EQ(m["short_name"], "Consulta PBF d");
  // The scope keeps its query here, but the comparison with the start address must ignore it, as
  // "/pbf/abc" does not begin with "/pbf/?origem=app".
  EXPECT_EQ(m["scope"], "/pbf/?origem=app");
  EXPECT_EQ(m["theme_color"], "#174f41");
  EXPECT_EQ(m["background_color"], "#f2f4f0");
  EXPECT_EQ(m["categories"], Json::array({"health", "medical"}));
  EXPECT_EQ(m["icons"][2], (Json{{"src", "/assets/img/pwa/icon-maskable-512.png"}, {"sizes", "512x512"},
                                 {"type", "image/png"}, {"purpose", "maskable"}}));
  auto sem_curto = dados();
  sem_curto.nome_curto = "";
  sem_curto.nome = "Agenda de São José";
  // Without a short name the full one is cut instead. The limit counts characters, not bytes: "ã"
  // takes two bytes in UTF-8 but counts once. The trailing blank stays.
  EXPECT_EQ(pp::manifesto(sem_curto)["short_name"], "Agenda de São ");
  EXPECT_NE(pp::manifesto_json(sem_curto).find("\"name\":\"Agenda de São José\""), std::string::npos);
  auto fora = dados();
  // Outside "/pbf/", so the manifest must be refused.
  fora.inicio = "/agenda/abc";
  try {
    pp::manifesto(fora);
    ADD_FAILURE();
  } catch (const quorvel::common::InvalidValue& e) {
    EXPECT_STREQ(e.what(), "O endereço de partida precisa estar dentro do escopo do aplicativo.");
  }
  auto raiz = dados();
  // A scope of "/" contains every path on the site.
  raiz.escopo = "/";
  raiz.inicio = "/qualquer";
  EXPECT_NO_THROW(pp::manifesto(raiz));
}

TEST(Instalavel, HeadTagsEscapeAndCut) {
  const std::string sem_tema = pp::tags_do_head("/pbf/m.webmanifest", "A&B \"Saúde\" de Todos", "/pbf/sw.js", "/pbf/");
  EXPECT_EQ(sem_tema.find("<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"default\">"), 0u);
  EXPECT_EQ(sem_tema.find("theme-color"), std::string::npos);
  // The title is cut to 14 characters before it is escaped; the other way round the cut could
  // split an entity such as &quot;.
  EXPECT_NE(sem_tema.find("<meta name=\"apple-mobile-web-app-title\" content=\"A&amp;B &quot;Saúde&quot; de\">"),
            std::string::npos);
  EXPECT_NE(sem_tema.find("<meta name=\"pwa-service-worker\" content=\"/pbf/sw.js\" data-escopo=\"/pbf/\">"),
            std::string::npos);
  const std::string com_tema = pp::tags_do_head("/m", "T", "/sw.js", "/", pp::TEMA_QUORVEL);
  // Passing a theme adds the colour tag and changes the status bar style; without one neither
  // happens.
  EXPECT_EQ(com_tema.find("<meta name=\"theme-color\" content=\"#0e3b31\"><meta name=\"apple-mobile-web-app-status-bar-style\" "
                          "content=\"black-translucent\"><style>"),
            0u);
  EXPECT_EQ(com_tema.find('\n'), std::string::npos);
}

TEST(Instalavel, BannerEscapesTheNameAndWritesTheKeyAsJson) {
  const std::string b = pp::bloco_instalar("pbf:São José</script>", "Consulta <PBF>");
  EXPECT_NE(b.find("<h2 id=\"pwaPassosTitulo\">Instalar Consulta &lt;PBF&gt;</h2>"), std::string::npos);
  EXPECT_NE(b.find("var CHAVE=\"pbf:São José\\u003c/script>\""), std::string::npos);
  // No placeholder may survive in the finished block.
  EXPECT_EQ(b.find("__CHAVE__"), std::string::npos);
  EXPECT_NE(b.find("id=\"pwaInstalar\" role=\"region\" aria-label=\"Instalar como aplicativo\" hidden>"), std::string::npos);
  EXPECT_EQ(pp::link_do_rodape(),
            "<button type=\"button\" class=\"pwa-link\" data-pwa-abrir hidden>Instalar como aplicativo</button>");
  const std::string sw = pp::SERVICE_WORKER_JS;
  EXPECT_NE(sw.find("Sem conexão com a internet"), std::string::npos);
  EXPECT_EQ(sw.find("caches"), std::string::npos);  // nothing is stored on the device
}

}  // namespace
