// The clients' PECs known silent, as every process of the web program sees
// them: a small table in memory shared by the leader and the workers it
// starts (an anonymous shared mapping made before the first worker is
// forked, so a worker started again sees it too). A process that finds a
// PEC silent places it; one that finds it answering again takes it out; the
// others read it at their next ask, or within a slice of each wait on that
// PEC, and tell it to their own asks at once. Each slot is written under a
// version that changes atomically (a reader that meets a slot being written
// reads it again), so no process, stopped or killed at any point, holds the
// others up. A process that was never given the table (the load service,
// the messaging worker, a test) keeps its silences to itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quorvel::pec {

// Makes the table, once, before the workers are forked. Throws
// std::system_error when the mapping cannot be made.
void compartilhar_silencios_com_trabalhadores();

// A silence as the table keeps it.
struct SilencioCompartilhado {
  std::string sufixo;
  std::string impressao;
  std::string texto;     // the failure's text
  std::string sqlstate;  // and its code
  bool alcancado = false;     // the failure's `reached`
  bool sem_resposta = false;  // and its `unanswered`
  pid_t processo = 0;      // who placed it
};

// Places (or replaces) the silence of `s.sufixo`; false without a table or a free slot.
bool publicar_silencio(const SilencioCompartilhado& s);
// Takes out the silence of `sufixo`, whoever placed it.
void retirar_silencio(std::string_view sufixo);
// The count of changes of the table so far (0 without a table): a process
// reads the table again only when it changed.
std::uint64_t mudancas_dos_silencios();
// Every silence placed.
std::vector<SilencioCompartilhado> silencios_publicados();

namespace detail {

// Drops every silence of the table (tests).
void _esvaziar_silencios_compartilhados();
// Takes slot `vaga` for writing and leaves it so, as a process killed while
// it wrote there does (tests).
void _deixar_vaga_pela_metade(std::size_t vaga);

}  // namespace detail

}  // namespace quorvel::pec
