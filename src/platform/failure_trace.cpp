#include "platform/failure_trace.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/log.hpp"

namespace quorvel::log {

namespace {

constexpr int FRAMES_MAX = 48;

using Destroy = void (*)(void*);
// The runtime's own throw entry, as libstdc++ declares it (the type
// information travels as an untyped pointer there).
using ThrowEntry = void (*)(void*, void*, Destroy);

struct ThrowRecord {
  std::vector<void*> frames;
  Destroy destroy = nullptr;
};

// Keyed by the exception object. Never destroyed, so a throw during the
// program's exit still finds it.
struct Records {
  std::mutex lock;
  std::unordered_map<const void*, ThrowRecord> by_object;
};
Records& records() {
  static Records* r = new Records;
  return *r;
}

thread_local bool recording = false;

std::atomic<bool> recording_on{true};

// Runs in place of the exception's destructor: forgets the record, then
// destroys the object as the thrower asked.
void destroy_and_forget(void* object) {
  Destroy destroy = nullptr;
  {
    Records& r = records();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.by_object.find(object);
    if (it != r.by_object.end()) {
      destroy = it->second.destroy;
      r.by_object.erase(it);
    }
  }
  if (destroy) destroy(object);
}

// Keeps the frames of the throwing stack for `object`; false when they could
// not be kept (no memory, or a throw from inside the recorder itself).
// Inlined into the throw entry, so the first frame is the entry's own.
[[gnu::always_inline]] inline bool record_throw(void* object, Destroy destroy) noexcept {
  if (recording || !recording_on.load(std::memory_order_relaxed)) return false;
  recording = true;
  bool kept = false;
  try {
    void* frames[FRAMES_MAX + 1];
    const int n = ::backtrace(frames, FRAMES_MAX + 1);
    ThrowRecord record;
    // Frame 0 is the throw entry itself.
    if (n > 1) record.frames.assign(frames + 1, frames + n);
    record.destroy = destroy;
    Records& r = records();
    std::lock_guard<std::mutex> guard(r.lock);
    r.by_object[object] = std::move(record);
    kept = true;
  } catch (...) {
    kept = false;
  }
  recording = false;
  return kept;
}

backtrace_state* symbols() {
  static backtrace_state* state = backtrace_create_state(nullptr, 1, nullptr, nullptr);
  return state;
}

std::string demangled(const char* name) {
  if (!name) return "?";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct FrameLines {
  std::string text;
  bool named = false;  // the debug tables gave this address a function
};

void ignore_error(void*, const char*, int) {}

void symbol_line(void* data, std::uintptr_t, const char* name, std::uintptr_t, std::uintptr_t) {
  auto* lines = static_cast<FrameLines*>(data);
  lines->text += "  at " + demangled(name) + "\n";
}

int debug_line(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* lines = static_cast<FrameLines*>(data);
  if (!function) return 0;
  lines->named = true;
  lines->text += "  at " + demangled(function);
  if (file) lines->text += " (" + std::string(file) + ":" + std::to_string(line) + ")";
  lines->text += "\n";
  return 0;
}

// One address as lines: the functions inlined there and the one that holds
// it, from the debug tables; the symbol table's name when they have none.
std::string described_frame(void* address) {
  // A return address points after the call; the call itself is one byte before.
  const auto pc = reinterpret_cast<std::uintptr_t>(address) - 1;
  FrameLines lines;
  backtrace_state* state = symbols();
  if (state) {
    backtrace_pcinfo(state, pc, debug_line, ignore_error, &lines);
    if (!lines.named) backtrace_syminfo(state, pc, symbol_line, ignore_error, &lines);
  }
  if (lines.text.empty()) {
    char** described = ::backtrace_symbols(&address, 1);
    lines.text = "  at " + std::string(described ? described[0] : "?") + "\n";
    std::free(described);
  }
  return lines.text;
}

// The lines of an address, read from the tables once: a failure that
// repeats (a refusal answered on every request) repeats its addresses.
std::string frame_lines(void* address) {
  static constexpr std::size_t KEPT_MAX = 16384;
  static std::mutex lock;
  static auto* kept = new std::unordered_map<void*, std::string>;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = kept->find(address); it != kept->end()) return it->second;
  }
  std::string text = described_frame(address);
  std::lock_guard<std::mutex> guard(lock);
  if (kept->size() >= KEPT_MAX) kept->clear();
  kept->emplace(address, text);
  return text;
}

// The name of an exception's type, demangled once per type.
std::string type_name(const std::type_info& type) {
  static std::mutex lock;
  static auto* names = new std::unordered_map<const std::type_info*, std::string>;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = names->find(&type); it != names->end()) return it->second;
  }
  std::string name = demangled(type.name());
  std::lock_guard<std::mutex> guard(lock);
  names->emplace(&type, name);
  return name;
}

std::vector<void*> frames_of(const std::exception& e) {
  const void* object = dynamic_cast<const void*>(&e);
  Records& r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.by_object.find(object);
  return it == r.by_object.end() ? std::vector<void*>() : it->second.frames;
}

void append_trace(std::string& out, const std::exception& e, ErrorText text, int depth) {
  const std::vector<void*> frames = frames_of(e);
  if (frames.empty()) {
    out += "Traceback: not recorded where it was thrown\n";
  } else {
    out += "Traceback (most recent call first):\n";
    for (void* address : frames) out += frame_lines(address);
  }
  out += type_name(typeid(e)) + ": " + safe(text ? text(e) : std::string(e.what()));
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (!nested || !nested->nested_ptr() || depth >= 8) return;
  try {
    nested->rethrow_nested();
  } catch (const std::exception& cause) {
    out += "\nCaused by:\n";
    append_trace(out, cause, text, depth + 1);
  } catch (...) {
    out += "\nCaused by: an exception that is no std::exception";
  }
}

}  // namespace

namespace detail {
void set_throw_recording(bool on) { recording_on.store(on, std::memory_order_relaxed); }
}  // namespace detail

std::string failure_trace(const std::exception& e) { return failure_trace(e, nullptr); }

std::string failure_trace(const std::exception& e, ErrorText text) {
  std::string out;
  append_trace(out, e, text, 0);
  return out;
}

}  // namespace quorvel::log

// The wrapper of the runtime's throw entry (see the header). It keeps the
// frames, then hands the throw to the runtime unchanged; the only thing it
// changes is the destructor, which it runs itself after forgetting the record.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  static const auto runtime_throw =
      reinterpret_cast<quorvel::log::ThrowEntry>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!runtime_throw) std::abort();
  if (quorvel::log::record_throw(object, destroy)) {
    runtime_throw(object, type, &quorvel::log::destroy_and_forget);
  } else {
    runtime_throw(object, type, destroy);
  }
  __builtin_unreachable();
}
