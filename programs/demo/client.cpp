// The client "demo" as the global administrator sets a municipality up: the
// clients page registers it, the connection view stores its PEC connection
// (a read-only role of its own), the users page registers its municipal
// administrator with every module page, and the load board's periods are
// those of the demo PEC's history.
#include <iostream>
#include <stdexcept>

#include "auth/audit.hpp"
#include "auth/password_hash.hpp"
#include "auth/server_sessions.hpp"
#include "auth/session_context.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "demo/demo.hpp"
#include "funding/stratum.hpp"
#include "loads/tracking/board_routes.hpp"
#include "pec/secrets.hpp"
#include "routing/legacy_api.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"
#include "support/synthetic_municipality.hpp"
#include "web/admin/client_admin.hpp"
#include "web/admin/connections.hpp"
#include "web/admin/user_admin.hpp"

namespace quorvel::demo {

namespace {

// Letters and digits that cannot be taken for one another.
constexpr std::string_view PASSWORD_ALPHABET = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";

// `length` characters drawn evenly from the alphabet with secure random bytes.
std::string random_password(std::size_t length) {
  const unsigned limit = 256 - 256 % PASSWORD_ALPHABET.size();
  std::string out;
  while (out.size() < length) {
    const std::string hex = auth::new_token();
    for (std::size_t i = 0; i + 1 < hex.size() && out.size() < length; i += 2) {
      const unsigned byte = static_cast<unsigned>(std::stoul(hex.substr(i, 2), nullptr, 16));
      if (byte < limit) out.push_back(PASSWORD_ALPHABET[byte % PASSWORD_ALPHABET.size()]);
    }
  }
  return out;
}

long long whole(const json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? 0 : common::whole_number(*it).value_or(0);
}

// Registered persons are about 87 % of the population the IBGE counts.
long long population_for(long pessoas) { return (pessoas * 115 / 100 + 50) / 100 * 100; }

std::optional<db::Row> client_row() {
  return db::fetch_one("SELECT * FROM public.cd_clientes WHERE alias = $1 ORDER BY id_cliente LIMIT 1", {CLIENT_ALIAS});
}

db::Row ensure_client(const PecStamp& stamp) {
  const long long population = population_for(stamp.pessoas);
  auto row = client_row();
  if (!row) {
    const web::NewClient created = web::register_client(CLIENT_NAME, stamp.co_ibge, CLIENT_ALIAS, population);
    if (created.status != "success")
      throw std::runtime_error("o cadastro do cliente demo falhou (" + created.status + "); veja o log do programa.");
    say(std::string("cliente ") + CLIENT_ALIAS + " cadastrado (base " + created.base + ").");
    return *client_row();
  }
  const long long id = whole(*row, "id_cliente");
  // A client of that alias that is not the demo's keeps its connection and users.
  if (text(*row, "nome") != CLIENT_NAME)
    throw std::runtime_error(std::string("o alias ") + CLIENT_ALIAS + " já é do cliente " + text(*row, "nome") +
                             "; o demo não o altera.");
  if (!common::bool_access((*row)["ativo"])) {
    // A registration whose provisioning failed left the client inactive.
    db::provision_client_schema(*row);
    db::execute("UPDATE public.cd_clientes SET ativo = TRUE WHERE id_cliente = $1", {id});
    say(std::string("cliente ") + CLIENT_ALIAS + " provisionado e reativado.");
  }
  if (text(*row, "co_ibge") != stamp.co_ibge || whole(*row, "populacao_ibge") != population) {
    db::execute("UPDATE public.cd_clientes SET co_ibge = $1, populacao_ibge = $2 WHERE id_cliente = $3",
                {stamp.co_ibge, population, id});
    say(std::string("cliente ") + CLIENT_ALIAS + ": IBGE " + stamp.co_ibge + ", população " + std::to_string(population) + ".");
  } else {
    say(std::string("cliente ") + CLIENT_ALIAS + " já cadastrado.");
  }
  return *client_row();
}

// The role the client's connection logs in with: it may log in and read
// the demo PEC, nothing else. A new password replaces the old one only as
// its SCRAM verifier.
void set_reader_role(const std::optional<std::string>& password) {
  Cluster cluster;
  const std::string role = cluster.identifier(READER_ROLE);
  const std::string attributes = " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOINHERIT NOREPLICATION NOBYPASSRLS";
  const bool exists = !cluster.query("SELECT 1 FROM pg_roles WHERE rolname = $1", {READER_ROLE}).empty();
  const std::string secret =
      password ? " PASSWORD " + cluster.literal(cluster.scram_verifier(READER_ROLE, *password)) : std::string();
  if (!exists && !password) throw std::logic_error("papel de leitura sem senha");
  cluster.exec((exists ? "ALTER ROLE " : "CREATE ROLE ") + role + attributes + secret);
  cluster.exec("ALTER ROLE " + role + " SET default_transaction_read_only = on");
}

web::EsusTarget target_with(const std::string& password) {
  web::EsusTarget t;
  t.host = Cluster::host();
  t.port = Cluster::port();
  t.sslmode = "disable";
  t.dbname = PEC_DATABASE;
  t.user = READER_ROLE;
  t.password = password;
  return t;
}

std::optional<db::Row> stored_connection(const std::string& base) {
  const std::string table = "public." + db::quote_ident(db::safe_identifier(db::client_table_name("rl_integrador", base)));
  return db::fetch_one("SELECT host, port, dbname, username, password, active FROM " + table +
                       " WHERE descricao = 'e-SUS APS' LIMIT 1");
}

// The connection the client keeps, when it still opens the demo PEC as the reader.
std::optional<std::string> working_password(const std::string& base) {
  const auto row = stored_connection(base);
  if (!row || text(*row, "username") != READER_ROLE || text(*row, "dbname") != PEC_DATABASE ||
      text(*row, "host") != Cluster::host() || whole(*row, "port") != Cluster::port() ||
      !common::bool_access((*row)["active"]))
    return std::nullopt;
  const std::string password = pec::senha_pec(*row);
  if (password.empty() || !web::_try_esus_connection(target_with(password)).empty()) return std::nullopt;
  return password;
}

void ensure_connection(const std::string& base) {
  // The connection view's first opening prepares the client's integration rows.
  web::_client_connection_payload(base);
  if (const auto row = stored_connection(base); row && !text(*row, "dbname").empty() && text(*row, "dbname") != PEC_DATABASE)
    throw std::runtime_error("a conexão e-SUS APS do cliente demo aponta para o banco " + text(*row, "dbname") +
                             "; o demo não a altera.");
  grant_reader(PEC_DATABASE);
  if (working_password(base)) {
    set_reader_role(std::nullopt);
    say("conexão e-SUS APS do cliente demo em ordem (papel " + std::string(READER_ROLE) + ", somente leitura).");
    return;
  }
  const std::string password = random_password(32);
  set_reader_role(password);
  grant_reader(PEC_DATABASE);
  const web::EsusTarget target = target_with(password);
  if (const std::string failure = web::_try_esus_connection(target); !failure.empty())
    throw std::runtime_error(web::FALHA_CONEXAO_ESUS + failure);
  web::_store_esus_connection(base, target, true, web::_own_esus_integration(base));
  say("conexão e-SUS APS do cliente demo gravada: " + target.host + ":" + std::to_string(target.port) + "/" +
      PEC_DATABASE + " com o papel somente leitura " + READER_ROLE + ".");
}

// The e-SUS appointment tracking of the connection view on, so that the
// appointment report of "Agenda e-SUS SISREG" reads the PEC's agenda; its
// WhatsApp sending stays paused (the demo has no WhatsApp account, and the
// messaging worker takes up only integrations with one).
void ensure_esus_tracking(const std::string& base) {
  const std::string integration = web::_own_esus_integration(base);
  const auto row = db::fetch_one("SELECT esus_active FROM public.wpp_integrations WHERE name = $1", {integration});
  if (row && common::bool_access((*row)["esus_active"])) return;
  db::execute("UPDATE public.wpp_integrations SET esus_active = TRUE, esus_whatsapp_active = FALSE, updated_at = NOW()"
              " WHERE name = $1",
              {integration});
  say("acompanhamento e-SUS do cliente demo ligado, com o envio por WhatsApp pausado.");
}

// Every page of the client's menus, as the users page's check boxes post them.
void add_every_page(http::Params& form, const db::Row& client, long long id_cliente) {
  for (const auto& entry : routing::_client_menus_for_permissions(client, true)) {
    const std::string key = common::page_key(text(entry, "page"));
    if (!key.empty()) form.add(key + "_" + std::to_string(id_cliente), "on");
  }
}

struct UserOutcome {
  std::string password;  // empty: the user existed and keeps hers
};

UserOutcome ensure_user(const json& admin, const db::Row& client, bool new_password) {
  const long long id_cliente = whole(client, "id_cliente");
  http::Params pages;
  pages.add("permissions_pages_loaded", "1");
  add_every_page(pages, client, id_cliente);
  const auto user = db::fetch_one("SELECT id_usuario FROM public.cd_usuarios WHERE login = $1", {USER_LOGIN});
  if (!user) {
    http::Params form = pages;
    const std::string password = random_password(16);
    form.add("nome", "Gestora de Demonstração");
    form.add("cpf", testing::cpf_from(271828182));
    form.add("login", USER_LOGIN);
    form.add("senha", password);
    form.add("id_perfil", "3");
    form.add("id_cliente[]", std::to_string(id_cliente));
    const web::NewUser created = web::create_user(admin, form);
    if (created.status != "success")
      throw std::runtime_error("o cadastro do usuário demo falhou (" + created.status +
                               (created.message.empty() ? "" : ": " + created.message) + ").");
    say(std::string("usuário ") + USER_LOGIN + " cadastrado com " + std::to_string(pages.size() - 1) + " páginas.");
    return {password};
  }
  const long long id = whole(*user, "id_usuario");
  if (!db::fetch_one("SELECT 1 FROM public.cd_usuario_clientes WHERE id_usuario = $1 AND id_cliente = $2",
                     {id, id_cliente}))
    throw std::runtime_error(std::string("já existe um usuário ") + USER_LOGIN + " de outro cliente; o demo não o altera.");
  db::cursor(true, [&](db::Cursor& cur) { web::_save_page_permissions(cur, id, {id_cliente}, pages, true); });
  UserOutcome out;
  if (new_password) {
    out.password = random_password(16);
    db::execute("UPDATE public.cd_usuarios SET senha = $1, ativo = TRUE WHERE id_usuario = $2",
                {auth::hash_password(out.password), id});
    auth::end_user_sessions(json(id));
    auth::Fields f;
    f.pagina = "users";
    f.config = std::to_string(id);
    f.detalhe = std::string("usuario ") + USER_LOGIN + "; senha alterada";
    auth::record("usuario_alterado", admin, f);
  }
  say(std::string("usuário ") + USER_LOGIN + " já cadastrado; páginas conferidas" + (new_password ? ", senha nova." : "."));
  return out;
}

void ensure_periods(const json& admin, const PecStamp& stamp) {
  settings::DateTime last;
  last.year = std::stoi(stamp.ultimo_dia.substr(0, 4));
  last.month = std::stoi(stamp.ultimo_dia.substr(5, 2));
  last.day = std::stoi(stamp.ultimo_dia.substr(8, 2));
  const std::pair<const char*, std::string> periods[] = {
      {settings::CURRENT_QUAD_KEY, settings::default_quad(last)},
      {settings::CURRENT_VIGENCIA_KEY, settings::default_vigencia(last)}};
  for (const auto& [key, value] : periods) {
    if (settings::get_config_value(key) == value) continue;
    const http::Response answer = loads::save_load_period(admin, key, value);
    if (answer.status != 200) throw std::runtime_error("período " + value + " recusado: " + answer.body);
    say(std::string(key) + " = " + value + " (o período do histórico do PEC de demonstração).");
  }
}

// The demo municipality is in no IED table: its Component I needs the
// stratum a municipal administrator sets by hand on the funding page. One
// already set stays.
void ensure_stratum(const std::string& base) {
  if (funding::finance_estrato(json(base)) != 0) return;
  funding::finance_save_estrato(json(base), json(2), json(USER_LOGIN));
  say("Financiamento APS: estrato 2 definido à mão (o município de demonstração não está na tabela IED).");
}

}  // namespace

int run_client(bool new_password) {
  const auto stamp = pec_stamp();
  if (!stamp) throw std::runtime_error(std::string("o PEC de demonstração ") + PEC_DATABASE +
                                       " não existe: rode 'quorvel-demo pec' primeiro.");
  const json admin = administrator_context();
  const db::Row client = ensure_client(*stamp);
  ensure_connection(db::safe_base_suffix(text(client, "base")));
  ensure_esus_tracking(db::safe_base_suffix(text(client, "base")));
  const UserOutcome user = ensure_user(admin, client, new_password);
  ensure_periods(admin, *stamp);
  ensure_stratum(db::safe_base_suffix(text(client, "base")));
  std::cout << "cliente: " << CLIENT_ALIAS << "\n" << "login: " << USER_LOGIN << "\n";
  if (!user.password.empty()) {
    std::cout << "senha: " << user.password << "\n";
  } else {
    std::cout << "senha: (mostrada quando o usuário foi criado; scripts/run --demo-new-password gera outra)\n";
  }
  std::cout.flush();
  return 0;
}

}  // namespace quorvel::demo
