#include "messaging/runtime/routes.hpp"

#include <openssl/crypto.h>

#include <cstdlib>

#include "auth/client_address.hpp"
#include "auth/session_context.hpp"
#include "common/http_error.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/runtime/webhook.hpp"
#include "platform/body_memory.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

bool same_secret(const std::string& a, const std::string& b) {
  // Constant time over the stored length; a length mismatch still compares.
  const std::string& ref = b;
  std::string given = a;
  given.resize(ref.size(), '\0');
  const bool equal = CRYPTO_memcmp(given.data(), ref.data(), ref.size()) == 0;
  return equal && a.size() == b.size();
}

void require_reader(http::Request& request) {
  if (auth::is_local_caller(request)) return;
  const json context = routing::_api_context(request);
  if (auth::access_level(context) != 1) throw common::HttpError(403, ACESSO_NAO_AUTORIZADO);
}

void require_operator(http::Request& request) {
  const json context = routing::_api_context(request);
  if (auth::access_level(context) != 1) throw common::HttpError(403, ACESSO_NAO_AUTORIZADO);
  const json values = routing::_request_values(request);
  if (!routing::csrf_token_valid(request, values)) throw common::HttpError(403, ACESSO_NAO_AUTORIZADO);
}

http::Response run(http::Request& request, const std::string& kind) {
  require_operator(request);
  auto& rt = runtime();
  rt.ensure_database();
  return routing::_json(rt.run_detection(kind));
}

}  // namespace

std::string webhook_verify_token() {
  // A process whose installed schema is not current refuses here, as every
  // other database use of the runtime does.
  runtime().ensure_database();
  auto row = db::fetch_one("SELECT value FROM public.wpp_runtime_settings WHERE key = $1", {WEBHOOK_VERIFY_TOKEN_KEY});
  std::string token = row ? _safe((*row)["value"]) : "";
  if (!token.empty()) return token;
  db::execute("INSERT INTO public.wpp_runtime_settings (key, value) VALUES ($1, $2) "
              "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = NOW() "
              "WHERE COALESCE(wpp_runtime_settings.value, '') = ''",
              {WEBHOOK_VERIFY_TOKEN_KEY, detail::_new_webhook_verify_token()});
  row = db::fetch_one("SELECT value FROM public.wpp_runtime_settings WHERE key = $1", {WEBHOOK_VERIFY_TOKEN_KEY});
  return row ? _safe((*row)["value"]) : "";
}

bool whatsapp_in_process_autostart_enabled() {
  const char* in_process = std::getenv("QUORVEL_BUILD_WHATSAPP_IN_PROCESS");
  if (in_process) return _bool(std::string(in_process));
  const char* autostart = std::getenv("QUORVEL_BUILD_AUTOSTART_WHATSAPP_RUNTIME");
  return _bool(std::string(autostart ? autostart : "0"));
}

std::map<std::string, http::Handler, std::less<>> whatsapp_route_handlers() {
  std::map<std::string, http::Handler, std::less<>> h;
  h["whatsapp_status"] = [](http::Request& request) {
    require_reader(request);
    return routing::_json(runtime().status());
  };
  h["whatsapp_run_esus"] = [](http::Request& request) { return run(request, "esus"); };
  h["whatsapp_run_sisreg"] = [](http::Request& request) { return run(request, "sisreg"); };
  h["whatsapp_run_satisfaction"] = [](http::Request& request) { return run(request, "satisfaction"); };
  h["whatsapp_reload"] = [](http::Request& request) {
    require_operator(request);
    runtime().initialize_database();
    const auto list = load_integrations();
    return routing::_json({{"status", true}, {"integrations", list.size()}});
  };
  h["whatsapp_webhook_verify"] = [](http::Request& request) {
    const std::string mode(request.query.get("hub.mode").value_or(""));
    const std::string given(request.query.get("hub.verify_token").value_or(""));
    const std::string challenge(request.query.get("hub.challenge").value_or(""));
    const std::string token = webhook_verify_token();
    if (token.empty()) return http::Response::text("Token de verificacao do webhook nao configurado.", 503);
    if (mode == "subscribe" && same_secret(given, token)) return http::Response::text(challenge, 200);
    return http::Response::text("", 403);
  };
  h["whatsapp_webhook_receive"] = [](http::Request& request) {
    if (request.body.size() > WEBHOOK_MAX_BODY_BYTES) return http::Response::text("", 413);
    WebhookReceipt receipt;
    try {
      receipt = receive_webhook_notification(request.body, request.header("X-Hub-Signature-256"));
    } catch (const http::MemoryRefusal&) {
      throw;  // the body budget's answer (503, or 413 past the whole budget); nothing was kept
    } catch (const std::exception& e) {
      // The Cloud API sees a failed delivery and sends it again; nothing of
      // the notification was kept. The own database that cannot be used
      // (the phone number id's secret is read there before the signature is
      // checked) is counted by the outage's notice, in its words.
      if (db::refused_by_outage(e)) return http::Response::text(db::own_database_text(e), db::own_database_status(e));
      log::error_with_trace(*spdlog::default_logger(), e, "Falha ao registrar notificacao do webhook");
      return http::Response::text(WEBHOOK_FALHA, 500);
    }
    if (!receipt.readable) return http::Response::text(WEBHOOK_JSON_INVALIDO, 400);
    if (!receipt.notification) return http::Response::text(WEBHOOK_NAO_NOTIFICACAO, 400);
    // A notification of a field the system does not read (no change names a
    // phone number id): taken, so that it is not sent again, and not kept.
    if (!receipt.addressed) return http::Response::text("EVENT_RECEIVED", 200);
    switch (receipt.signature) {
      case SignatureCheck::wrong:
        return http::Response::text("", 403);
      case SignatureCheck::unconfigured:
        if (webhook_signature_required()) {
          return http::Response::text("Assinatura do webhook nao configurada.", 503);
        }
        break;
      case SignatureCheck::valid:
        break;
    }
    return http::Response::text("EVENT_RECEIVED", 200);
  };
  return h;
}

}  // namespace quorvel::messaging
