/*
 * Answers the catalogue actions named in the four sets below. Dispatchers enter through
 * handle_catalogue_action, which returns nothing for a foreign name, and run_catalogue_action then
 * picks its branch by the set that holds the name. Upload and fetch publish first, then write the
 * audit record, and last merge the client's fresh status into the reply. Failures inside those two
 * branches are caught there and become JSON refusals. Uploaded content travels in ArquivoEnviado,
 * which owns the temporary file's descriptor and lends its bytes out as a FontePacote.
 */
#include "sia/catalogue/routes.hpp"

#include "auth/audit.hpp"
#include "common/http_error.hpp"
#include "db/error_text.hpp"
#include "db/wait_bound.hpp"
#include "platform/body_memory.hpp"
#include "platform/log.hpp"
#include "sia/catalogue/datasus.hpp"
#include "sia/catalogue/dbf.hpp"
#include "sia/catalogue/errors.hpp"
#include "sia/catalogue/store.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

namespace quorvel::sia {

namespace {

using json = nlohmann::ordered_json;

http::Response answer(const json& payload, int status = 200) {
  http::Response r;
  r.status = status;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.headers.set("Cache-Control", "no-store");
  r.body = payload.dump();
  return r;
}

// Refusals share the shape of successes, with "status" false, so a client can read "message" in
// both cases.
http::Response refusal(const std::string& message, int status) {
  return answer(json{{"status", false}, {"message", message}}, status);
}

// A refused package or download, answered in the catalogue's words; the text
// it stands for (the archive reader's, the network's) goes to the log.
http::Response refusal(const CatalogueError& e, const std::string& cliente) {
  // An error without a cause is answered without a log line; the answer carries only what(), never
  // the cause.
  if (!e.cause().empty()) {
    log::warn_with_trace(*log::channel("app.routes"), e, "Catalogo do SIA recusado (cliente {}): {}", log::safe(cliente),
                         log::safe(e.cause()));
  }
  return refusal(e.what(), 422);
}

// Reads a form value as trimmed text. A missing key, a null, a blank string or a form that is not
// an object all give "", and a number or other JSON value gives its dumped text, so 2024 and
// "2024" read alike.
std::string text_of(const json& form, const char* key) {
  if (!form.is_object() || !form.contains(key)) return "";
  const json& v = form[key];
  std::string s = v.is_string() ? v.get<std::string>() : (v.is_null() ? "" : v.dump());
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The whole decimal number of a form value (a sign allowed), else 0.
long long form_int(const json& form, const char* key) {
  std::string s = text_of(form, key);
  // The sign is taken off before the digits are checked, so "-5" gives -5 while "5-" and a lone
  // "-" give 0.
  const bool negativo = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.erase(0, 1);
  // Twelve digits fit a long long, so std::stoll below cannot overflow; a longer value counts as
  // 0.
  if (s.empty() || s.size() > 12) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  return negativo ? -std::stoll(s) : std::stoll(s);
}

// Builds AAAAMM from "ano" and "mes": 2024 and 3 give "202403". A missing or malformed part
// arrives as 0 and so fails the range check, which gives "".
std::string competencia_do_form(const json& form) {
  long long ano = form_int(form, "ano"), mes = form_int(form, "mes");
  if (ano < 2000 || ano > 2100 || mes < 1 || mes > 12) return "";
  // The range check holds the text to six digits, which with the terminator fit the eight bytes.
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04lld%02lld", ano, mes);
  return buf;
}

void audit_publication(const CatalogueCaller& caller, const std::string& cliente, const std::string& detalhe) {
  auth::Fields f;
  f.context = &caller.context;
  f.cliente = cliente;
  f.pagina = "catalogo_sia";
  f.ip = caller.ip;
  f.detalhe = detalhe;
  auth::record("catalogo_sia_publicado", f);
}

// Keys of the status replace equal keys of the publication record, so what must come from the
// record itself is read before this call.
json merge_status(json record, const json& st) {
  for (auto& [k, v] : st.items()) record[k] = v;
  return record;
}

}  // namespace

ArquivoEnviado::ArquivoEnviado(http::MultipartPart parte) : parte_(std::move(parte)) {}

ArquivoEnviado::~ArquivoEnviado() {
  if (fd_ >= 0) ::close(fd_);
}

// The source's descriptor is reset to -1 so that only one object closes it.
ArquivoEnviado::ArquivoEnviado(ArquivoEnviado&& other) noexcept
    : parte_(std::move(other.parte_)), fd_(other.fd_), tamanho_(other.tamanho_) {
  other.fd_ = -1;
  other.tamanho_ = 0;
}

ArquivoEnviado& ArquivoEnviado::operator=(ArquivoEnviado&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten, otherwise it would leak; the
    // self-assignment test keeps an object from closing its own file.
    if (fd_ >= 0) ::close(fd_);
    parte_ = std::move(other.parte_);
    fd_ = other.fd_;
    tamanho_ = other.tamanho_;
    other.fd_ = -1;
    other.tamanho_ = 0;
  }
  return *this;
}

// The first call moves the object from memory to file: it opens the file, writes whatever the part
// already held, and only then frees that memory. The inner call finds fd_ set and goes straight to
// the write loop. From then on tamanho() counts the file, not parte_.data.
void ArquivoEnviado::acrescentar(std::string_view bytes) {
  if (fd_ < 0) {
    fd_ = http::open_anonymous_file();
    tamanho_ = 0;
    acrescentar(parte_.data);
    std::string().swap(parte_.data);
  }
  while (!bytes.empty()) {
    // Writes at an explicit offset and advances tamanho_ by what was really written, so a short
    // write continues where it stopped and an interrupted one is simply retried.
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(tamanho_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("falha ao gravar o arquivo enviado: ") + std::strerror(errno));
    tamanho_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lends the bytes without copying them: a view of parte_.data or the open descriptor. Appending to
// this object while the result is in use can invalidate the view, since the first append empties
// parte_.data.
FontePacote ArquivoEnviado::conteudo() const {
  return em_arquivo() ? FontePacote::de_arquivo(fd_) : FontePacote(parte_.data);
}

// Takes the first and last entries as the ends of the range, so the list must be in ascending
// order: 202401, 202402, 202403 reads "de 202401 a 202403". A missing, empty or non-array list
// gets the fixed text.
std::string resumo_das_competencias(const json& catalogo) {
  if (!catalogo.is_object() || !catalogo.contains("competencias") || !catalogo["competencias"].is_array() ||
      catalogo["competencias"].empty())
    return "sem competencias reconhecidas";
  const json& c = catalogo["competencias"];
  if (c.size() == 1) return "de " + c.front().get<std::string>();
  return "de " + c.front().get<std::string>() + " a " + c.back().get<std::string>();
}

// The sets are built on first call and live until the program ends, so the returned references
// stay valid. A new action name goes into one of them and is then recognised by
// is_catalogue_action too.
const std::set<std::string>& acoes_catalogo_status() {
  static const std::set<std::string> v = {"catalogo_sia_status", "catalogo_raas_status"};
  return v;
}
const std::set<std::string>& acoes_catalogo_opcoes() {
  static const std::set<std::string> v = {"catalogo_sia_opcoes"};
  return v;
}
const std::set<std::string>& acoes_catalogo_upload() {
  static const std::set<std::string> v = {"upload_catalogo_sia", "upload_catalogo_raas"};
  return v;
}
const std::set<std::string>& acoes_catalogo_buscar() {
  static const std::set<std::string> v = {"buscar_catalogo_sia_datasus", "buscar_catalogo_raas_datasus"};
  return v;
}

bool is_catalogue_action(const std::string& acao) {
  return acoes_catalogo_status().count(acao) || acoes_catalogo_opcoes().count(acao) || acoes_catalogo_upload().count(acao) ||
         acoes_catalogo_buscar().count(acao);
}

std::optional<http::Response> handle_catalogue_action(const std::string& acao, const std::string& instrumento,
                                                      const std::string& cliente, const json& form,
                                                      const ArquivoEnviado* arquivo, const CatalogueCaller& caller) {
  if (!is_catalogue_action(acao)) return std::nullopt;
  return run_catalogue_action(acao, cliente, form, arquivo, instrumento, caller);
}

http::Response run_catalogue_action(const std::string& acao, const std::string& cliente, const json& form,
                                    const ArquivoEnviado* arquivo, const std::string& instrumento,
                                    const CatalogueCaller& caller) {
  // Callers that name no instrument get the status as RAAS sees it.
  const std::string instr = instrumento.empty() ? INSTRUMENTO_RAAS : instrumento;
  if (acoes_catalogo_status().count(acao))
    return answer(json{{"status", true}, {"message", "Catalogo do SIA."}, {"catalogo", status(cliente, competencia_do_form(form), instr)}});

  if (acoes_catalogo_opcoes().count(acao)) {
    try {
      // An unknown field raises CatalogueError, which is answered as a 422 below.
      json rec = opcoes(cliente, text_of(form, "competencia"), text_of(form, "campo"), text_of(form, "procedimento"));
      return answer(json{{"status", true}, {"message", "Valores permitidos."}, {"opcoes", rec}});
    } catch (const CatalogueError& e) {
      return refusal(e, cliente);
    }
  }

  if (acoes_catalogo_upload().count(acao)) {
    // The package is the one file part of the field `arquivo`; a text value
    // under that name besides it makes the field a list, not a package.
    if (!arquivo || !arquivo->parte().is_file() || arquivo->parte().name != "arquivo" ||
        (form.is_object() && form.contains("arquivo")))
      return refusal("Selecione o pacote BDSIA (.exe) completo para enviar.", 422);
    // The size is checked before the content is handed on, so an oversized package gets 413
    // without being opened.
    if (arquivo->tamanho() > SIA_CATALOGO_UPLOAD_MAX_BYTES) return refusal(PACOTE_EXCEDE_LIMITE, 413);
    const std::string nome = arquivo->parte().filename.value_or("");
    try {
      json rec = salvar_arquivo_enviado(cliente, arquivo->conteudo(), nome, fetch_config_from_settings().limits);
      // Recorded only once the save has returned, so a refused package leaves no publication
      // record; "versao" is read before the status is merged over the record.
      audit_publication(caller, cliente, "upload " + nome + " " + rec.value("versao", ""));
      rec = merge_status(rec, status(cliente, competencia_do_form(form), instr));
      return answer(json{{"status", true},
                         {"message", "Catalogo do SIA atualizado, " + resumo_das_competencias(rec) + "."},
                         {"catalogo", rec}});
    } catch (const CatalogueError& e) {
      // The handlers go from specific to general: a catalogue error keeps its own words, an
      // http::Refusal keeps its own status, and only what is left gets the generic failure text.
      return refusal(e, cliente);
    } catch (const http::Refusal& e) {
      return refusal(common::refusal_text(e), e.status());
    } catch (const std::exception& e) {
      return refusal("Falha ao gravar o catalogo do SIA: " +
                         db::failure_line_text(e, *log::channel("app.routes"),
                                               "Falha ao gravar o catalogo do SIA (cliente " + log::safe(cliente) + ")."),
                     422);
    }
  }

  if (acoes_catalogo_buscar().count(acao)) {
    // The switch is compared in ASCII lower case, so "Sim" and "TRUE" turn it on; a JSON true also
    // does, because text_of dumps it as "true". Other values leave it off.
    std::string sw = text_of(form, "ignorar_certificado");
    for (char& c : sw)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ignorar = sw == "1" || sw == "true" || sw == "sim" || sw == "on";
    // The listing and the download within the fetch's own limits, not the
    // asking request's bound; the publication and its record after them
    // within a bound of their own.
    const db::OutsideWaitBound fetch(FetchConfig{}.total_timeout);
    try {
      json rec = buscar_do_datasus(cliente, static_cast<int>(form_int(form, "ano")), static_cast<int>(form_int(form, "mes")),
                                   ignorar, fetch_config_from_settings());
      audit_publication(caller, cliente, "datasus " + rec.value("arquivo_origem", "") + " " + rec.value("versao", ""));
      rec = merge_status(rec, status(cliente, competencia_do_form(form), instr));
      // The package name is optional in the record; without it the message leaves out the "a
      // partir de" part.
      std::string origem = rec.value("arquivo_origem", "");
      std::string resumo = resumo_das_competencias(rec);
      std::string message = origem.empty() ? "Catalogo do SIA atualizado, " + resumo + "."
                                           : "Catalogo do SIA atualizado a partir de " + origem + ", " + resumo + ".";
      return answer(json{{"status", true}, {"message", message}, {"catalogo", rec}});
    } catch (const CatalogueError& e) {
      return refusal(e, cliente);
    } catch (const http::Refusal& e) {
      return refusal(common::refusal_text(e), e.status());
    } catch (const std::exception& e) {
      return refusal("Falha ao buscar o catalogo no DATASUS: " +
                         db::failure_line_text(e, *log::channel("app.routes"),
                                               "Falha ao buscar o catalogo no DATASUS (cliente " + log::safe(cliente) + ")."),
                     422);
    }
  }
  // Reached only by a direct call with a foreign name, since handle_catalogue_action filters those
  // out beforehand.
  return refusal("Acao invalida.", 400);
}

}  // namespace quorvel::sia
