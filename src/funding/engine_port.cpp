/*
 * Holds one engine and one preparer for the whole process behind a single mutex. Installing
 * replaces a slot's pointer, and the accessors check and copy it under the same lock, so a
 * caller's copy keeps its object alive even if another is installed meanwhile.
 */
#include "funding/engine_port.hpp"

#include <mutex>

namespace quorvel::funding {

namespace {

// The statics are built on first use, so an install made during another file's static
// initialisation finds them ready.
std::mutex& guard() {
  static std::mutex m;
  return m;
}
std::shared_ptr<OrvalisGeral>& engine_slot() {
  static std::shared_ptr<OrvalisGeral> slot;
  return slot;
}
std::shared_ptr<FinanceCachePreparer>& preparer_slot() {
  static std::shared_ptr<FinanceCachePreparer> slot;
  return slot;
}

}  // namespace

void install_orvalis(std::shared_ptr<OrvalisGeral> engine) {
  std::lock_guard<std::mutex> hold(guard());
  engine_slot() = std::move(engine);
}

std::shared_ptr<OrvalisGeral> _orvalis() {
  std::lock_guard<std::mutex> hold(guard());
  if (!engine_slot()) throw EngineUnavailable("Motor Orvalis indisponível.");
  return engine_slot();
}

void install_finance_cache_preparer(std::shared_ptr<FinanceCachePreparer> preparer) {
  std::lock_guard<std::mutex> hold(guard());
  preparer_slot() = std::move(preparer);
}

std::shared_ptr<FinanceCachePreparer> finance_cache_preparer() {
  std::lock_guard<std::mutex> hold(guard());
  if (!preparer_slot()) throw EngineUnavailable("Preparo de cache do financiamento indisponível.");
  return preparer_slot();
}

}  // namespace quorvel::funding
