// The WhatsApp messaging runtime: the process-wide object `runtime` that owns
// the messaging tables, the runtime settings (the webhook verification token),
// the SISREG catalogue and the send-rule tables it seeds.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace quorvel::messaging {

// Key of the webhook verification token in `wpp_runtime_settings`.
inline constexpr const char* WEBHOOK_VERIFY_TOKEN_KEY = "whatsapp_verify_token";

class WhatsAppRuntime {
public:
  WhatsAppRuntime() = default;
  WhatsAppRuntime(const WhatsAppRuntime&) = delete;
  WhatsAppRuntime& operator=(const WhatsAppRuntime&) = delete;

  // Prepares the database once per process (through initialize_database).
  void ensure_database();
  // Inside a schema migration scope: creates and upgrades the messaging
  // tables, repairs old history rows, stores a webhook verification token when
  // none is stored and runs the send-rule seeders. Outside it: only checks that
  // the installed schema is current. Marks the database ready on success.
  void initialize_database();
  bool database_ready() const { return database_ready_.load(); }
  // Forgets readiness (tests, or after the process switched databases).
  void reset_database_ready() { database_ready_.store(false); }

private:
  std::atomic<bool> database_ready_{false};
  std::mutex database_lock_;
};

// The process-wide messaging runtime.
WhatsAppRuntime& runtime();

namespace detail {

// A fresh verification token: 32 bytes of the OpenSSL random source as
// URL-safe Base64 without padding (43 characters).
std::string _new_webhook_verify_token();

}  // namespace detail

}  // namespace quorvel::messaging
