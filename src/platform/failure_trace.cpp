#include "platform/failure_trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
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

// The symbol table of one loaded file (the program or a shared library):
// its functions sorted by address, their names left in the file's string
// table, which stays mapped read-only (file pages, shared with the page
// cache, not memory of the program's own). Only the symbol table is read,
// never the debug tables: those of the web program are hundreds of
// megabytes, and reading them (the source lines of a frame, the functions
// inlined at it) costs the process more than a hundred megabytes of memory it
// keeps. A frame line carries instead the address of its call in the file,
// for an offline step to resolve:  addr2line -f -i -C -e <program> <address>
class SymbolTable {
public:
  // Null when the file cannot be read as an ELF file.
  static std::unique_ptr<SymbolTable> read(const std::string& path);
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;
  ~SymbolTable() {
    if (file_) ::munmap(const_cast<char*>(file_), size_);
  }

  // The function holding `address` (an address in the file), or null.
  const char* function_at(std::uintptr_t address) const {
    auto it = std::upper_bound(functions_.begin(), functions_.end(), address,
                               [](std::uintptr_t a, const Function& f) { return a < f.start; });
    if (it == functions_.begin()) return nullptr;
    --it;
    if (address - it->start >= it->size) return nullptr;
    return names_ + it->name;
  }

private:
  struct Function {
    std::uintptr_t start;
    std::uintptr_t size;
    std::size_t name;  // offset in the string table
  };
  SymbolTable(const char* file, std::size_t size) : file_(file), size_(size) {}

  const char* file_;
  std::size_t size_;
  const char* names_ = nullptr;
  std::vector<Function> functions_;
};

std::unique_ptr<SymbolTable> SymbolTable::read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* mapped = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  std::unique_ptr<SymbolTable> table(
      new SymbolTable(static_cast<const char*>(mapped), static_cast<std::size_t>(st.st_size)));
  const char* file = table->file_;
  const std::size_t size = table->size_;
  const auto fits = [size](std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
  };

  constexpr unsigned char OWN_CLASS = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  ElfW(Ehdr) header;
  if (!fits(0, sizeof header)) return nullptr;
  std::memcpy(&header, file, sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != OWN_CLASS ||
      header.e_shentsize != sizeof(ElfW(Shdr)) ||
      !fits(header.e_shoff, std::uint64_t(header.e_shnum) * sizeof(ElfW(Shdr))))
    return nullptr;
  const auto section = [&](std::size_t i) {
    ElfW(Shdr) s;
    std::memcpy(&s, file + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  // The full symbol table; the dynamic one when the file was stripped.
  std::size_t chosen = header.e_shnum;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const auto type = section(i).sh_type;
    if (type == SHT_SYMTAB) {
      chosen = i;
      break;
    }
    if (type == SHT_DYNSYM) chosen = i;
  }
  if (chosen == header.e_shnum) return nullptr;
  const ElfW(Shdr) symbols = section(chosen);
  if (symbols.sh_link >= header.e_shnum || symbols.sh_entsize != sizeof(ElfW(Sym)) ||
      !fits(symbols.sh_offset, symbols.sh_size))
    return nullptr;
  const ElfW(Shdr) strings = section(symbols.sh_link);
  if (strings.sh_type != SHT_STRTAB || strings.sh_size == 0 || !fits(strings.sh_offset, strings.sh_size) ||
      file[strings.sh_offset + strings.sh_size - 1] != '\0')
    return nullptr;
  table->names_ = file + strings.sh_offset;

  const std::size_t count = symbols.sh_size / sizeof(ElfW(Sym));
  for (std::size_t i = 0; i < count; ++i) {
    ElfW(Sym) sym;
    std::memcpy(&sym, file + symbols.sh_offset + i * sizeof sym, sizeof sym);
    const int type = ELF64_ST_TYPE(sym.st_info);  // the same for both classes
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0 ||
        sym.st_size == 0 || sym.st_name >= strings.sh_size)
      continue;
    table->functions_.push_back({sym.st_value, sym.st_size, sym.st_name});
  }
  // By address; of the names of one address (a constructor's aliases), the first.
  std::stable_sort(table->functions_.begin(), table->functions_.end(),
                   [](const Function& a, const Function& b) { return a.start < b.start; });
  table->functions_.shrink_to_fit();
  return table;
}

// The file a loaded object was read from ("" is the program itself).
std::string file_of(const struct link_map& object) {
  if (object.l_name && object.l_name[0]) return object.l_name;
  return "/proc/self/exe";
}

std::string base_name(const std::string& path) {
  if (path == "/proc/self/exe") {
    char target[4096];
    const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target - 1);
    if (n <= 0) return "?";
    target[n] = '\0';
    return base_name(target);
  }
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct LoadedFile {
  std::string name;                    // the file's name, for the frame lines
  std::unique_ptr<SymbolTable> table;  // null when it has none that can be read
};

// The loaded file at `object`, its symbol table read the first time. One
// thread reads it; the others that need it meanwhile wait for that thread.
const LoadedFile& loaded_file(const struct link_map& object) {
  static std::mutex lock;
  static auto* files = new std::unordered_map<std::string, std::unique_ptr<LoadedFile>>;
  const std::string path = file_of(object);
  const std::string key = path + "@" + std::to_string(object.l_addr);
  std::lock_guard<std::mutex> guard(lock);
  auto& file = (*files)[key];
  if (!file) {
    file = std::make_unique<LoadedFile>();
    file->name = base_name(path);
    file->table = SymbolTable::read(path);
  }
  return *file;
}

std::string hex(std::uintptr_t value) {
  char text[2 + 2 * sizeof value + 1];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
  return text;
}

std::string demangled(const char* name) {
  if (!name) return "?";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// One address as its line: the function that holds it, from the symbol
// table of the file it lies in, and the address of the call in that file.
std::string described_frame(void* address) {
  // A return address points after the call; the call itself is one byte before.
  const auto pc = reinterpret_cast<std::uintptr_t>(address) - 1;
  Dl_info info{};
  struct link_map* object = nullptr;
  if (!::dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) || !object)
    return "  at ? (" + hex(pc) + ")\n";
  const LoadedFile& file = loaded_file(*object);
  const std::uintptr_t in_file = pc - object->l_addr;
  const char* name = file.table ? file.table->function_at(in_file) : nullptr;
  if (!name) name = info.dli_sname;
  return "  at " + demangled(name) + " (" + file.name + "+" + hex(in_file) + ")\n";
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
