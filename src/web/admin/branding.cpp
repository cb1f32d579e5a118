/*
 * Handles the save of a client's branding form, from the posted body to the database row. The
 * permission check comes first, then the parts are parsed, the texts checked, the images validated
 * and written to disk, and last the row is updated or inserted. Files are written before the row
 * that names them, so a failure before the database work completes removes the files this request
 * wrote. Outcomes after the permission check are reported by a redirect with a status word, while
 * errors raised before the images are handled pass to the caller.
 */
#include "web/admin/branding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "auth/access.hpp"
#include "auth/session_context.hpp"
#include "common/search_text.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/session_cookie.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/client_tables.hpp"
#include "web/shell/runtime_assets.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// Last resort for the welcome message, used when the form sends none and the stored row has none
// either.
constexpr const char* MENSAGEM_PADRAO = "Acesse os recursos disponíveis no sistema.";

// The cast to unsigned char is required: tolower is undefined for negative values, which bytes
// above 127 can be where char is signed.
std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads a little-endian number by starting at its last byte: the bytes 02 01 give 0x01, then
// 0x0102, which is 258. The caller must make sure that `at + bytes` lies within the data, and at
// most 4 bytes fit the result.
std::uint32_t le(const std::string& d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

// Checks the directory of an icon file, not the pictures in it. The 6-byte header is followed by
// 16 bytes per image, so one image puts the end of the directory at 22. Each entry must point to
// non-empty data that starts at or after that end and finishes within the file.
bool valid_ico(const std::string& d) {
  if (d.size() < 6 || d.compare(0, 4, std::string("\x00\x00\x01\x00", 4)) != 0) return false;
  const std::size_t count = le(d, 4, 2);
  const std::size_t end = 6 + 16 * count;
  if (count == 0 || end > d.size()) return false;
  for (std::size_t e = 6; e < end; e += 16) {
    // Held in 64 bits so that the sum of two 32-bit values from the file cannot wrap round and
    // pass the bound check.
    const std::uint64_t size = le(d, e + 8, 4);
    const std::uint64_t offset = le(d, e + 12, 4);
    if (static_cast<unsigned char>(d[e + 3]) != 0 || size == 0 || offset < end || offset + size > d.size()) return false;
  }
  return true;
}

}  // namespace

// The alias in lower case ("ß" stays "ß"), reduced to the letters and digits
// of any script, "_" and "-"; punctuation and symbols of any script go.
std::string detail::_safe_logo_alias(const std::string& alias) {
  const std::string lowered = common::lower(alias.empty() ? "cliente" : alias);
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(lowered.data());
  const auto len = static_cast<int32_t>(lowered.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    // Moves `i` past one whole character and sets `c` negative for ill-formed UTF-8. Such bytes
    // fail the test below and are dropped, so the result holds only complete characters.
    U8_NEXT(bytes, i, len, c);
    const bool kept = c == '_' || c == '-' || (c >= 0 && ((U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 ||
                                                         u_getNumericValue(c) != U_NO_NUMERIC_VALUE));
    if (kept) out.append(lowered, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  // An alias made only of dropped characters, such as "***", would leave nothing, so it gets the
  // same name as an empty one. With "São Paulo/SP" the space and the slash go, which leaves
  // "sãopaulosp".
  return out.empty() ? "cliente" : out;
}

namespace {

std::string random_hex32() {
  // A version-4 UUID's 32 hexadecimal digits.
  std::string hex = auth::new_token().substr(0, 32);
  hex[12] = '4';
  const char variant[] = "89ab";
  // Maps the random digit onto the four the variant position allows, keeping its two low bits: "e"
  // is 14, 14 % 4 is 2, and the result is "a".
  hex[16] = variant[std::stoi(hex.substr(16, 1), nullptr, 16) % 4];
  return hex;
}

// Uses the overload that reports through an error code, so it does not throw a file-system error
// while another failure is being handled. A file that is already gone is not an error.
void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
  if (ec) std::cerr << "[personalizar] erro ao remover upload não utilizado: " << ec.message() << std::endl;
}

http::Response back(const std::string& status) {
  // Status 303 makes the browser fetch the page with GET, so reloading it does not post the form
  // again.
  return http::Response::redirect("/home?page=personalizar&update=" + status, 303);
}

// The parts of a multipart body under the reader's default bounds. A body
// the server hands over unread is read as it arrives and refused at the
// piece that passes a bound, the rest never read.
std::vector<http::MultipartPart> posted_parts(http::Request& request, const std::string& content_type) {
  // Any other kind of body counts as a form without fields, which the save then answers with
  // "infonull" because the titles are empty.
  if (!http::is_multipart(content_type)) return {};
  if (!request.body_source) return http::parse_multipart(request.body, content_type);
  http::MultipartReader reader(content_type);
  const auto source = std::move(request.body_source);
  while (auto piece = source->next()) reader.feed(*piece);
  return reader.finish();
}

}  // namespace

// Only the number 1 and the listed spellings are true. The comparison is exact, so 2, "TRUE" and "
// 1" are all false, as are null, arrays and objects.
bool _conn_bool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() == 1.0;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return s == "1" || s == "true" || s == "t" || s == "on" || s == "yes";
  }
  return false;
}

std::optional<StoredImage> _uploaded_logo_info(const http::MultipartPart* upload, const std::string& alias,
                                               const std::string& field_name, bool allow_icon,
                                               const std::filesystem::path& folder) {
  if (!upload || !upload->filename) return std::nullopt;
  const std::string filename = common::strip(*upload->filename);
  // Browsers send an empty file name for a file input left blank, so this is the normal case of
  // "no new image" and not an error.
  if (filename.empty()) return std::nullopt;
  const std::string type = lower_ascii(upload->content_type);
  const auto dot = filename.rfind('.');
  const std::string suffix = dot == std::string::npos ? "" : lower_ascii(filename.substr(dot));
  std::string ext, mime;
  // The declared type is tried first and the suffix only when the type settles nothing. A file
  // "a.jpg" declared as image/png is handled as PNG and must then begin with the PNG signature.
  // The stored extension and MIME type come from this choice, not from the uploaded name.
  if (type == "image/png") {
    ext = ".png", mime = "image/png";
  } else if (type == "image/jpeg" || type == "image/jpg") {
    ext = ".jpg", mime = "image/jpeg";
  } else if (allow_icon && (type == "image/vnd.microsoft.icon" || type == "image/x-icon" || suffix == ".ico")) {
    ext = ".ico", mime = "image/x-icon";
  } else if (suffix == ".png") {
    ext = ".png", mime = "image/png";
  } else if (suffix == ".jpg" || suffix == ".jpeg") {
    ext = ".jpg", mime = "image/jpeg";
  } else {
    throw ImageRefused(allow_icon ? "Formato invalido. Use PNG, JPG ou ICO." : "Formato invalido. Use PNG ou JPG.");
  }
  const std::string& data = upload->data;
  if (data.empty()) throw ImageRefused("Imagem vazia.");
  if (data.size() > LOGO_MAX_BYTES) throw ImageRefused("Imagem maior que 2MB.");
  // compare() takes only the bytes that exist, so data shorter than the signature differs from it
  // and is refused.
  if (ext == ".png" && data.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) {
    throw ImageRefused("Arquivo PNG invalido.");
  }
  if (ext == ".jpg" && data.compare(0, 2, std::string("\xff\xd8", 2)) != 0) throw ImageRefused("Arquivo JPG invalido.");
  if (ext == ".ico" && !valid_ico(data)) throw ImageRefused("Arquivo ICO invalido.");
  const std::string name = detail::_safe_logo_alias(alias) + "_" + field_name + "_" + random_hex32() + ext;
  std::filesystem::create_directories(folder);
  const auto path = folder / name;
  // A file-system failure goes on with the system's own reason (disk full,
  // permission denied), naming the file.
  const auto failed = [&path](int error) { return std::system_error(error, std::generic_category(), path.string()); };
  // O_EXCL makes the call fail if the name already exists, so an earlier image is never
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw failed(errno);
  std::size_t done = 0;
  // write() may accept only part of the data, so the loop continues from `done`. An interrupted
  // call is repeated, and a write of 0 bytes is turned into EIO so that the loop cannot spin for
  // ever.
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reason is saved before the clean-up, since close() and the removal may change errno.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      remove_quietly(path);
      throw failed(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so the image counts as stored only
  // after this succeeds. The descriptor is not closed a second time on failure.
  if (::close(fd) != 0) {
    const int error = errno;
    remove_quietly(path);
    throw failed(error);
  }
  return StoredImage{name, mime, static_cast<long long>(data.size())};
}

http::Response personalizar_save(http::Request& request) {
  // A multipart body comes unread: a length declared past the form's bound is
  // refused on the head, as the server refuses any other body past it.
  if (request.body_source && request.declares_more_than(BRANDING_FORM_MAX_BYTES)) {
    throw http::Refusal(http::PEDIDO_MUITO_GRANDE, 413);
  }
  // The session and the page's right come before any of the body is read,
  // so that a caller without them gets the same answer whatever the body.
  const json context = routing::_api_context(request);
  if (!auth::internal_page_allowed(context, "personalizar")) {
    return routing::_json(json{{"status", false}, {"message", routing::ACESSO_NAO_AUTORIZADO}}, 403);
  }
  const std::string content_type = request.headers.value("content-type");
  const std::vector<http::MultipartPart> parts = posted_parts(request, content_type);
  // Returns the first part of that name, as a pointer into `parts`, or null when the form has
  // none.
  auto field = [&](const char* name) -> const http::MultipartPart* {
    for (const auto& p : parts) {
      if (p.name == name) return &p;
    }
    return nullptr;
  };
  auto text_field = [&](const char* name) {
    const auto* p = field(name);
    // A file part sent under a text field's name reads as empty, so its contents cannot end up as
    // a title or message.
    return p && !p->is_file() ? common::strip(p->data) : std::string();
  };
  const std::string titulo_site = text_field("titulo_site");
  const std::string titulo_boas_vindas = text_field("titulo_boas_vindas");
  const std::string mensagem = text_field("mensagem_boas_vindas");
  if (titulo_site.empty() || titulo_boas_vindas.empty()) return back("infonull");
  // The client comes from the session's context and not from the form, so a posted id has no
  // influence on which row is written.
  const long long id_cliente = common::whole_number(context.value("id_cliente", json())).value_or(0);
  const std::string alias = common::strip(common::to_text(context.value("alias", json(""))));
  if (id_cliente <= 0 || alias.empty()) return back("error");

  const auto folder = runtime_logo_dir();
  // Names of the images already on disk for this request. If the second image is refused, the
  // first is found here and removed by the handler below.
  std::vector<std::string> written;
  bool committed = false;
  try {
    struct Slot {
      const char* field;
      bool icon;
      std::optional<StoredImage> image;
    };
    Slot slots[] = {{"logo_in", false, {}}, {"logo_out", false, {}}, {"favicon", true, {}}};
    for (auto& s : slots) {
      s.image = _uploaded_logo_info(field(s.field), alias, s.field, s.icon, folder);
      if (s.image) written.push_back(s.image->name);
    }
    db::cursor(true, [&](db::Cursor& cur) {
      _ensure_personalizacao_table(cur);
      auto row = cur.execute("SELECT mensagem_boas_vindas, logo_in, logo_in_mimetype, logo_in_tamanho, logo_out,"
                             " logo_out_mimetype, logo_out_tamanho, favicon, favicon_mimetype, favicon_tamanho"
                             " FROM public.personalizacao_cliente WHERE id_cliente = $1 ORDER BY id_personalizacao"
                             " LIMIT 1",
                             {id_cliente})
                     .fetchone();
      // An empty object stands in when the client has no row yet, so the lookups below give their
      // defaults and an image not sent is stored as null.
      const json stored = row ? *row : json::object();
      std::string message = mensagem;
      if (message.empty()) message = common::strip(common::to_text(stored.value("mensagem_boas_vindas", json(""))));
      if (message.empty()) message = MENSAGEM_PADRAO;
      // The order has to match the placeholders of both statements: $1 to $3 are the texts, $4 to
      // $12 are name, type and size for each slot in the order of `slots`, and $13 is the client
      // id, which the INSERT therefore lists last.
      db::Params values = {titulo_site, titulo_boas_vindas, message};
      for (const auto& s : slots) {
        const std::string f = s.field;
        if (s.image) {
          values.emplace_back(s.image->name);
          values.emplace_back(s.image->mimetype);
          values.emplace_back(s.image->size);
        } else {
          // A slot without a new upload writes its stored columns back, so saving only the texts
          // keeps the current images.
          for (const std::string& col : {f, f + "_mimetype", f + "_tamanho"}) {
            values.push_back(db::Param::from_json(stored.value(col, json())));
          }
        }
      }
      values.emplace_back(id_cliente);
      if (row) {
        cur.execute("UPDATE public.personalizacao_cliente SET titulo_site = $1, titulo_boas_vindas = $2,"
                    " mensagem_boas_vindas = $3, logo_in = $4, logo_in_mimetype = $5, logo_in_tamanho = $6,"
                    " logo_out = $7, logo_out_mimetype = $8, logo_out_tamanho = $9, favicon = $10,"
                    " favicon_mimetype = $11, favicon_tamanho = $12 WHERE id_cliente = $13",
                    values);
      } else {
        cur.execute("INSERT INTO public.personalizacao_cliente (titulo_site, titulo_boas_vindas, mensagem_boas_vindas,"
                    " logo_in, logo_in_mimetype, logo_in_tamanho, logo_out, logo_out_mimetype, logo_out_tamanho,"
                    " favicon, favicon_mimetype, favicon_tamanho, id_cliente) VALUES ($1, $2, $3, $4, $5, $6, $7,"
                    " $8, $9, $10, $11, $12, $13)",
                    values);
      }
    });
    // Set only once the database work has returned without throwing. If pruning the session fails
    // afterwards, the caller still gets "error", but the files stay because the row now names
    // them.
    committed = true;
    auth::prune_session_payload(session_cookie::session(request));
  } catch (const std::exception& e) {
    if (!committed) {
      for (const auto& name : written) remove_quietly(folder / name);
    }
    // An ImageRefused ends here as well: its message goes to the log, while the browser gets only
    // the general "error" status.
    std::cerr << "[personalizar] erro ao salvar personalizacao: " << e.what() << std::endl;
    return back("error");
  }
  return back("success");
}

}  // namespace quorvel::web
