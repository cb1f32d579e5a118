// The schema version gate and the migration scope flag.
#include "db/schema_gate.hpp"

#include <atomic>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/user_error.hpp"
#include "db/error.hpp"
#include "db/query.hpp"
#include "platform/task_context.hpp"

namespace quorvel::db {

namespace {

thread_local bool t_schema_changes_allowed = false;

// Hands the flag to the task context during static initialization: one callback reads this
// thread's value, the other installs a carried one and returns the value it replaced, so the
// caller can put it back.
struct CarrierRegistration {
  CarrierRegistration() {
    static const auto kTrue = std::make_shared<bool>(true);
    static const auto kFalse = std::make_shared<bool>(false);
    task_context::register_carrier(
        {"quorvel_schema_changes_allowed",
         [] { return std::static_pointer_cast<void>(t_schema_changes_allowed ? kTrue : kFalse); },
         [](std::shared_ptr<void> v) {
           auto previous = std::static_pointer_cast<void>(t_schema_changes_allowed ? kTrue : kFalse);
           // A null carried value counts as not allowed.
           t_schema_changes_allowed = v && *std::static_pointer_cast<bool>(v);
           return previous;
         }});
  }
} g_carrier;

std::atomic<bool> g_schema_verified{false};
std::recursive_mutex g_schema_lock;
constexpr const char* kSchemaMissing =
    "Estrutura do banco ainda nao foi preparada para esta versao. Execute o instalador/atualizador antes de iniciar "
    "os servicos.";
constexpr const char* kSchemaOutdated =
    "Estrutura do banco desatualizada para esta versao. Execute o instalador/atualizador antes de iniciar os "
    "servicos.";

// Integers pass as they are, floats are truncated and text is read by its leading digits, so "44"
// gives 44; null or empty text gives 0.
long long version_of(const nlohmann::ordered_json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return 0;
    long long n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
  }
  return 0;
}
}  // namespace

bool schema_changes_allowed() { return t_schema_changes_allowed; }

SchemaMigrationScope::SchemaMigrationScope() : previous_(t_schema_changes_allowed) { t_schema_changes_allowed = true; }
// Restores the earlier value rather than false, so leaving an inner scope keeps changes allowed in
// the outer one.
SchemaMigrationScope::~SchemaMigrationScope() { t_schema_changes_allowed = previous_; }

void reset_schema_version_cache() {
  std::lock_guard<std::recursive_mutex> g(g_schema_lock);
  g_schema_verified.store(false);
}

void require_current_schema() {
  if (schema_changes_allowed()) return;
  if (g_schema_verified.load(std::memory_order_acquire)) return;
  std::lock_guard<std::recursive_mutex> g(g_schema_lock);
  // Threads that waited on the lock while another one verified leave here without a second query.
  if (g_schema_verified.load()) return;
  std::optional<Row> row;
  try {
    row = fetch_one("SELECT COALESCE(MAX(version), 0) AS version FROM public.quorvel_schema_migrations");
  } catch (const DbError& e) {
    // A missing table becomes the installer message with the database error nested in it; other
    // failures pass unchanged, and the next call queries again.
    if (e.is_undefined_table()) std::throw_with_nested(common::UserError(kSchemaMissing));
    throw;
  }
  long long installed = 0;
  if (row && row->contains("version")) installed = version_of((*row)["version"]);
  // With 44 required, 43 is refused and 45 passes. Only success is remembered, so a refused
  // process passes once the database is upgraded, without a restart.
  if (installed < CURRENT_SCHEMA_VERSION) throw common::UserError(kSchemaOutdated);
  g_schema_verified.store(true, std::memory_order_release);
}

}  // namespace quorvel::db
