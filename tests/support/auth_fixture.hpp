// An own database installed by the setup wizard's core schema, with clients
// and users of each profile, for the authentication and audit tests.
//
// Clients: 1 "admin" (the installation's own), "Cidade A" (alias cidadea,
// info talvane), "Cidade B" (alias cidadeb, info "outro", no branding row),
// "Cidade Parada" (alias parada, inactive).
// Users (password in brackets; most stored in the legacy SHA-256 form):
//   admin     level 1  [segredo1, current form]       -> admin
//   gestor    level 3, registered by admin [gestor1]  -> cidadea, cidadeb
//   gerente   level 3, registered by gestor [gerente1]-> cidadea
//   usuario   level 2  [usuario1]                     -> cidadea, parada
//   inativo   level 2, inactive [inativo1]            -> cidadea
//   estranho  profile 4 (type "Admin")  [estranho1]   -> cidadea
#pragma once

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "config/installation.hpp"
#include "db/db.hpp"
#include "setup/install.hpp"
#include "support/own_db.hpp"

namespace quorvel::testing {

inline std::string legacy_sha256(const std::string& plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

struct AuthSeed {
  long long cidade_a = 0, cidade_b = 0, parada = 0;
  long long admin = 1, gestor = 0, gerente = 0, usuario = 0, inativo = 0, estranho = 0;
};

class AuthDatabase : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    own_ = std::make_unique<OwnDatabase>("qauth");
    setup::_install_schema(config::database_kwargs(), setup::Administrador{"Administrador", "", "segredo1", "segredo1"});
    own_->set_schema_version();
    db::execute("INSERT INTO public.lt_perfil (id_perfil, descricao, tipo) VALUES (4, 'Outro', 'Admin')");
    seed_.cidade_a = add_client("Cidade A", "cidadea", "cidadea", "talvane");
    seed_.cidade_b = add_client("Cidade B", "cidadeb", "cidadeb", "outro");
    seed_.parada = add_client("Cidade Parada", "parada", "parada", "talvane", false);
    db::execute(
        "INSERT INTO public.personalizacao_cliente (id_cliente, titulo_site, titulo_boas_vindas, mensagem_boas_vindas,"
        " logo_in, logo_out, favicon) VALUES ($1, '  Saúde de A ', 'Bem Vindo', 'Ola', 'a_in.png', 'a_out.png', 'a.ico')",
        {seed_.cidade_a});
    seed_.gestor = add_user("gestor", 3, "Gestora Municipal", legacy_sha256("gestor1"), "admin");
    seed_.gerente = add_user("gerente", 3, "Gerente de Contas", legacy_sha256("gerente1"), "gestor");
    seed_.usuario = add_user("usuario", 2, "Usuaria Comum", legacy_sha256("usuario1"), "gestor");
    seed_.inativo = add_user("inativo", 2, "Inativo", legacy_sha256("inativo1"), "gestor", false);
    seed_.estranho = add_user("estranho", 4, "Estranho", legacy_sha256("estranho1"), "admin");
    link(seed_.gestor, seed_.cidade_a);
    link(seed_.gestor, seed_.cidade_b);
    link(seed_.gerente, seed_.cidade_a);
    link(seed_.usuario, seed_.cidade_a);
    link(seed_.usuario, seed_.parada);
    link(seed_.inativo, seed_.cidade_a);
    link(seed_.estranho, seed_.cidade_a);
  }
  static void TearDownTestSuite() { own_.reset(); }
  // The seeded staff's passwords back in their stored legacy form (a sign-in rewrites it).
  static void restore_seed_passwords() {
    for (const char* login : {"gestor", "gerente", "usuario", "inativo", "estranho"}) {
      db::execute("UPDATE public.cd_usuarios SET senha = $1 WHERE login = $2",
                  {legacy_sha256(std::string(login) + "1"), login});
    }
  }

  static long long add_client(const std::string& nome, const std::string& alias, const std::string& base,
                              const std::string& info, bool ativo = true) {
    long long id = 0;
    db::cursor(true, [&](db::Cursor& cur) {
      auto row = cur.execute(
                        "INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge)"
                        " VALUES ($1, $2, $3, $4, $5, '2611606', 1500) RETURNING id_cliente",
                        {nome, alias, base, info, ativo})
                     .fetchone();
      id = (*row)["id_cliente"].get<long long>();
    });
    return id;
  }
  static long long add_user(const std::string& login, int perfil, const std::string& nome, const std::string& senha,
                            const std::string& responsavel, bool ativo = true) {
    long long id = 0;
    db::cursor(true, [&](db::Cursor& cur) {
      auto row = cur.execute(
                        "INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo)"
                        " VALUES ($1, $2, '12345678901', $3, $4, $5, $6) RETURNING id_usuario",
                        {perfil, nome, login, senha, responsavel, ativo})
                     .fetchone();
      id = (*row)["id_usuario"].get<long long>();
    });
    return id;
  }
  static void link(long long user, long long client) {
    db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2)", {user, client});
  }
  static void grant(long long user, long long client, const std::string& key, bool active = true) {
    db::execute(
        "INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES ($1, $2, $3, $4)"
        " ON CONFLICT (id_usuario, id_cliente, page_key) DO UPDATE SET active = EXCLUDED.active",
        {user, client, key, active});
  }

  static inline std::unique_ptr<OwnDatabase> own_;
  static inline AuthSeed seed_;
};

}  // namespace quorvel::testing
