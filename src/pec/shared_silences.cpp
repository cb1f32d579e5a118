/*
 * Shares silences between processes through one anonymous shared mapping that holds a fixed table
 * of slots and uses no mutex. The table must be created before the workers are forked, since only
 * processes forked afterwards inherit the mapping; without it, publishing returns false and the
 * readers report nothing. A writer makes a slot's version odd, changes the fields, makes it even
 * again and raises the table's change count. A reader keeps its copy of the fields only if the
 * version stayed the same meanwhile.
 */
#include "pec/shared_silences.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

namespace quorvel::pec {

namespace {

constexpr std::size_t VAGAS = 64;
constexpr std::size_t CHAVE = 128;
constexpr std::size_t TEXTO = 512;

// One slot: its version is odd while it is written, its `cheia` says whether
// it holds a silence. The fields are written and read as relaxed atomics
// between the version's release and acquire.
struct Vaga {
  std::atomic<std::uint64_t> versao{0};
  std::atomic<bool> cheia{false};
  std::atomic<bool> alcancado{false};
  std::atomic<bool> sem_resposta{false};
  std::atomic<pid_t> processo{0};
  std::atomic<char> sufixo[CHAVE];
  std::atomic<char> impressao[CHAVE];
  std::atomic<char> texto[TEXTO];
  std::atomic<char> sqlstate[8];
};

struct Tabela {
  std::atomic<std::uint64_t> mudancas{0};
  Vaga vagas[VAGAS];
};

std::atomic<Tabela*> a_tabela{nullptr};

void escrever(std::atomic<char>* campo, std::size_t tamanho, std::string_view valor) {
  // A longer value is cut to leave room for the closing zero: of 600 bytes given for `texto`, the
  // first 511 are kept.
  const std::size_t n = std::min(valor.size(), tamanho - 1);
  for (std::size_t i = 0; i < n; ++i) campo[i].store(valor[i], std::memory_order_relaxed);
  campo[n].store('\0', std::memory_order_relaxed);
}

std::string ler(const std::atomic<char>* campo, std::size_t tamanho) {
  std::string out;
  for (std::size_t i = 0; i < tamanho; ++i) {
    const char c = campo[i].load(std::memory_order_relaxed);
    if (c == '\0') break;
    out.push_back(c);
  }
  return out;
}

// The slot as it is at one version (none while empty).
// A slot its writer left half written (a process killed there) reads as empty.
std::optional<SilencioCompartilhado> ler_vaga(const Vaga& v) {
  for (int tentativa = 0; tentativa < 10000; ++tentativa) {
    const std::uint64_t antes = v.versao.load(std::memory_order_acquire);
    if (antes % 2 == 1) continue;
    std::optional<SilencioCompartilhado> out;
    if (v.cheia.load(std::memory_order_relaxed)) {
      SilencioCompartilhado s;
      s.sufixo = ler(v.sufixo, CHAVE);
      s.impressao = ler(v.impressao, CHAVE);
      s.texto = ler(v.texto, TEXTO);
      s.sqlstate = ler(v.sqlstate, 8);
      s.alcancado = v.alcancado.load(std::memory_order_relaxed);
      s.sem_resposta = v.sem_resposta.load(std::memory_order_relaxed);
      s.processo = v.processo.load(std::memory_order_relaxed);
      out = std::move(s);
    }
    // The fence keeps the field reads ahead of the second version read. If the version went from 4
    // to 6 meanwhile, the copy may mix two writings and is made again.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (v.versao.load(std::memory_order_relaxed) == antes) return out;
  }
  return std::nullopt;
}

// Takes the slot for writing; false when another process writes it now.
bool tomar(Vaga& v, std::uint64_t& versao) {
  versao = v.versao.load(std::memory_order_relaxed);
  if (versao % 2 == 1) return false;
  // Of writers that read the same even version, one makes the exchange, say from 4 to 5, and the
  // others get false. On success `versao` still holds 4, which soltar needs.
  if (!v.versao.compare_exchange_strong(versao, versao + 1, std::memory_order_acq_rel)) return false;
  // A reader that sees a field written after this fence also finds the version changed on its
  // second read.
  std::atomic_thread_fence(std::memory_order_release);
  return true;
}

void soltar(Tabela& t, Vaga& v, std::uint64_t versao) {
  // A slot taken at 4 stood at 5 while written and now becomes 6. The count rises afterwards, so
  // whoever sees the new count can also read the slot's new content.
  v.versao.store(versao + 2, std::memory_order_release);
  t.mudancas.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace

void compartilhar_silencios_com_trabalhadores() {
  if (a_tabela.load()) return;
  void* em = ::mmap(nullptr, sizeof(Tabela), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (em == MAP_FAILED)
    throw std::system_error(errno, std::generic_category(), "Falha ao criar a tabela compartilhada de e-SUS calados");
  Tabela* feita = new (em) Tabela();
  Tabela* nenhuma = nullptr;
  // When two threads create the table at once, the one that comes second unmaps its own and the
  // first stays in use.
  if (!a_tabela.compare_exchange_strong(nenhuma, feita)) ::munmap(em, sizeof(Tabela));
}

bool publicar_silencio(const SilencioCompartilhado& s) {
  Tabela* t = a_tabela.load(std::memory_order_acquire);
  if (!t) return false;
  // Its own slot when it has one, else a free one; a slot being written (or
  // left half written by a process killed there) is passed by.
  Vaga* escolhida = nullptr;
  // The search goes on past the first free slot, because the slot already holding this `sufixo`
  // may come later and taking the free one would list it twice.
  for (auto& v : t->vagas) {
    const auto visto = ler_vaga(v);
    if (visto && visto->sufixo == s.sufixo) {
      escolhida = &v;
      break;
    }
    // ler_vaga gives none for a half-written slot too, so the version's parity tells it from a
    // free one.
    if (!visto && !escolhida && v.versao.load(std::memory_order_acquire) % 2 == 0) escolhida = &v;
  }
  if (!escolhida) return false;
  std::uint64_t versao = 0;
  if (!tomar(*escolhida, versao)) return false;
  escrever(escolhida->sufixo, CHAVE, s.sufixo);
  escrever(escolhida->impressao, CHAVE, s.impressao);
  escrever(escolhida->texto, TEXTO, s.texto);
  escrever(escolhida->sqlstate, 8, s.sqlstate);
  escolhida->alcancado.store(s.alcancado, std::memory_order_relaxed);
  escolhida->sem_resposta.store(s.sem_resposta, std::memory_order_relaxed);
  escolhida->processo.store(s.processo, std::memory_order_relaxed);
  escolhida->cheia.store(true, std::memory_order_relaxed);
  soltar(*t, *escolhida, versao);
  return true;
}

void retirar_silencio(std::string_view sufixo) {
  Tabela* t = a_tabela.load(std::memory_order_acquire);
  if (!t) return;
  for (auto& v : t->vagas) {
    const auto visto = ler_vaga(v);
    if (!visto || visto->sufixo != sufixo) continue;
    std::uint64_t versao = 0;
    if (!tomar(v, versao)) continue;
    // Only `cheia` is cleared; the old fields stay but are not read until the slot is filled
    // again. The loop goes on, so another slot with the same `sufixo` is looked at too.
    v.cheia.store(false, std::memory_order_relaxed);
    soltar(*t, v, versao);
  }
}

std::uint64_t mudancas_dos_silencios() {
  Tabela* t = a_tabela.load(std::memory_order_acquire);
  return t ? t->mudancas.load(std::memory_order_acquire) : 0;
}

std::vector<SilencioCompartilhado> silencios_publicados() {
  std::vector<SilencioCompartilhado> out;
  Tabela* t = a_tabela.load(std::memory_order_acquire);
  if (!t) return out;
  // Each entry is consistent in itself, but the list is not a picture of one moment: a slot may
  // change while later ones are read.
  for (auto& v : t->vagas)
    if (auto s = ler_vaga(v)) out.push_back(std::move(*s));
  return out;
}

namespace detail {

void _deixar_vaga_pela_metade(std::size_t vaga) {
  Tabela* t = a_tabela.load(std::memory_order_acquire);
  std::uint64_t versao = 0;
  // The slot is taken and not given back: its version stays odd, so readers find it empty and
  // tomar refuses it.
  if (t && vaga < VAGAS) (void)tomar(t->vagas[vaga], versao);
}

void _esvaziar_silencios_compartilhados() {
  Tabela* t = a_tabela.load(std::memory_order_acquire);
  if (!t) return;
  for (auto& v : t->vagas) {
    std::uint64_t versao = 0;
    if (ler_vaga(v) && tomar(v, versao)) {
      v.cheia.store(false, std::memory_order_relaxed);
      soltar(*t, v, versao);
    }
  }
}

}  // namespace detail

}  // namespace quorvel::pec
