/*
 * Matches booking requests with the appointments found in the PEC and writes the outcome back.
 * sincronizar_com_pec reads the requests, lets _candidatos_no_pec link citizens by CPF pseudonym
 * and fetch the appointments, has decidir_registros choose, and then updates the requests and
 * their history. The choice itself uses no database: rows become small records that point back to
 * them, so the vectors of rows must outlive the records and the decision. The public matching
 * functions run the same logic on JSON rows and return copies.
 */
#include "booking/reconciliation.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <unordered_map>
#include <tuple>

#include "auth/person_keys.hpp"
#include "booking/handling.hpp"
#include "booking/history.hpp"
#include "booking/pec_agenda.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/log.hpp"

namespace quorvel::booking {

namespace {

// The member `key` of `o`, or null; read in place, not copied.
const json& field(const json& o, const char* key) {
  // The shared null lives for the whole program, so a missing member can be returned by reference
  // too. A member that is present lives only as long as `o`, so the result must not be kept from a
  // temporary object.
  static const json none;
  if (!o.is_object()) return none;
  const auto it = o.find(key);
  return it == o.end() ? none : *it;
}

// Null becomes empty text here, so the callers can test for a missing value with empty().
std::string text_of(const json& v) { return v.is_null() ? "" : common::to_text(v); }

// "{1,2,3}": an array literal of whole numbers for a bigint[] parameter.
std::string int_array(const std::vector<long long>& values) {
  std::string out = "{";
  out.reserve(values.size() * 8 + 2);
  // A 64-bit number needs at most 20 characters with its sign, so the buffer cannot run out and
  // the result of to_chars needs no check.
  char buf[24];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    const auto r = std::to_chars(buf, buf + sizeof buf, values[i]);
    out.append(buf, r.ptr);
  }
  return out + "}";
}

// A PEC start time as "YYYY-MM-DD HH:MM:SS", so that texts compare in time order.
std::string start_text(const json& v) {
  std::string s = text_of(v);
  // "2025-03-10T08:30:00.000" becomes "2025-03-10 08:30:00": the separator is unified and the
  // fraction cut. Without this, the same moment written in two ways would compare as different.
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  return s.substr(0, std::min<std::size_t>(s.size(), 19));
}

std::vector<long long> sorted_distinct(const std::set<long long>& s) { return {s.begin(), s.end()}; }

// ------------------------------------------------------------------ matching records
//
// A run compares every request with the appointments of its citizen; the
// members it compares are read from the rows once, into these records, and
// the rows themselves are copied only for the appointments chosen.

enum class Situacao { Solicitada, Confirmada, Outra };

// The comparable members of one appointment row. A column that is missing or unreadable stays
// empty, and the matching rules treat an empty member as no match; `row` points into the caller's
// vector.
struct Agendamento {
  const json* row = nullptr;
  std::optional<long long> codigo, status, unidade, cbo, lotacao, prof, cidadao;
  std::optional<Date> dia;
  std::string inicio;  // start_text of hr_inicial_agendado
};

// The comparable members of one request. decidir_registros may change `situacao` and `guardado`
// here to let a request choose again, while the row behind `row` keeps the values as read.
struct Pedido {
  const json* row = nullptr;
  long long id = 0;  // the id as the run files it (0 when unreadable)
  Situacao situacao = Situacao::Outra;
  // `guardado` is the code of the appointment already stored on the request.
  std::optional<long long> guardado, unidade, lotacao, prof, cidadao;
  std::optional<Date> dia;
  std::set<long long> cbos;
  std::string criado;  // text of created_at
};

// A chosen appointment: the row and the two flags its copy carries.
struct Escolha {
  const Agendamento* ag = nullptr;
  bool mesmo_profissional = false;
  bool mesma_data = false;
};

// The whole-number members of a record read from their row columns.
template <class Registro>
void ler_inteiros(Registro& r, const json& row,
                  std::initializer_list<std::pair<std::optional<long long> Registro::*, const char*>> colunas) {
  // Each pair joins a pointer to a member with a column name, so one loop fills either record
  // type.
  for (const auto& [membro, coluna] : colunas) r.*membro = _inteiro(field(row, coluna));
}

Agendamento agendamento_de(const json& row) {
  Agendamento a;
  a.row = &row;
  ler_inteiros(a, row, {{&Agendamento::codigo, "co_seq_agendado"}, {&Agendamento::status, "st_agendado"},
                        {&Agendamento::unidade, "co_unidade_saude"}, {&Agendamento::cbo, "co_cbo"},
                        {&Agendamento::lotacao, "co_lotacao_agendada"}, {&Agendamento::prof, "co_prof"},
                        {&Agendamento::cidadao, "co_cidadao"}});
  const json& inicio = field(row, "hr_inicial_agendado");
  a.dia = _data(inicio);
  a.inicio = start_text(inicio);
  return a;
}

// Any other value, null included, gives Outra; such a request neither keeps a stored appointment
// nor chooses a new one.
Situacao situacao_de(const json& v) {
  if (v == "solicitada") return Situacao::Solicitada;
  if (v == "confirmada") return Situacao::Confirmada;
  return Situacao::Outra;
}

Pedido pedido_de(const json& row) {
  Pedido p;
  p.row = &row;
  p.id = _inteiro(field(row, "id")).value_or(0);
  p.situacao = situacao_de(field(row, "situacao"));
  ler_inteiros(p, row, {{&Pedido::guardado, "pec_agendado_id"}, {&Pedido::unidade, "pec_unidade_id"},
                        {&Pedido::lotacao, "pec_lotacao"}, {&Pedido::prof, "pec_profissional_id"},
                        {&Pedido::cidadao, "pec_cidadao_id"}});
  p.dia = _data(field(row, "data_atendimento"));
  p.cbos = cbos_do_pedido(row);
  p.criado = text_of(field(row, "created_at"));
  return p;
}

// The requested allocation, or else the requested professional on any of
// their allocations.
bool same_professional(const Pedido& p, const Agendamento& a) {
  // The test on p.lotacao is needed because two empty optionals compare equal: without it, a
  // request and an appointment that both lack an allocation would count as the same professional.
  // The next line has the same guard.
  if (p.lotacao && p.lotacao == a.lotacao) return true;
  return p.prof && p.prof == a.prof;
}

// Gives the first reason why the appointment does not answer the request, or an empty text when it
// does; callers test the first character. The order matters for the message: a cancelled
// appointment in another unit is reported as cancelled. The professional is not checked, since a
// different one lowers the rank but does not refuse the match.
const char* motivo(const Pedido& p, const Agendamento& a) {
  if (!a.status || !situacao_pec_vale(*a.status)) return MOTIVO_CANCELADO;
  if (!p.unidade || p.unidade != a.unidade) return "o agendamento do PEC é em outra unidade";
  if (!p.dia || p.dia != a.dia) return "o agendamento do PEC é em outro dia";
  if (!a.cbo || !p.cbos.count(*a.cbo)) return "o agendamento do PEC é com outro tipo de profissional (CBO)";
  return "";
}

json copia_escolhida(const Escolha& e) {
  json chosen = *e.ag->row;
  chosen["mesmo_profissional"] = e.mesmo_profissional;
  chosen["mesma_data"] = e.mesma_data;
  return chosen;
}

// The records point at the elements of `candidatos`, so that vector must stay alive and must not
// be resized while they are in use.
std::vector<Agendamento> agendamentos_de(const std::vector<json>& candidatos) {
  std::vector<Agendamento> out;
  out.reserve(candidatos.size());
  for (const auto& c : candidatos) out.push_back(agendamento_de(c));
  return out;
}

// Goes through the candidates once and keeps the best so far, skipping those without a code, those
// already taken and those that motivo refuses. An appointment at 10:00 with the requested
// professional beats one at 08:00 with somebody else; between two of equal standing the earlier
// start wins, and then the lower code.
std::optional<Escolha> melhor(const Pedido& p, const std::vector<const Agendamento*>& candidatos,
                              const std::set<long long>& usados) {
  const Agendamento* best = nullptr;
  bool best_same = false;
  for (const Agendamento* c : candidatos) {
    if (!c->codigo || usados.count(*c->codigo) || *motivo(p, *c)) continue;
    const bool same = same_professional(p, *c);
    // Ranked by (the requested professional first, start time, code); the first of equals stays.
    if (best) {
      if (same != best_same) {
        if (!same) continue;
      } else if (const int cmp = c->inicio.compare(best->inicio); cmp > 0 || (cmp == 0 && *c->codigo >= *best->codigo)) {
        continue;
      }
    }
    best = c;
    best_same = same;
  }
  if (!best) return std::nullopt;
  // The same-day flag can be fixed to true, because motivo has already refused appointments on
  // another day.
  return Escolha{best, best_same, true};
}

// The choice over request records: confirmed requests keep their stored
// appointment, then waiting requests choose in order of arrival.
std::map<long long, Escolha> escolher(const std::vector<const Pedido*>& pedidos, const std::vector<Agendamento>& candidatos) {
  // The index by code serves the stored appointments and the groups by citizen serve the new
  // choices. An appointment without a citizen can still be found by its code, but it is not
  // offered to a waiting request.
  std::unordered_map<long long, const Agendamento*> por_codigo;
  por_codigo.reserve(candidatos.size());
  std::unordered_map<long long, std::vector<const Agendamento*>> grupos;
  for (const auto& c : candidatos) {
    if (c.cidadao) grupos[*c.cidadao].push_back(&c);
    if (c.codigo) por_codigo[*c.codigo] = &c;
  }
  std::map<long long, Escolha> out;
  std::set<long long> usados;
  for (const Pedido* p : pedidos) {
    if (p->situacao != Situacao::Confirmada || !p->guardado) continue;
    // The code is reserved before the lookup, so a stored appointment absent from the candidates
    // is still denied to others. This whole pass comes before the waiting requests: otherwise one
    // of them could take an appointment that a confirmed request holds.
    usados.insert(*p->guardado);
    auto found = por_codigo.find(*p->guardado);
    if (found == por_codigo.end()) continue;
    const Agendamento& a = *found->second;
    // A stored appointment is kept without asking motivo; decidir_registros has already released
    // those that no longer answer their request. The date flag therefore has to be worked out
    // here.
    out[p->id] = Escolha{&a, same_professional(*p, a), p->dia.has_value() && p->dia == a.dia};
  }
  std::vector<const Pedido*> abertos;
  for (const Pedido* p : pedidos)
    if (p->situacao == Situacao::Solicitada) abertos.push_back(p);
  // The creation texts are compared as text, and equal ones fall back to the lower id, so the
  // result does not depend on the order in which the rows were read.
  std::stable_sort(abertos.begin(), abertos.end(), [](const Pedido* a, const Pedido* b) {
    if (a->criado != b->criado) return a->criado < b->criado;
    return a->id < b->id;
  });
  for (const Pedido* p : abertos) {
    if (!p->cidadao) continue;
    auto group = grupos.find(*p->cidadao);
    if (group == grupos.end()) continue;
    auto chosen = melhor(*p, group->second, usados);
    if (!chosen) continue;
    // Taking the code out of play keeps one appointment from confirming two requests: if two
    // requests fit the same single appointment, the one created first gets it and the other goes
    // on waiting.
    usados.insert(*chosen->ag->codigo);
    out[p->id] = *chosen;
  }
  return out;
}

// The map is walked in key order, so inserting at the end is the right hint for each element.
std::map<long long, json> copias_escolhidas(const std::map<long long, Escolha>& escolhas) {
  std::map<long long, json> out;
  for (const auto& [id, e] : escolhas) out.emplace_hint(out.end(), id, copia_escolhida(e));
  return out;
}

// The decision over records; `escolhas` points into `candidatos`.
struct DecisaoInterna {
  // New choices only; a confirmed request that simply keeps its appointment appears in `escolhas`
  // but not here.
  std::vector<std::pair<long long, Escolha>> confirmar;
  std::vector<long long> reverter;
  // Filled only for the ids in `reverter`.
  std::map<long long, std::string> motivos;
  std::map<long long, Escolha> escolhas;
};

// Decides in three steps: confirmed requests whose stored appointment no longer answers them are
// put back to waiting, escolher then runs over all the requests, and the outcome is sorted into
// confirmations and returns. A request that loses one appointment and finds another in the same
// run is therefore confirmed again without going back to the queue.
DecisaoInterna decidir_registros(const std::vector<json>& pedidos, const std::vector<Agendamento>& candidatos) {
  std::unordered_map<long long, const Agendamento*> por_codigo;
  por_codigo.reserve(candidatos.size());
  for (const auto& c : candidatos)
    if (c.codigo) por_codigo[*c.codigo] = &c;
  DecisaoInterna d;
  std::vector<long long> saiu_do_pec;
  std::map<long long, std::string> saidas;
  std::vector<Pedido> registros;
  registros.reserve(pedidos.size());
  for (const auto& row : pedidos) {
    Pedido p = pedido_de(row);
    if (p.situacao == Situacao::Confirmada && p.guardado) {
      auto found = por_codigo.find(*p.guardado);
      // A stored code that is not among the candidates counts as cancelled, so the candidate list
      // must include the stored appointments and not only those of the requested days.
      const char* m = found == por_codigo.end() ? MOTIVO_CANCELADO : motivo(p, *found->second);
      if (*m) {
        // The request left the PEC: it chooses again as a waiting one.
        saiu_do_pec.push_back(p.id);
        saidas[p.id] = m;
        p.situacao = Situacao::Solicitada;
        // Clearing the stored code also frees it: if the appointment moved to another day, a
        // different request for that day may now take it.
        p.guardado.reset();
      }
    }
    registros.push_back(std::move(p));
  }
  std::vector<const Pedido*> preparados;
  preparados.reserve(registros.size());
  // The pointers are taken only after `registros` is complete, so no later insertion can move the
  // elements they refer to.
  for (const auto& p : registros) preparados.push_back(&p);
  d.escolhas = escolher(preparados, candidatos);
  std::set<long long> confirmados;
  for (const Pedido* p : preparados) {
    auto found = d.escolhas.find(p->id);
    // The record's status is tested, not the row's, so the requests put back to waiting above are
    // included and those that kept their appointment are left out.
    if (p->situacao == Situacao::Solicitada && found != d.escolhas.end()) {
      d.confirmar.emplace_back(p->id, found->second);
      confirmados.insert(p->id);
    }
  }
  // Only the requests that left the PEC and found no replacement go back to the queue, each with
  // the reason noted when it lost its appointment.
  for (long long id : saiu_do_pec) {
    if (confirmados.count(id)) continue;
    d.reverter.push_back(id);
    d.motivos[id] = saidas[id];
  }
  return d;
}

}  // namespace

// The union of the CBO of the requested slot and the CBOs of the requested service; any of them
// satisfies motivo. If neither is readable the set is empty, and no appointment can answer the
// request.
std::set<long long> cbos_do_pedido(const json& pedido) {
  std::set<long long> out;
  if (auto c = _inteiro(field(pedido, "pec_cbo_id"))) out.insert(*c);
  const json& lista = field(pedido, "cbos_do_servico");
  if (lista.is_array())
    for (const auto& c : lista)
      if (auto v = _inteiro(c)) out.insert(*v);
  return out;
}

// Applies the rule of the full run to a single pair; an empty text means that the appointment
// answers the request.
std::string por_que_nao_responde(const json& pedido, const json& ag) {
  return motivo(pedido_de(pedido), agendamento_de(ag));
}

// Does not filter by citizen, unlike the full run, which groups the candidates first; the caller
// passes the appointments to be considered. `usados` holds the codes already taken.
std::optional<json> melhor_agendamento(const json& pedido, const std::vector<json>& candidatos,
                                       const std::set<long long>& usados) {
  const std::vector<Agendamento> registros = agendamentos_de(candidatos);
  std::vector<const Agendamento*> ptrs;
  for (const auto& c : registros) ptrs.push_back(&c);
  const auto e = melhor(pedido_de(pedido), ptrs, usados);
  if (!e) return std::nullopt;
  return copia_escolhida(*e);
}

// Uses the requests as they are: a confirmed one keeps its stored appointment even if that no
// longer answers it. Releasing such requests is the work of decidir.
std::map<long long, json> escolher_agendamentos(const std::vector<json>& pedidos, const std::vector<json>& candidatos) {
  std::vector<Pedido> registros;
  registros.reserve(pedidos.size());
  for (const auto& p : pedidos) registros.push_back(pedido_de(p));
  std::vector<const Pedido*> ptrs;
  ptrs.reserve(registros.size());
  for (const auto& p : registros) ptrs.push_back(&p);
  return copias_escolhidas(escolher(ptrs, agendamentos_de(candidatos)));
}

Decisao decidir(const std::vector<json>& pedidos, const std::vector<json>& candidatos) {
  const std::vector<Agendamento> registros = agendamentos_de(candidatos);
  // The internal decision points into `registros` and through it into `candidatos`, so the chosen
  // rows are copied into the result before the function returns.
  DecisaoInterna i = decidir_registros(pedidos, registros);
  Decisao d;
  for (const auto& [id, e] : i.confirmar) d.confirmar.emplace_back(id, copia_escolhida(e));
  d.reverter = std::move(i.reverter);
  d.motivos = std::move(i.motivos);
  d.escolhas = copias_escolhidas(i.escolhas);
  return d;
}

// ------------------------------------------------------------------ linking by CPF pseudonym

std::string _intervalo_da_rebusca() { return std::to_string(REBUSCA_DO_CIDADAO_SEGUNDOS / 60) + " minutes"; }

// Finds PEC records for people of whom only a hash and a masked CPF are at hand. The six digits
// shown by the mask narrow the query, and the hash of each CPF returned then decides, since many
// people can share those digits. A mask that reads 456789, for example, fetches 12345678901, whose
// digits 4 to 9 they are. The result is keyed by hash.
std::map<std::string, json> _cadastros_pelo_cpf(pec::Cursor& cur, const std::string& base,
                                                const std::vector<json>& pessoas) {
  std::set<std::string> wanted, middles;
  for (const auto& p : pessoas) {
    const std::string h = text_of(field(p, "cpf_hash"));
    if (!h.empty()) wanted.insert(h);
    const std::string digits = auth::digitos(json(text_of(field(p, "cpf_mascara"))));
    if (digits.size() == 6) middles.insert(digits);
  }
  std::map<std::string, json> out;
  // Without a hash there is nothing to recognise and without six visible digits nothing to search
  // for, so the PEC is not queried.
  if (wanted.empty() || middles.empty()) return out;
  std::string literal = "{";
  for (const auto& m : middles) literal += (literal.size() > 1 ? "," : "") + m;  // digits only
  literal += "}";
  cur.execute(
      "SELECT co_seq_cidadao, nu_cpf, dt_nascimento FROM tb_cidadao"
      " WHERE substr(regexp_replace(COALESCE(nu_cpf, ''), '[^0-9]', '', 'g'), 4, 6) = ANY($1::text[])"
      " ORDER BY st_ativo DESC NULLS LAST, co_seq_cidadao ASC",
      {literal});
  for (const auto& row : cur.fetchall()) {
    const std::string h = auth::cpf_hash(json(base), row["nu_cpf"]);
    // The first row of a hash stays. The query puts active records first and then the lower code,
    // so an inactive duplicate does not replace an active record.
    if (!wanted.count(h) || out.count(h)) continue;
    json rec = {{"pec_cidadao_id", _inteiro(row["co_seq_cidadao"]).value_or(0)}};
    if (!row["dt_nascimento"].is_null()) rec["dt_nascimento"] = row["dt_nascimento"];
    out[h] = std::move(rec);
  }
  return out;
}

// Links pending citizens to their PEC record and returns how many were found. The PEC is read
// through `cur`, while the updates go through a separate cursor on the application's own database.
long long _ligar_cidadaos_ao_pec(pec::Cursor& cur, const std::string& base, const std::string& sufixo) {
  const db::Rows pendentes = db::fetch_all(CONSULTA_CIDADAOS_PENDENTES, {sufixo, _intervalo_da_rebusca()});
  if (pendentes.empty()) return 0;
  const auto achados = _cadastros_pelo_cpf(cur, base, pendentes);
  std::vector<std::pair<long long, json>> found;
  std::vector<long long> missing;
  for (const auto& p : pendentes) {
    auto it = achados.find(text_of(p["cpf_hash"]));
    if (it != achados.end()) found.emplace_back(_inteiro(p["id"]).value_or(0), it->second);
    else missing.push_back(_inteiro(p["id"]).value_or(0));
  }
  db::cursor(true, [&](db::Cursor& w) {
    for (const auto& [id, rec] : found) {
      // The age counts as checked only if the PEC record has a birth date; without one, COALESCE
      // keeps the date already stored.
      const bool nasc = rec.contains("dt_nascimento");
      w.execute("UPDATE public.agenda_cidadao SET pec_cidadao_id = $1, pec_busca_em = NOW(),"
                " dt_nascimento = COALESCE($2::date, dt_nascimento), idade_conferida_pec = $3, updated_at = NOW()"
                " WHERE id = $4",
                {rec["pec_cidadao_id"].get<long long>(), nasc ? db::Param(text_of(rec["dt_nascimento"])) : db::Param(),
                 nasc, id});
    }
    // Those not found get only the time of the search, in one statement, and their other data
    // stays as it was.
    if (!missing.empty())
      w.execute("UPDATE public.agenda_cidadao SET pec_busca_em = NOW() WHERE id = ANY($1::bigint[])",
                {int_array(missing)});
  });
  return static_cast<long long>(found.size());
}

// Does for the responsible adult on a request what _ligar_cidadaos_ao_pec does for the citizen,
// but writes to the request row and stores no PEC code.
long long _conferir_responsaveis_no_pec(pec::Cursor& cur, const std::string& base, const std::string& sufixo) {
  const db::Rows pendentes = db::fetch_all(CONSULTA_RESPONSAVEIS_PENDENTES, {sufixo, _intervalo_da_rebusca()});
  if (pendentes.empty()) return 0;
  const auto achados = _cadastros_pelo_cpf(cur, base, pendentes);
  long long count = 0;
  db::cursor(true, [&](db::Cursor& w) {
    std::vector<long long> missing;
    for (const auto& p : pendentes) {
      const long long id = _inteiro(p["id"]).value_or(0);
      auto it = achados.find(text_of(p["cpf_hash"]));
      if (it == achados.end()) {
        missing.push_back(id);
        continue;
      }
      const bool nasc = it->second.contains("dt_nascimento");
      w.execute("UPDATE public.agenda_solicitacao SET responsavel_dt_nascimento = COALESCE($1::date, responsavel_dt_nascimento),"
                " responsavel_conferido_pec = $2, responsavel_busca_em = NOW() WHERE id = $3",
                {nasc ? db::Param(text_of(it->second["dt_nascimento"])) : db::Param(), nasc, id});
      // A record without a birth date is counted as found too, although the adult is then stored
      // as not checked.
      ++count;
    }
    if (!missing.empty())
      w.execute("UPDATE public.agenda_solicitacao SET responsavel_busca_em = NOW() WHERE id = ANY($1::bigint[])",
                {int_array(missing)});
  });
  return count;
}

// ------------------------------------------------------------------ candidate appointments

std::vector<json> _candidatos_no_pec(const std::string& base, std::vector<json>& pedidos) {
  const std::string sufixo = db::safe_base_suffix(base);
  PecLease lease(base);
  pec::Cursor cur = lease.conexao().cursor();
  _conferir_responsaveis_no_pec(cur, base, sufixo);
  // The requests were read before this step, so their citizen codes may be out of date once a link
  // has been made. The codes are read again and written into `pedidos`, which the caller goes on
  // using; without that, a citizen linked just now would have to wait for the next run.
  if (_ligar_cidadaos_ao_pec(cur, base, sufixo) != 0) {
    std::set<long long> ids;
    for (const auto& p : pedidos)
      if (auto id = _inteiro(field(p, "id_cidadao"))) ids.insert(*id);
    std::map<long long, long long> links;
    for (const auto& row : db::fetch_all("SELECT id, pec_cidadao_id FROM public.agenda_cidadao WHERE id = ANY($1::bigint[])",
                                         {int_array(sorted_distinct(ids))})) {
      const auto link = _inteiro(row["pec_cidadao_id"]);
      if (link && *link != 0) links[*_inteiro(row["id"])] = *link;
    }
    for (auto& p : pedidos) {
      const auto id = _inteiro(field(p, "id_cidadao"));
      if (id && links.count(*id)) p["pec_cidadao_id"] = links[*id];
    }
  }
  // Appointments are looked up in two ways, by citizen and by the code stored on a request; the
  // second finds a stored appointment even when the request has no citizen code.
  std::set<long long> codigos, guardados;
  for (const auto& p : pedidos) {
    if (auto c = _inteiro(field(p, "pec_cidadao_id")); c && *c != 0) codigos.insert(*c);
    if (auto a = _inteiro(field(p, "pec_agendado_id")); a && *a != 0) guardados.insert(*a);
  }
  std::vector<json> out;
  if (codigos.empty() && guardados.empty()) return out;
  // Maps each PEC code of a citizen to the code that the requests hold, starting with each code
  // mapped to itself. If a request holds 10 and the PEC also knows that citizen as 12, the map
  // becomes 10 to 10 and 12 to 10.
  std::map<long long, long long> equivalente;
  for (long long c : codigos) equivalente[c] = c;
  if (!codigos.empty()) {
    cur.execute(CONSULTA_EQUIVALENTES, {int_array(sorted_distinct(codigos))});
    for (const auto& row : cur.fetchall()) {
      const auto outro = _inteiro(row["outro"]), guardado = _inteiro(row["guardado"]);
      // An existing entry is not replaced, so a code that a request itself holds keeps pointing to
      // itself.
      if (outro && guardado && !equivalente.count(*outro)) equivalente[*outro] = *guardado;
    }
  }
  // One date span covers all the requests, with today standing in for a missing date. The end sent
  // is the day after the last one: requests for 10 and 12 March give 10 and 13 March.
  const Date today = hoje();
  std::optional<Date> first, last;
  for (const auto& p : pedidos) {
    const Date d = _data(field(p, "data_atendimento")).value_or(today);
    if (!first || d < *first) first = d;
    if (!last || d > *last) last = d;
  }
  std::vector<long long> chaves;
  for (const auto& [k, v] : equivalente) chaves.push_back(k);
  cur.execute(CONSULTA_CANDIDATOS,
              {int_array(chaves), iso(*first), iso(*last + std::chrono::days{1}), int_array(sorted_distinct(guardados))});
  for (auto& row : cur.fetchall()) {
    const auto cid = _inteiro(row["co_cidadao"]);
    // The citizen code is rewritten to the one on the request, because escolher groups by exactly
    // that value; an appointment filed under 12 would otherwise not be offered to the request that
    // holds 10.
    if (cid && equivalente.count(*cid)) row["co_cidadao"] = equivalente[*cid];
    out.push_back(std::move(row));
  }
  lease.close();
  return out;
}

// ------------------------------------------------------------------ the run

namespace {

// A null citizen reads the requests of the whole base; otherwise a third parameter is added
// together with its condition, and the two must stay in step.
db::Rows pedidos_a_conciliar(const std::string& sufixo, const json& id_cidadao) {
  std::string sql = CONSULTA_PEDIDOS;
  db::Params params = {sufixo, DIAS_DEPOIS_DA_DATA_PEDIDA};
  if (!id_cidadao.is_null()) {
    sql += " AND s.id_cidadao = $3";
    params.emplace_back(inteiro(id_cidadao, "Cidadão inválido."));
  }
  db::Rows rows = db::fetch_all(sql, params);
  // The CBOs of a service are read once per service, not once per request.
  std::set<long long> servicos;
  for (const auto& r : rows)
    if (auto s = _inteiro(r["id_servico"])) servicos.insert(*s);
  std::map<long long, json> cbos;
  if (!servicos.empty())
    for (const auto& r : db::fetch_all(
             "SELECT ps.id_servico, array_to_json(array_agg(DISTINCT v.pec_cbo_id ORDER BY v.pec_cbo_id)) AS cbos"
             " FROM public.agenda_periodo_servico ps JOIN public.agenda_vaga_periodo vp ON vp.id = ps.id_periodo"
             " JOIN public.agenda_vaga v ON v.id = vp.id_vaga"
             " WHERE ps.base = $1 AND ps.id_servico = ANY($2::bigint[]) AND v.pec_cbo_id IS NOT NULL"
             " GROUP BY ps.id_servico",
             {sufixo, int_array(sorted_distinct(servicos))}))
      cbos[*_inteiro(r["id_servico"])] = r["cbos"];
  // The service leaves the row before its CBOs join it: the row keeps its
  // block (a row is read with room for its columns only, and a member added
  // to a full block would copy the others).
  for (auto& r : rows) {
    const auto s = _inteiro(field(r, "id_servico"));
    // A service without known CBOs gets an empty list, which leaves cbos_do_pedido with the CBO of
    // the slot alone.
    json lista = s && cbos.count(*s) ? cbos[*s] : json::array();
    r.erase("id_servico");
    r["cbos_do_servico"] = std::move(lista);
  }
  return rows;
}

// The code stored before the change, for the history, or null if there was none.
json anterior(const json& row) {
  const auto a = _inteiro(field(row, "pec_agendado_id"));
  return a ? json(*a) : json();
}

}  // namespace

// One full run for a base, or for one citizen of it. The order is fixed: _candidatos_no_pec may
// update the citizen codes in `pedidos`, so the decision must come after it. `pedidos` and
// `candidatos` must then stay unchanged to the end, as the decision and the index by id point into
// them.
ResultadoDaSincronizacao sincronizar_com_pec(const std::string& base, const json& id_cidadao) {
  const std::string sufixo = db::safe_base_suffix(base);
  ResultadoDaSincronizacao out;
  std::vector<json> pedidos = pedidos_a_conciliar(sufixo, id_cidadao);
  if (pedidos.empty()) return out;
  const std::vector<json> candidatos = _candidatos_no_pec(base, pedidos);
  const std::vector<Agendamento> registros = agendamentos_de(candidatos);
  const DecisaoInterna decisao = decidir_registros(pedidos, registros);
  // The requests as read, by id: only those a decision touches are looked at.
  std::unordered_map<long long, const json*> originais;
  originais.reserve(pedidos.size());
  for (const auto& p : pedidos) originais.emplace(_inteiro(p["id"]).value_or(0), &p);
  const auto original = [&](long long id) -> const json& {
    static const json none;
    const auto it = originais.find(id);
    return it == originais.end() ? none : *it->second;
  };

  // Nothing is opened for writing when the decision changes nothing. Returns come before
  // confirmations, so an appointment released by one request is already cleared from it when
  // another request takes it.
  if (!decisao.reverter.empty() || !decisao.confirmar.empty()) db::cursor(true, [&](db::Cursor& cur) {
    for (long long id : decisao.reverter) {
      // The status is tested again in the update, because the request may have changed since it
      // was read. If no row comes back, the request is skipped: it gets no history entry and is
      // not reported as returned.
      if (!cur.execute("UPDATE public.agenda_solicitacao SET situacao = 'solicitada', pec_agendado_id = NULL,"
                       " pec_agendado_em = NULL, tratado_por = '', tratado_em = NULL, updated_at = NOW()"
                       " WHERE base = $1 AND id = $2 AND situacao = 'confirmada' RETURNING id",
                       {sufixo, id})
               .fetchone())
        continue;
      out.revertidas.push_back(id);
      auto m = decisao.motivos.find(id);
      Documentos docs;
      docs.detalhe = json{{"agendado_anterior", anterior(original(id))},
                          {"motivo", m == decisao.motivos.end() || m->second.empty() ? MOTIVO_CANCELADO : m->second}};
      registrar(cur, sufixo, "solicitacao", id, "voltou_fila", "", docs, PELO_PEC);
    }
    for (const auto& [id, escolha] : decisao.confirmar) {
      const json& ag = *escolha.ag->row;
      const long long novo = escolha.ag->codigo.value_or(0);
      const json quando = field(ag, "hr_inicial_agendado");
      // The same guard as above, but it also accepts a confirmed request, since one that changes
      // appointment was never set back in the database. COALESCE keeps the time of a first
      // handling.
      if (!cur.execute("UPDATE public.agenda_solicitacao SET situacao = 'confirmada', pec_agendado_id = $1,"
                       " pec_agendado_em = $2::timestamp, tratado_por = $3, tratado_em = COALESCE(tratado_em, NOW()),"
                       " updated_at = NOW() WHERE base = $4 AND id = $5 AND situacao IN ('solicitada', 'confirmada')"
                       " RETURNING id",
                       {novo, db::Param::from_json(quando), TRATADO_PELO_PEC, sufixo, id})
               .fetchone())
        continue;
      out.confirmadas.push_back(id);
      // The row still shows the status as read, although the decision treated the request as
      // waiting. This separates an appointment that was replaced, "remarcado_pec", from a first
      // confirmation, "confirmado_pec".
      const json& antes = original(id);
      Documentos docs;
      docs.detalhe = json{{"agendado_id", novo}, {"quando", quando}, {"agendado_anterior", anterior(antes)}};
      registrar(cur, sufixo, "solicitacao", id,
                field(antes, "situacao") == "confirmada" ? "remarcado_pec" : "confirmado_pec", "", docs, PELO_PEC);
    }
  });
  if (!out.confirmadas.empty() || !out.revertidas.empty())
    log::channel("app.agenda_tratamento")
        ->info("Agenda {}: PEC confirmou {} e devolveu {} pedido(s) para a fila", sufixo, out.confirmadas.size(),
               out.revertidas.size());
  // Reports each chosen appointment, including those that confirmed requests merely kept, and does
  // so even if the update above skipped the request.
  for (const auto& [id, e] : decisao.escolhas)
    out.achados.emplace_hint(out.achados.end(), id, _descrever(*e.ag->row, e.mesmo_profissional, e.mesma_data));
  return out;
}

}  // namespace quorvel::booking
