// An installed and migrated own database for the guard's tests, with the
// session secret fixed, the settings cache emptied and the clean-up draws
// left to each test.
#pragma once

#include <functional>
#include <string>

#include "public_portal/challenge.hpp"
#include "public_portal/identity.hpp"
#include "common/text.hpp"
#include "settings/store.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {

class PortalDb : public WebDatabase {
protected:
  ScopedEnv segredo_{"QUORVEL_V2_SECRET_KEY", "segredo-da-porta-publica"};

  void SetUp() override {
    settings::detail::_clear_config_cache();
    public_portal::detail::_definir_sorteio([](int) { return 1; });  // no clean-up unless a test asks
    db::execute("DELETE FROM public.quorvel_cargas_config");
    db::execute("DELETE FROM public.publico_captcha_uso");
    db::execute("DELETE FROM public.publico_tentativa");
    db::execute("DELETE FROM public.publico_sessao");
  }
  void TearDown() override {
    public_portal::detail::_definir_sorteio(nullptr);
    settings::detail::_clear_config_cache();
  }
  static void setting(const std::string& key, const std::string& value) {
    settings::set_config_value(key, value);
    settings::detail::_clear_config_cache();
  }
  // "aceito", the refusal's "codigo/status", or "indisponivel".
  static std::string codigo(const std::function<void()>& f) {
    try {
      f();
    } catch (const public_portal::Recusa& r) {
      return r.codigo() + "/" + std::to_string(r.status());
    } catch (const public_portal::IdentidadeIndisponivel&) {
      return "indisponivel";
    }
    return "aceito";
  }
  static long long count(const std::string& sql, const db::Params& params = {}) {
    auto row = db::fetch_one(sql, params);
    return row ? common::whole_number((*row).begin().value()).value_or(-1) : -1;
  }
};

}  // namespace quorvel::testing
