// The BPA-I dispatcher mounted on the web application: session, token, base
// and page checks, the entity settings and the SIA catalogue actions.
#include "sia/bpai/routes.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "common/user_error.hpp"
#include "platform/body_memory.hpp"
#include "platform/session_cookie.hpp"
#include "sia/bpai/cid10.hpp"
#include "sia/bpai/schema.hpp"
#include "sia/bpai/pec_search.hpp"
#include "sia/bpai/search.hpp"
#include "sia/catalogue/routes.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "support/client_tables.hpp"
#include "support/pec_fixture.hpp"
#include "support/pec_schema.hpp"
#include "support/served_app.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/bpai_dispatcher.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

// Walks the checks in the order a request meets them: session, form token, action name, then the
// user's right to the page and to the client's base.
TEST_F(BpaiDispatcher, SessionTokenAndPageComeFirst) {
  WebClient anon(app_);
  // The body does not match its declared boundary, so a 401 rather than a form error shows that
  // the session is looked at before the body is read.
  EXPECT_EQ(anon.send("POST", "/painel/bpai/save_config", {{"content-type", "multipart/form-data; boundary=XYZ"}},
                      "not a form").status,
            401);
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(post(admin, "", {{"action", "get_config"}}).status, 403);
  // Action names are matched with their case: get_config is an action and GET_CONFIG is not. A
  // request that names no action gets the same 400.
  const Answer invalida = post(admin, token, {{"action", "GET_CONFIG"}});
  EXPECT_EQ(invalida.status, 400);
  EXPECT_EQ(invalida.json_body()["message"], "Ação inválida.");
  EXPECT_EQ(post(admin, token, {}).status, 400);
  // The user without the BPA-I page is refused before any action.
  WebClient usuario(app_);
  const std::string t2 = sign_in(usuario, "usuario", "usuario1", "cidadea");
  EXPECT_EQ(post(usuario, t2, {{"action", "get_config"}}).status, 403);
  // Another client's base is refused for a user of one client.
  EXPECT_EQ(post(usuario, t2, {{"action", "get_config"}, {"cliente", "cidadeb"}}).status, 403);
}

// An ordinary form is built only once the page's right and the form's token
// are checked; its fields are bounded before any is built.
TEST_F(BpaiDispatcher, OrdinaryFormsAreCheckedBeforeTheyAreBuilt) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  WebClient usuario(app_);
  const std::string t2 = sign_in(usuario, "usuario", "usuario1", "cidadea");
  // A thousand extra fields on top of at least one real field go past the reader's bound of 1000.
  // The first three cases have them too and still answer 403, so the token and page checks run
  // before the fields are counted.
  std::string muitos;
  for (int i = 0; i < 1000; ++i) muitos += "&a";
  struct Caso {
    const char* nome;
    WebClient* cliente;
    std::string corpo;
    std::string cabecalho_token;
    int status;
    std::string detalhe;  // "" when built and answered by the action
    std::uint64_t contado = 0;  // what a refused request counted
  };
  // The token (64 characters) is the one text read before the form is built:
  // a block of 80 bytes (its 65 and the allocator's header, in 16-byte steps).
  ASSERT_EQ(token.size(), 64u);
  // The user's request has its session's token in the body and yet counts nothing, against 80
  // bytes for the administrator's: the page's right is refused before the token's text is read.
  // The last two cases show that the token is accepted from the body or from the header.
  const std::vector<Caso> casos = {
      {"no token", &admin, "action=get_config" + muitos, "", 403, "Sessão inválida. Atualize a página e tente novamente."},
      {"a wrong token", &admin, "action=get_config&csrf_token=x" + muitos, "", 403,
       "Sessão inválida. Atualize a página e tente novamente."},
      {"no page right", &usuario, "action=get_config&csrf_token=" + t2 + muitos, "", 403,
       "Usuário sem permissão para esta página."},
      {"past the field bound", &admin, "action=get_config&csrf_token=" + token + muitos, "", 400,
       "Too many fields. Maximum number of fields is 1000.", 80},
      {"token in the body", &admin, "action=get_config&cliente=cidadea&csrf_token=" + token, "", 200, ""},
      {"token in the header", &admin, "action=get_config&cliente=cidadea", token, 200, ""},
  };
  for (const Caso& c : casos) {
    std::vector<std::pair<std::string, std::string>> cabecalhos = {
        {"content-type", "application/x-www-form-urlencoded"}};
    if (!c.cabecalho_token.empty()) cabecalhos.emplace_back("x-csrf-token", c.cabecalho_token);
    // A fresh account for each case, so counts do not add up from one to the next. conta is not
    // passed to send: the request finds it by itself, so it must be alive during the call. It also
    // refers to em_uso, which has to be declared first. The budget of 1 GiB is far above what
    // these forms take, so memory is not what refuses them.
    std::atomic<std::uint64_t> em_uso{0};
    http::RequestMemory conta(em_uso, 1u << 30);
    const Answer a = c.cliente->send("POST", "/painel/bpai/save_config", cabecalhos, c.corpo);
    EXPECT_EQ(a.status, c.status) << c.nome << ": " << a.body;
    // An empty detail marks the cases whose form is built and answered by the action; those must
    // have counted something, while a refused one must match its figure exactly.
    if (!c.detalhe.empty()) {
      EXPECT_EQ(a.json_body()["detail"], c.detalhe) << c.nome;
      EXPECT_EQ(conta.counted(), c.contado) << c.nome << ": nothing of the form is built";
    } else {
      EXPECT_EQ(a.json_body()["configured"], false) << c.nome;
      EXPECT_GT(conta.counted(), 0u) << c.nome;
    }
  }
}

// Both production dispatchers read their bodies through the SIA form reader.
// The page's right depends on the session alone, so a body of any kind with
// a part past the reader's 1 MiB gets the same refusal from a user without
// it; only a user with it meets the reader's bound. An anonymous caller is
// refused on the request's head. Sent through the real server, which hands
// a multipart body over as it arrives.
TEST_F(BpaiDispatcher, ThePageRightComesBeforeTheBodyOfAnyKind) {
  // A real server is used because a form handed over in one piece would not show when the body is
  // read in relation to the checks.
  ServedApp served(app_);
  WebClient anonimo(app_), admin(app_), usuario(app_);
  admin.csrf = as_admin(admin);
  usuario.csrf = sign_in(usuario, "usuario", "usuario1", "cidadea");
  ASSERT_FALSE(usuario.csrf.empty());
  // 1048577 is 1024 * 1024 + 1, one byte past the largest part the reader takes.
  const std::vector<std::pair<std::string, std::string>> campos = {
      {"action", "get_config"}, {"cliente", "cidadea"}, {"nome", std::string(1048577, 'x')}};
  // The answers are compared as whole texts, so a change in wording, accents or spacing in one of
  // them shows up here.
  const std::string sem_sessao = R"({"status":false,"message":"Sessao nao autenticada."})";
  const std::string sem_direito = R"({"detail":"Usuário sem permissão para esta página."})";
  const std::string parte_grande = R"({"detail":"Part exceeded maximum size of 1024KB."})";
  struct Caso {
    const char* quem;
    const WebClient* cliente;
    BodyKind tipo;
    int status;
    // A reference, not a copy: the cases point at the three texts declared above, which outlive
    // them. A literal given here would leave the reference dangling once the push_back is over.
    const std::string& resposta;
  };
  std::vector<Caso> casos;
  // Three kinds of body by two refused callers, and one case for the administrator, make seven;
  // run against both routes, that is fourteen requests.
  for (BodyKind tipo : {BodyKind::json, BodyKind::form, BodyKind::multipart}) {
    casos.push_back({"anonymous", &anonimo, tipo, 401, sem_sessao});
    casos.push_back({"without the page's right", &usuario, tipo, 403, sem_direito});
  }
  casos.push_back({"with the page's right", &admin, BodyKind::multipart, 400, parte_grande});
  for (const char* rota : {"/painel/bpai/save_config", "/gerar-raas"}) {
    for (const Caso& c : casos) {
      const LoopbackReply r = served.post(rota, body_of(c.tipo, campos), c.cliente);
      EXPECT_EQ(r.status, c.status) << rota << ", " << body_kind_name(c.tipo) << ", " << c.quem;
      EXPECT_EQ(answer_text(r), c.resposta) << rota << ", " << body_kind_name(c.tipo) << ", " << c.quem;
    }
  }
}

// Follows the settings of one client from nothing stored, through refused forms, to a first save
// and a second save over it.
TEST_F(BpaiDispatcher, SettingsSaveNormalisesChecksAndUpserts) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  // Blanks around the action's name are trimmed, although its case is not folded.
  Answer a = post(admin, token, {{"action", " load_config "}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.json_body()["configured"], false);
  // With no row stored the answer still has the whole set of keys, with M and TALVANE as defaults,
  // so the page can fill its form from it.
  EXPECT_EQ(a.json_body()["config"].dump(),
            R"({"nome_orgao_origem":"","sigla_orgao_origem":"","cgccpf":"","nome_orgao_destino":"",)"
            R"("indicador_destino":"M","versao_sistema":"TALVANE","selvan_api_url":"","active":false})");

  struct Caso {
    std::vector<std::pair<std::string, std::string>> campos;
    std::string mensagem;
  };
  // The first case has two faults, a missing acronym and a document of five digits; the answer
  // names the missing field, so that check comes first. In the second, 529.982.247-2 has ten
  // digits once its separators are gone, neither 11 nor 14.
  const std::vector<Caso> recusas = {
      {{{"sigla_orgao_origem", ""}, {"cgccpf", "12345"}}, "Preencha os dados obrigatorios da entidade."},
      {{{"cgccpf", "529.982.247-2"}}, "CNPJ/CPF responsavel deve ter 11 ou 14 digitos."},
      {{{"indicador_destino", "x"}}, "Indicador de destino invalido. Use M ou E."},
  };
  // Most of these values are stored in another form: blanks are trimmed, sms becomes SMS, the
  // document keeps its 14 digits, estadual becomes E and the address loses its trailing slashes.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"action", "save_config"},          {"nome_orgao_origem", " Secretaria Municipal "},
      {"sigla_orgao_origem", "sms"},      {"cgccpf", "12.345.678/0001-95"},
      {"nome_orgao_destino", "SES"},      {"indicador_destino", "estadual"},
      {"selvan_api_url", "http://x//"},   {"active", "on"}};
  for (const auto& c : recusas) {
    // Each refused form is the sound one with some values replaced, so only the named fault can be
    // the reason. A key that base does not have would change nothing here, so a new case must use
    // one of its keys.
    auto campos = base;
    for (const auto& [k, v] : c.campos) {
      for (auto& [bk, bv] : campos) {
        if (bk == k) bv = v;
      }
    }
    const Answer r = post(admin, token, campos);
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.json_body()["message"], c.mensagem);
  }
  // None of the refused forms may leave a row behind, not even with the fields that were sound.
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.bpa_entidade_config_cidadea").has_value());

  // This first save works on an empty table; the one after it meets the row stored here.
  a = post(admin, token, base);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["message"], "Configuracao BPA salva com sucesso.");
  EXPECT_EQ(a.json_body()["config"].dump(),
            R"({"nome_orgao_origem":"Secretaria Municipal","sigla_orgao_origem":"SMS","cgccpf":"12345678000195",)"
            R"("nome_orgao_destino":"SES","indicador_destino":"E","versao_sistema":"TALVANE",)"
            R"("selvan_api_url":"http://x","active":false})");
  auto campos = base;
  campos.emplace_back("versao_sistema", " ");
  // Index 5 counts from 0 over the pairs of base and must follow if their order changes; the
  // version added above goes to the end and does not move it.
  campos[5].second = " ";  // indicator of blanks only
  a = post(admin, token, campos);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["config"]["indicador_destino"], "M");
  EXPECT_EQ(a.json_body()["config"]["versao_sistema"], "TALVANE") << "an empty stored version loads as the default";
  // Two saves and still one row: the second one replaced the first. The blank version is stored as
  // empty text, and TALVANE is put in only when the settings are loaded.
  EXPECT_EQ(db::fetch_one("SELECT count(*) AS n, max(versao_sistema) AS v FROM public.bpa_entidade_config_cidadea")->dump(),
            R"({"n":1,"v":""})");
}

// Goes through the limits of a multipart form from the outside in: files by action, the size of
// one part, the boundary, the declared length of the whole, and the package's own limit.
TEST_F(BpaiDispatcher, FormIsBoundedByPartAndAction) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  // The boundary is fixed to XYZ, which the hand-written parts below use as well; the helper's
  // bodies must be closed with the same one.
  const auto enviar = [&](const std::string& corpo, std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("content-type", "multipart/form-data; boundary=XYZ");
    return admin.send("POST", "/painel/bpai/save_config", extra, corpo);
  };
  const std::string campos = multipart({{"csrf_token", token}, {"cliente", "cidadea"}, {"action", "get_config"}});
  const std::string arquivo = "--XYZ\r\nContent-Disposition: form-data; name=\"arquivo\"; filename=\"a.exe\"\r\n\r\nMZ\r\n";
  // The closing line --XYZ-- with its CRLF is 9 characters. Cutting it off reopens the form, so
  // the file part can be added before the form is closed again.
  Answer a = enviar(campos.substr(0, campos.size() - 9) + arquivo + "--XYZ--\r\n");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json_body()["detail"], "Envio de arquivo permitido somente no catalogo do SIA.");
  a = enviar(multipart({{"csrf_token", token}, {"action", "get_config"}, {"nome", std::string(1048577, 'x')}}));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json_body()["detail"], "Part exceeded maximum size of 1024KB.");
  // The body is sound and only the header lacks its boundary, so the refusal comes from the header
  // alone.
  a = admin.send("POST", "/painel/bpai/save_config", {{"content-type", "multipart/form-data"}}, campos);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json_body()["detail"], "Missing boundary in multipart.");
  // 68157441 is 65 * 1024 * 1024 + 1. The body itself is small, so the declared length is enough
  // to refuse the request.
  a = enviar(campos, {{"content-length", "68157441"}});
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.json_body()["detail"], "O formulario BPA-I excede 65 MiB. O lote permite ate 64 MiB; divida a remessa.");
  // A package sent with its upload action reaches the catalogue.
  const std::string upload = multipart({{"csrf_token", token}, {"cliente", "cidadea"}, {"action", "upload_catalogo_sia"}});
  // The same two-byte file that was refused with get_config gets past the form reader here. The
  // 422 is now the catalogue's, and it must not be the answer for a form without a file, which
  // would mean the part was lost on the way.
  a = enviar(upload.substr(0, upload.size() - 9) + arquivo + "--XYZ--\r\n");
  EXPECT_EQ(a.status, 422) << a.body;
  EXPECT_NE(a.json_body()["message"], "Selecione o pacote BDSIA (.exe) completo para enviar.");
  // The package is bounded by the catalogue's 40 MiB as it arrives, not by
  // the whole form; a sound one is published.
  const std::string cabeca = upload.substr(0, upload.size() - 9) +
                             "--XYZ\r\nContent-Disposition: form-data; name=\"arquivo\"; filename=\"BDSIA202401a.exe\"\r\n\r\n";
  // One byte over the catalogue's limit and still below the 65 MiB of the whole form, so the 413
  // can only be the package's own.
  a = enviar(cabeca + std::string(sia::SIA_CATALOGO_UPLOAD_MAX_BYTES + 1, 'M') + "\r\n--XYZ--\r\n");
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.json_body()["detail"], "O pacote do catalogo do SIA excede o limite de 40 MiB.");
  // This package goes through the same form as the oversized one, which shows that the refusals
  // above came from size and content and not from the way the part is written.
  a = enviar(cabeca + quorvel::test::make_bdsia_package({"202401"}) + "\r\n--XYZ--\r\n");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["message"], "Catalogo do SIA atualizado, de 202401.");
}

// The two status actions must give the same body byte for byte, as both names lead to one
// catalogue.
TEST_F(BpaiDispatcher, CatalogueActionsUseTheBpaiInstrument) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  const Answer sia = post(admin, token, {{"action", "catalogo_sia_status"}});
  const Answer raas = post(admin, token, {{"action", "catalogo_raas_status"}});
  ASSERT_EQ(sia.status, 200) << sia.body;
  EXPECT_EQ(sia.json_body()["message"], "Catalogo do SIA.");
  EXPECT_EQ(sia.body, raas.body);
  // The upload action without a file part is told to select the package; the test of the form's
  // bounds relies on this text being different from the answer to a bad file.
  const Answer upload = post(admin, token, {{"action", "upload_catalogo_sia"}});
  EXPECT_EQ(upload.status, 422);
  EXPECT_EQ(upload.json_body()["message"], "Selecione o pacote BDSIA (.exe) completo para enviar.");
}

TEST(BpaiFormList, DistinctTenDigitCodesInOrder) {
  EXPECT_EQ(sia::_form_list({{"p", json::array({"03.01.01.015-3", "0301010153", "123", "0301010030"})}}, "p"),
            (std::vector<std::string>{"0301010153", "0301010030"}));
  // The value may be a JSON list inside a text. The number 301010153 has lost its leading zero and
  // has nine digits, so it is dropped instead of being padded.
  EXPECT_EQ(sia::_form_list({{"p[]", R"(["0301010030", 301010153, "x"])"}}, "p"),
            (std::vector<std::string>{"0301010030"}));
  // This function still picks a ten-digit code out of a text that is not JSON. Refusing an
  // unreadable list is the save action's part, checked in the next test.
  EXPECT_EQ(sia::_form_list({{"p", "[nao e json 0301010030"}}, "p"), (std::vector<std::string>{"0301010030"}));
  EXPECT_TRUE(sia::_form_list(json::object(), "p").empty());
  // A JSON body that sends the plain key as null falls back to "p[]".
  EXPECT_EQ(sia::_form_list({{"p", nullptr}, {"p[]", json::array({"0301010030"})}}, "p"),
            (std::vector<std::string>{"0301010030"}));
}

// Saves both lists, checks that an unreadable one changes nothing, then saves again without
// sending a list.
TEST_F(BpaiDispatcher, ProcedureListsAreReplacedWhole) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  Answer a = post(admin, token, {{"action", "list_saved_procedimentos"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["total_considerar"], 0);
  // The repeated key is gathered into one list and its duplicate falls out, leaving two codes. The
  // other list comes under the name with brackets as JSON text, where 12345 is too short and one
  // code is left. That code is in both lists, and neither save drops it.
  a = post(admin, token, {{"action", "save_procedimentos"},
                          {"procedimentos_considerar", "0301010153"},
                          {"procedimentos_considerar", "0301010030"},
                          {"procedimentos_considerar", "0301010153"},
                          {"procedimentos_ignorar[]", R"(["0301010030", "12345"])"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["message"], "Listas de procedimentos salvas.");
  EXPECT_EQ(a.json_body()["missing"], json::array());
  a = post(admin, token, {{"action", "list_saved_procedimentos"}});
  const json b = a.json_body();
  EXPECT_EQ(b["total_considerar"], 2);
  EXPECT_EQ(b["total_ignorar"], 1);
  // The lower code comes back first although it was sent second, so callers cannot count on the
  // order of sending.
  EXPECT_EQ(b["procedimentos"][0]["co_proced"], "0301010030");
  EXPECT_EQ(b["procedimentos"][0]["tipo"], "c");
  EXPECT_EQ(b["procedimentos_ignorar"][0]["text"], "0301010030");
  // A list sent as JSON text that cannot be read is refused: the saved lists stay.
  for (const std::string& bad : {std::string("[\"0301010153\""), std::string(5000, '[') + std::string(5000, ']'),
                                std::string("[1, {]")}) {
    // The three texts are a list that is not closed, one nested 5000 levels deep, and one with a
    // broken object. The nested one has matching brackets, so it is its depth that must end in a
    // refusal and not in a failed request.
    const Answer refused = post(admin, token, {{"action", "save_procedimentos"}, {"procedimentos_considerar", bad}});
    EXPECT_EQ(refused.status, 400) << bad.substr(0, 20);
    EXPECT_EQ(refused.json_body()["message"], "Parâmetros inválidos.") << bad.substr(0, 20);
    // b was read before the loop, so each refusal is compared with the state that was saved first.
    EXPECT_EQ(post(admin, token, {{"action", "list_saved_procedimentos"}}).json_body()["procedimentos"], b["procedimentos"]);
  }
  // A save that sends no list is not a save without changes: it empties what was stored.
  a = post(admin, token, {{"action", "save_procedimentos"}});
  EXPECT_EQ(post(admin, token, {{"action", "list_saved_procedimentos"}}).json_body()["procedimentos"], json::array());
}

TEST_F(BpaiDispatcher, CidIngestIsMountedOnBothPaths) {
  // The limits are set for the whole process, not for one request, so they are put back further
  // down, before other tests could see this token.
  sia::Cid10Limits limites;
  limites.token = "segredo-do-feed";
  sia::detail::set_cid10_limits(limites);
  WebClient anon(app_);
  // Both paths answer a plain GET without a session, and both give the same main path in the body,
  // whichever one was asked.
  for (const char* path : {"/bpai/bpai-cid10", "/bpai-cid10"}) {
    const Answer a = anon.get(path);
    ASSERT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.json_body()["path"], "/bpai/bpai-cid10");
    EXPECT_EQ(a.json_body()["method"], "POST");
  }
  const json item = {{"cns", "700000000000005"}, {"profissional", "Ana"}, {"procedimento", "0301010153"},
                     {"cid10", "J45"}, {"cliente", "UBS Centro"}, {"base", "cidadea"}};
  const auto postar = [&](const std::string& path, const json& body, const std::string& token) {
    return anon.send("POST", path, {{"content-type", "application/json"}, {"authorization", "Bearer " + token}},
                     body.dump());
  };
  // Counts the stored links, which tells a post that was refused from one that was refused but
  // stored all the same.
  const auto linhas = [] { return db::fetch_all("SELECT id FROM public.bpai_cid10_vinculos").size(); };
  // Anonymous, wrong token and, once the setting is gone, any post: 401, nothing stored.
  EXPECT_EQ(anon.post_json("/bpai-cid10", item).status, 401);
  EXPECT_EQ(postar("/bpai/bpai-cid10", item, "outro").status, 401);
  EXPECT_EQ(linhas(), 0u);
  const Answer ok = postar("/bpai-cid10", item, "segredo-do-feed");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json_body()["dados"][0]["cns"], "700000000000005");
  // Neither element of the list is an object, and the answer has one error for each, so the sender
  // learns of both at once.
  const Answer invalido = postar("/bpai/bpai-cid10", json::array({1, 2}), "segredo-do-feed");
  EXPECT_EQ(invalido.status, 422);
  EXPECT_EQ(invalido.json_body()["detail"]["erros"].size(), 2u);
  // With the default limits back in force, the token that was accepted a moment ago is refused as
  // well.
  sia::detail::set_cid10_limits(sia::Cid10Limits{});
  EXPECT_EQ(postar("/bpai-cid10", item, "segredo-do-feed").status, 401);
  EXPECT_EQ(postar("/bpai-cid10", item, "").status, 401);
  // Of the posts in this test only the one answered with 200 left a row; the batch with errors
  // stored nothing. The row is then removed, since the table outlives the test.
  EXPECT_EQ(linhas(), 1u);
  db::execute("DELETE FROM public.bpai_cid10_vinculos");
}

// The links kept aside for naming no client are the installation's: only
// the global administrator lists them, from any client's page.
TEST_F(BpaiDispatcher, LinksOfNoClientAreListedForTheGlobalAdministratorOnly) {
  // The row is written straight into the table, so the listing is checked without depending on the
  // ingest route.
  db::execute("INSERT INTO public.bpai_cid10_vinculos_sem_cliente (id, cliente, cpf, profissional, profissional_norm, "
              "procedimento, cid10, cid10_normalizado, data_atendimento, created_at, updated_at) VALUES "
              "(41, '', '52998224725', 'ANA', 'ANA', '0301010153', 'J45.9', 'J459', '2025-01-10', NOW(), NOW())");
  // The user is given the BPA-I page first; otherwise the 403 below could come from the missing
  // page right instead of from the action's own check.
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES "
              "($1, $2, 'BPA_I', TRUE)",
              {usuario_, cidade_a_});
  WebClient admin(app_);
  const Answer a = post(admin, as_admin(admin), {{"action", "list_bpai_cid10_sem_cliente"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["total"], 1);
  EXPECT_EQ(a.json_body()["items"][0]["cid10"], "J45.9");
  WebClient usuario(app_);
  const std::string t = sign_in(usuario, "usuario", "usuario1", "cidadea");
  ASSERT_EQ(post(usuario, t, {{"action", "get_config"}}).status, 200) << "the user has the BPA-I page";
  const Answer refused = post(usuario, t, {{"action", "list_bpai_cid10_sem_cliente"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json_body()["message"], "Acesso não autorizado.");
  // The right must be taken away again: the tests of the page check expect this user to be without
  // it.
  db::execute("DELETE FROM public.cd_usuario_page_access WHERE page_key = 'BPA_I'");
  db::execute("DELETE FROM public.bpai_cid10_vinculos_sem_cliente");
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

TEST(BpaiSearchText, TermsCodesAndAccents) {
  // Accents go, letters become capitals, and the slash and the hyphen separate words. The single
  // letter a is dropped, while 135 stays as a term.
  EXPECT_EQ(sia::_bpai_search_terms("Atenção básica / 135-a"), (std::vector<std::string>{"ATENCAO", "BASICA", "135"}));
  EXPECT_EQ(sia::_bpai_search_terms("casa CASA Casa"), (std::vector<std::string>{"CASA"}));
  EXPECT_TRUE(sia::_bpai_search_terms("a b").empty());
  // Case is kept here. The ligature is one character that decomposes into f and i, while ß has no
  // decomposition and stays as it is.
  EXPECT_EQ(sia::_strip_accents("Atenção ﬁ ß"), "Atencao fi ß");
  EXPECT_EQ(sia::_bpai_normalize_lookup_text("Unidade São José (Centro)"), "UNIDADE SAO JOSE CENTRO");
  // Six digits are a service and a classification written together: left takes 135 from 135001,
  // and the default takes 001.
  EXPECT_EQ(sia::_bpai_normalize_bpa_3("135001", "left"), "135");
  EXPECT_EQ(sia::_bpai_normalize_bpa_3("135001"), "001");
  // Short codes are padded with zeros to three digits and separators are ignored; a text without
  // digits gives an empty code instead of an error.
  EXPECT_EQ(sia::_bpai_normalize_bpa_3(7), "007");
  EXPECT_EQ(sia::_bpai_normalize_bpa_3("12-3"), "123");
  EXPECT_EQ(sia::_bpai_normalize_bpa_3("abc"), "");
  // Five or seven digits fit neither a single code nor a joined pair, so they are refused instead
  // of being cut to three.
  EXPECT_THROW(sia::_bpai_normalize_bpa_3("12345"), quorvel::common::InvalidValue);
  EXPECT_THROW(sia::_bpai_normalize_bpa_3("1234567"), quorvel::common::InvalidValue);
}

TEST_F(BpaiDispatcher, ServiceAndClassificationSearch) {
  // The tables are emptied first because the counts below are exact and other rows would upset
  // them.
  db::execute("DELETE FROM public.bpai_servicos; DELETE FROM public.bpai_classificacoes");
  db::execute("INSERT INTO public.bpai_servicos (co_servico, ds_servico, active) VALUES "
              "('135', 'ATENÇÃO BÁSICA', TRUE), ('145', 'Serviço de diagnóstico', TRUE), ('155', 'Inativo 5', FALSE)");
  db::execute("INSERT INTO public.bpai_classificacoes (co_servico, co_classificacao, co_cdn_it, ds_classificacao) VALUES "
              "('135', '001', '135001', 'Atenção domiciliar'), ('145', '001', '145001', 'Atenção laboratorial'),"
              "('135', '002', '135002', 'Outra')");
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  // Posts a search and returns its results. It uses EXPECT because ASSERT can only return from a
  // function without a value.
  const auto results = [&](std::vector<std::pair<std::string, std::string>> f) {
    const Answer a = post(admin, token, std::move(f));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json_body()["results"];
  };
  // The stored name has accents and capitals and the query has neither, so both sides must be
  // folded before they are compared. The next search uses term in place of q.
  EXPECT_EQ(results({{"action", "search_servicos_bpa"}, {"q", "atencao basica"}}).size(), 1u);
  EXPECT_EQ(results({{"action", "search_servicos_bpa"}, {"term", "atenção"}})[0]["text"], "135 - ATENÇÃO BÁSICA");
  // A single digit is enough to search by code, unlike the single letters of a later case. 135,
  // 145 and 155 contain a 5, and the last one is inactive.
  EXPECT_EQ(results({{"action", "search_servicos_bpa"}, {"q", "5"}}).size(), 2u) << "inactive rows never come back";
  EXPECT_EQ(results({{"action", "search_servicos_bpa"}, {"q", "12 34"}}).size(), 0u);
  EXPECT_EQ(results({{"action", "search_servicos_bpa"}, {"q", "a b"}}).size(), 0u);
  // The quote and the percent sign have no meaning of their own in a search: the text matches no
  // service, so nothing comes back.
  EXPECT_EQ(results({{"action", "search_servicos_bpa"}, {"q", "%' OR 1=1 --"}}).size(), 0u);
  // Both terms must match, one in the name and the other in the code: that leaves 135/001 and
  // 145/001 and drops 135/002.
  const json c = results({{"action", "search_classificacoes_bpa"}, {"q", "Atenção 001"}});
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["id"], c[1]["id"]) << "the classification code repeats across services";
  // The service may come as the joined six digits, of which the first three, 135, narrow the
  // search to one row.
  EXPECT_EQ(results({{"action", "search_classificacoes_bpa"}, {"q", "atencao"}, {"srv", "135001"}}).size(), 1u);
  // Four digits do not make a service code; the search then goes on without that filter and gives
  // both rows, not an error.
  EXPECT_EQ(results({{"action", "search_classificacoes_bpa"}, {"q", "atencao"}, {"srv", "1234"}}).size(), 2u);
  const Answer a = post(admin, token, {{"action", "search_classificacoes_bpa"}, {"q", "x1"}});
  EXPECT_EQ(a.json_body()["table"], "bpai_classificacoes");
}

}  // namespace
}  // namespace quorvel::testing

namespace quorvel::testing {
namespace {

// A PEC of two municipalities: units of this client's (IBGE 2611606), one
// of them with an old dimension row of the same CNES, one invalid, and one
// unit of another municipality; procedures with codes written with
// separators, without a name, and too short.
class BpaiPecSearch : public BpaiDispatcher {
protected:
  // The base suite is set up first because the client's tables and its connection row, changed
  // below, live in its database.
  static void SetUpTestSuite() {
    BpaiDispatcher::SetUpTestSuite();
    pec_ = std::make_unique<PecDatabase>("qbpaipec");
    pec_->exec(pec_reference_ddl({"tb_localidade", "tb_dim_unidade_saude", "tb_dim_procedimento"}));
    // In these rows a unit leads to its municipality in two steps: CNES 2345678 has
    // co_localidade_endereco 1, and locality 1 has IBGE 2611606. The dimension table has the name
    // and the validity mark but no municipality.
    pec_->exec(
        "INSERT INTO public.tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade,"
        " co_situacao_localidade, co_ibge, no_localidade_filtro) VALUES"
        " (1, 26, '1', 'Recife', 1, 1, '2611606', 'recife'), (2, 99, '2', 'Outra', 1, 1, '9999999', 'outra');"
        "INSERT INTO public.tb_unidade_saude (co_seq_unidade_saude, nu_cnes, co_localidade_endereco) VALUES"
        " (10, '2345678', 1), (11, '3456789', 1), (12, '4567890', 1), (20, '9999999', 2);"
        "INSERT INTO public.tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude, st_registro_valido) VALUES"
        " (1, '2345678', 'UBS Centro', 1), (2, '2345678', 'UBS Centro', 1), (3, '3456789', 'USF Água Fria', 1),"
        " (4, '4567890', 'UBS Inválida', 0), (5, '9999999', 'UBS de Fora', 1);"
        "INSERT INTO public.tb_dim_procedimento (co_seq_dim_procedimento, co_proced, ds_proced) VALUES"
        " (1, '03.01.01.015-3', 'CONSULTA MEDICA'), (2, '0301010153', 'CONSULTA MEDICA'),"
        " (3, '0301010030', NULL), (4, '03010', 'CURTO')");
    {
      db::SchemaMigrationScope scope;
      create_client_core_tables("cidadea");
    }
    const json st = pec_->settings(true);
    // An UPDATE, so the client's tables must already have a row named e-SUS APS; it is pointed at
    // the temporary PEC database made above.
    db::execute("UPDATE public.rl_integrador_cidadea SET host = $1, port = $2, sslmode = $3, dbname = $4,"
                " username = $5, password = $6, active = TRUE WHERE descricao = 'e-SUS APS'",
                {st["host"].get<std::string>(), st["port"].get<int>(), st["sslmode"].get<std::string>(),
                 st["dbname"].get<std::string>(), st["username"].get<std::string>(), st["password"].get<std::string>()});
    // The client's code is written with a dot while the PEC has 2611606, so the searches find
    // units only if the two are compared by their digits.
    db::execute("UPDATE public.cd_clientes SET co_ibge = '26.11606' WHERE id_cliente = $1", {cidade_a_});
  }
  static void TearDownTestSuite() {
    // The pooled connections are closed before the PEC database goes, as PostgreSQL does not drop
    // a database that still has sessions open.
    pec::fechar_tudo();
    pec_.reset();
    BpaiDispatcher::TearDownTestSuite();
  }
  // One PEC database serves the whole suite, so a test that changes shared rows has to put them
  // back.
  static inline std::unique_ptr<PecDatabase> pec_;
};

TEST(BpaiSearchTokens, UpperCaseWordsOfTwoOrMoreUpToSix) {
  EXPECT_EQ(sia::_search_tokens("  ubs  a centro "), (std::vector<std::string>{"UBS", "CENTRO"}));
  // Seven words, with aa twice, come down to six.
  EXPECT_EQ(sia::_search_tokens("aa aa bb cc dd ee ff").size(), 6u);
  EXPECT_TRUE(sia::_search_tokens(json()).empty());
  // The last argument gives the columns the table really has: x is not among them and is left out,
  // so the SQL does not name a missing column. With no column left, the result is an empty SQL
  // text.
  EXPECT_EQ(sia::_esus_text_join("u", {"x", "nu_cnes"}, {"nu_cnes"}), "COALESCE(u.\"nu_cnes\"::TEXT, '')");
  EXPECT_EQ(sia::_esus_text_join("u", {"x"}, {}), "''");
}

TEST_F(BpaiPecSearch, UnitsOfTheClientsMunicipalityOncePerCnes) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  Answer a = post(admin, token, {{"action", "list_unidades"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const json u = a.json_body()["unidades"];
  // Five dimension rows come down to two units: two share CNES 2345678, 4567890 is marked invalid
  // and 9999999 lies in the other municipality.
  ASSERT_EQ(u.size(), 2u) << u.dump();
  EXPECT_EQ(a.json_body()["results"], u);
  EXPECT_EQ(u[0]["text"], "2345678 - UBS Centro");
  EXPECT_EQ(u[0]["id"], "2") << "for one CNES the highest dimension key";
  EXPECT_EQ(u[1]["nome"], "USF Água Fria");
  a = post(admin, token, {{"action", "search_unidades"}, {"q", "água"}});
  EXPECT_EQ(a.json_body()["unidades"].size(), 1u);
  // Part of a CNES is enough: 456789 is inside both 3456789 and 4567890, and the second is not a
  // valid unit, which leaves one.
  a = post(admin, token, {{"action", "search_unidades"}, {"term", "cnes 456789"}});
  EXPECT_EQ(a.json_body()["unidades"].size(), 1u);
  a = post(admin, token, {{"action", "search_unidades"}, {"q", "' OR 1=1 --"}});
  EXPECT_EQ(a.json_body()["unidades"].size(), 0u);
}

TEST_F(BpaiPecSearch, ProceduresByTheirTenDigits) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  const Answer a = post(admin, token, {{"action", "search_procedimentos"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const json p = a.json_body()["results"];
  // Keys 1 and 2 are the same code with and without separators and give one result; 03010 has five
  // digits and is left out.
  ASSERT_EQ(p.size(), 2u) << p.dump();
  EXPECT_EQ(p[0]["co_proced"], "0301010030") << "a procedure without a name sorts first";
  EXPECT_EQ(p[0]["text"], "0301010030");
  EXPECT_EQ(p[1]["text"], "0301010153 - CONSULTA MEDICA");
  // For a repeated code the lowest key is kept, the opposite of the units, where the highest one
  // is.
  EXPECT_EQ(p[1]["co_seq_dim_procedimento"], 1);
  // 0101015 lies inside 0301010153, starting at its third digit, and does not occur in 0301010030.
  EXPECT_EQ(post(admin, token, {{"action", "search_procedimentos"}, {"q", "0101015"}}).json_body()["results"].size(), 1u);
}

// The searches read the client's connection row whether or not it is marked
// active, and name a missing table or row in their own words.
TEST_F(BpaiPecSearch, TheConnectionRowIsReadAsItIs) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  db::execute("UPDATE public.rl_integrador_cidadea SET active = FALSE WHERE descricao = 'e-SUS APS'");
  Answer a = post(admin, token, {{"action", "search_procedimentos"}});
  // The row is restored before anything is checked, so a failed check does not leave the
  // connection inactive for the next tests.
  db::execute("UPDATE public.rl_integrador_cidadea SET active = TRUE WHERE descricao = 'e-SUS APS'");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["results"].size(), 2u) << a.body;

  // antes breaks the connection and depois undoes exactly that; the two must stay a matching pair,
  // as the cases run one after the other on the same tables.
  struct Caso {
    const char* antes;
    const char* depois;
    std::string message;
  };
  const std::vector<Caso> casos = {
      {"UPDATE public.rl_integrador_cidadea SET descricao = 'outra' WHERE descricao = 'e-SUS APS'",
       "UPDATE public.rl_integrador_cidadea SET descricao = 'e-SUS APS' WHERE descricao = 'outra'",
       "Conexão e-SUS APS não encontrada."},
      {"ALTER TABLE public.rl_integrador_cidadea RENAME TO rl_integrador_cidadea_fora",
       "ALTER TABLE public.rl_integrador_cidadea_fora RENAME TO rl_integrador_cidadea",
       "Tabela de conexão e-SUS não encontrada."},
  };
  for (const auto& c : casos) {
    db::execute(c.antes);
    a = post(admin, token, {{"action", "list_unidades"}});
    db::execute(c.depois);
    EXPECT_EQ(a.status, 422) << c.message;
    EXPECT_EQ(a.json_body()["message"], c.message);
  }
}

// Each search holds a place in the client's queue of PEC sessions: while the
// client's one place is held by someone else it is refused at once with the
// busy text, as the route answers the connection's other states (422); with
// the place given back it is served.
TEST_F(BpaiPecSearch, ASearchOfABusyClientIsRefusedAtOnceAndServedOnceFreed) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  // The limits hold for as long as this object lives, so it needs a name: a temporary would be
  // gone before the first search.
  const pec::detail::LimitesFixos bounds(pec::LimitesDaFila{1, 1});
  const struct {
    const char* action;
    std::size_t served;  // candidates in the PEC above
  } searches[] = {{"list_unidades", 2}, {"search_unidades", 2}, {"search_procedimentos", 2}};
  for (const auto& s : searches) {
    SCOPED_TRACE(s.action);
    {
      // The place must be taken for the same client and the same module as the searches, or it
      // would not stand in their way. It is given back at the end of the block, before the second
      // request.
      const pec::LugarNaFila held("cidadea", sia::MODULO_BUSCA_BPAI, "outra pessoa");
      const Answer a = post(admin, token, {{"action", s.action}});
      EXPECT_EQ(a.status, 422) << a.body;
      EXPECT_EQ(a.json_body()["status"], false) << a.body;
      EXPECT_EQ(a.json_body()["message"], std::string(pec::MENSAGEM_OCUPADO)) << a.body;
    }
    const Answer a = post(admin, token, {{"action", s.action}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json_body()["results"].size(), s.served) << a.body;
    // The search that was served must also have given its own place back; otherwise the next
    // action in the loop would find the client busy.
    EXPECT_EQ(pec::detail::_lugares_do_cliente("cidadea", sia::MODULO_BUSCA_BPAI), 0);
  }
}

TEST_F(BpaiPecSearch, ClientWithoutIbgeIsTold) {
  // The client's code is cleared for one request only and written back before the checks, because
  // the other searches of this suite need it.
  db::execute("UPDATE public.cd_clientes SET co_ibge = '' WHERE id_cliente = $1", {cidade_a_});
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  const Answer a = post(admin, token, {{"action", "list_unidades"}});
  db::execute("UPDATE public.cd_clientes SET co_ibge = '26.11606' WHERE id_cliente = $1", {cidade_a_});
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.json_body()["message"], "IBGE do cliente nao definido para pesquisar unidades.");
}

}  // namespace
}  // namespace quorvel::testing
