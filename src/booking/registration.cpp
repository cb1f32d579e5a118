/*
 * Turns a citizen's choice of slot, date and service into a request row in state 'solicitada', or
 * throws a SolicitacaoRecusada holding a message for the citizen and a code for the caller. The
 * interval entry point reduces a list of candidate slots to distinct ids and tries the single-slot
 * registration on them in order until one accepts. A registration first checks person, date,
 * period and service with plain reads. It then opens one transaction that locks the citizen,
 * applies the request limits, locks the period, counts occupancy and inserts the request with its
 * history entry. That order matters, because the limits and the count hold only while their locks
 * are held.
 */
#include "booking/registration.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>

#include "booking/calendar.hpp"
#include "booking/citizen.hpp"
#include "booking/citizen_rules.hpp"
#include "booking/history.hpp"
#include "booking/rules_links.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/secret_box.hpp"

namespace quorvel::booking {

namespace {

// Refusals that concern the slot tried rather than the person, so another candidate may still
// succeed. The interval loop goes on for these codes and rethrows every other one.
const std::set<std::string> RECUSAS_DA_AGENDA = {"vaga_lotada", "vaga_inexistente", "vaga_fechada",
                                                 "data_fora_da_janela", "servico_fora_da_vaga"};
constexpr const char* LOTADA = "Este horário acabou de ser preenchido. Escolha outro horário.";
constexpr const char* FORA_DA_JANELA = "Esta data não está aberta para pedido. Escolha uma das datas oferecidas.";

// Builds a PostgreSQL array literal such as {a,b} for the ANY($n::text[]) filters. A size above 1
// means a state already follows the brace, so a comma is due. The states go in unquoted and must
// therefore hold no commas, braces or quotes.
std::string occupying() {
  std::string out = "{";
  for (const auto& s : SITUACOES_QUE_OCUPAM()) out += (out.size() > 1 ? "," : "") + s;
  return out + "}";
}

// Reads the column n of a COUNT query; a missing row or a null counts as zero.
long long count_of(const std::optional<db::Row>& row) {
  if (!row || (*row)["n"].is_null()) return 0;
  return inteiro((*row)["n"]);
}

std::mutex& draw_mutex() {
  static std::mutex m;
  return m;
}
// Process-wide replacement for the protocol draw, empty by default. Touch it only while holding
// draw_mutex().
std::function<std::string()>& draw_override() {
  static std::function<std::string()> f;
  return f;
}

std::string draw_protocol() {
  {
    // The replacement runs with the mutex held, so it must not call back into _definir_protocolo
    // or draw_protocol: the mutex is not recursive. The block releases it before the ordinary
    // draw.
    std::lock_guard lock(draw_mutex());
    if (draw_override()) return draw_override()();
  }
  return _protocolo();
}

// Zero means that no service was chosen. The empty optional makes the service checks be skipped
// and the request be stored without a service.
std::optional<long long> service_of(const json& id_servico) {
  const long long id = inteiro_ou_zero(id_servico, "Serviço inválido.");
  return id == 0 ? std::nullopt : std::optional<long long>(id);
}

}  // namespace

namespace detail {
// Passing an empty function brings back the random draw.
void _definir_protocolo(std::function<std::string()> sorteio) {
  std::lock_guard lock(draw_mutex());
  draw_override() = std::move(sorteio);
}
}  // namespace detail

// Builds AG-, two digits of the year, two of the month, and three random bytes in hex: March 2025
// with bytes 0A, FF and 3C gives AG-2503-0AFF3C. The month is taken in UTC, so near midnight at a
// month's end it can differ from the local one. Three bytes allow 16,777,216 values a month, so
// clashes are possible and the insert has to handle them.
std::string _protocolo(std::optional<std::chrono::sys_seconds> agora) {
  using namespace std::chrono;
  const sys_seconds t = agora.value_or(time_point_cast<seconds>(system_clock::now()));
  const year_month_day ymd{floor<days>(t)};
  const std::string bytes = secret_box::random_bytes(3);
  char buf[32];
  // The casts to unsigned char keep each byte at two digits. Where char is signed, FF would
  // otherwise be widened to a negative int and print as FFFFFFFF.
  std::snprintf(buf, sizeof buf, "AG-%02d%02u-%02X%02X%02X", static_cast<int>(ymd.year()) % 100,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned char>(bytes[0]),
                static_cast<unsigned char>(bytes[1]), static_cast<unsigned char>(bytes[2]));
  return buf;
}

// Throws at the first limit reached, going from the most specific reason to the broadest. The
// cursor must be that of the transaction already holding the citizen's row lock; otherwise two
// simultaneous requests of one person could both read the counts before either had inserted.
void _conferir_freios(db::Cursor& cur, const std::string& sufixo, long long id_cidadao, const std::string& dispositivo,
                      std::optional<long long> id_servico, const Date& referencia, long long limite_abertos) {
  const auto ultimo =
      cur.execute("SELECT protocolo, EXTRACT(EPOCH FROM (NOW() - created_at))::float8 AS segundos"
                  " FROM public.agenda_solicitacao WHERE base = $1 AND id_cidadao = $2 ORDER BY created_at DESC LIMIT 1",
                  {sufixo, id_cidadao})
          .fetchone();
  if (ultimo) {
    // NOW() is the start of the transaction in PostgreSQL, so time spent waiting for the citizen's
    // lock does not count towards the interval. A value that is not a number is read as 0 and
    // refuses the request.
    const double segundos = (*ultimo)["segundos"].is_number() ? (*ultimo)["segundos"].get<double>() : 0.0;
    if (segundos < INTERVALO_MINIMO_ENTRE_PEDIDOS_S)
      throw SolicitacaoRecusada("Você acabou de enviar um pedido (protocolo " + _texto((*ultimo)["protocolo"]) +
                                    "). Espere alguns segundos antes de fazer outro.",
                                "muito_rapido");
  }
  // Only dates from referencia onwards count, so an old request whose day has passed does not
  // block a new one for the same service.
  if (id_servico) {
    const auto mesmo = cur.execute(
                              "SELECT protocolo, data_atendimento FROM public.agenda_solicitacao WHERE base = $1"
                              " AND id_cidadao = $2 AND id_servico = $3 AND data_atendimento >= $4::date"
                              " AND situacao = ANY($5::text[]) ORDER BY data_atendimento LIMIT 1",
                              {sufixo, id_cidadao, *id_servico, iso(referencia), occupying()})
                           .fetchone();
    if (mesmo) {
      const auto dia = _data((*mesmo)["data_atendimento"]);
      throw SolicitacaoRecusada("Você já tem um pedido deste mesmo atendimento para " + (dia ? dia_mes_ano(*dia) : "") +
                                    ", protocolo " + _texto((*mesmo)["protocolo"]) + ". Aguarde a equipe confirmar.",
                                "ja_tem_pedido_do_servico");
    }
  }
  const long long abertos = count_of(
      cur.execute("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao WHERE base = $1 AND id_cidadao = $2"
                  " AND data_atendimento >= $3::date AND situacao = ANY($4::text[])",
                  {sufixo, id_cidadao, iso(referencia), occupying()})
          .fetchone());
  if (abertos >= limite_abertos) {
    if (limite_abertos == 1)
      throw SolicitacaoRecusada(
          "Você já tem um pedido em aberto. Espere a equipe responder a ele antes de pedir outro.", "muitos_abertos");
    throw SolicitacaoRecusada("Você já tem " + std::to_string(limite_abertos) +
                                  " pedidos em aberto. Espere a equipe responder a eles antes de pedir outro.",
                              "muitos_abertos");
  }
  const long long do_dia = count_of(
      cur.execute("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao WHERE base = $1 AND id_cidadao = $2"
                  " AND created_at > NOW() - INTERVAL '24 hours'",
                  {sufixo, id_cidadao})
          .fetchone());
  // Counts requests in every situation over a rolling 24 hours, not a calendar day. The larger of
  // the two limits applies, so that a client allowing many open requests is not stopped earlier by
  // the daily constant: with a constant of 5 and limite_abertos of 8, the eighth request still
  // passes.
  if (do_dia >= std::max<long long>(LIMITE_DIA_POR_PESSOA, limite_abertos))
    throw SolicitacaoRecusada("Muitos pedidos para a mesma pessoa hoje. Tente de novo amanhã ou procure sua unidade.",
                              "limite_do_dia");
  // Without this exit, all requests lacking a device identifier would be counted together as one
  // device.
  if (dispositivo.empty()) return;
  const long long do_aparelho = count_of(
      cur.execute("SELECT COUNT(*)::int AS n FROM public.agenda_solicitacao WHERE base = $1 AND dispositivo = $2"
                  " AND created_at > NOW() - INTERVAL '24 hours'",
                  {sufixo, dispositivo})
          .fetchone());
  if (do_aparelho >= std::max<long long>(LIMITE_DIA_POR_DISPOSITIVO, limite_abertos))
    throw SolicitacaoRecusada("Muitos pedidos saíram deste aparelho nas últimas horas. Tente de novo amanhã ou procure"
                              " sua unidade de saúde.",
                              "limite_do_aparelho");
}

// Returns the summary shown to the citizen. The checks before the transaction hold no lock, so
// whatever depends on other people's requests is decided again inside it.
json registrar_pedido(const std::string& base, long long id_cidadao, long long id_vaga, const Pedido& pedido) {
  const std::string sufixo = db::safe_base_suffix(base);
  // This one reference day drives the age, the date window and the open-request limits. The limits
  // based on created_at follow the database clock instead.
  const Date ref = pedido.hoje.value_or(hoje());
  const auto cidadao = db::fetch_one(
      "SELECT id, dt_nascimento, sexo, cpf_hash FROM public.agenda_cidadao WHERE id = $1 AND base = $2",
      {id_cidadao, sufixo});
  if (!cidadao) throw SolicitacaoRecusada("Informe seus dados de novo para continuar.", "sem_identificacao");
  const json contato = pedido.contato.is_object() ? pedido.contato : json::object();
  auto campo = [&](const char* k) { return _texto(contato.value(k, json(""))); };
  // Age is counted on the reference day, not on the wished date, so someone who comes of age
  // between the two still needs a guardian. Giving the citizen's own CPF as the guardian's is
  // refused like giving none.
  const auto idade = _idade((*cidadao)["dt_nascimento"], json(iso(ref)));
  if (idade && *idade < IDADE_MINIMA) {
    const std::string responsavel = campo("responsavel_cpf_hash");
    if (responsavel.empty() || responsavel == _texto((*cidadao)["cpf_hash"]))
      throw SolicitacaoRecusada("Para menores de 18 anos, informe um responsável maior de idade.", "responsavel_nome");
  }
  const auto dia = _data(pedido.data_atendimento);
  if (!dia) throw SolicitacaoRecusada("Escolha uma data para o atendimento.", "data_ausente");
  const db::Row vaga = _vaga_publicada(sufixo, id_vaga);
  const long long dia_semana = vaga["dia_semana"].is_number() ? vaga["dia_semana"].get<long long>() : 0;
  // The wished date must be one of the dates generated for the slot's weekday, which checks both
  // the weekday and the window at once.
  const auto datas = proximas_datas(dia_semana, JANELA_SEMANAS, ref);
  if (std::find(datas.begin(), datas.end(), *dia) == datas.end())
    throw SolicitacaoRecusada(FORA_DA_JANELA, "data_fora_da_janela");
  const std::optional<long long> id_servico = service_of(pedido.id_servico);
  // The period valid on that date for that service decides the capacity and the services offered,
  // so its id is used for the service lookup and for the lock below.
  const auto periodo = periodo_que_vale(sufixo, id_vaga, *dia, id_servico);
  if (!periodo) throw SolicitacaoRecusada(FORA_DA_JANELA, "data_fora_da_janela");
  const long long id_periodo = inteiro((*periodo)["id"]);
  std::optional<db::Row> servico;
  // The join requires the service to be offered by this very period, besides being active and
  // belonging to the same client.
  if (id_servico) {
    servico = db::fetch_one(
        "SELECT s.* FROM public.agenda_servico s JOIN public.agenda_periodo_servico ps ON ps.id_servico = s.id"
        " AND ps.id_periodo = $3 WHERE s.id = $1 AND s.base = $2 AND s.ativo",
        {*id_servico, sufixo, id_periodo});
    if (!servico) throw SolicitacaoRecusada("Este horário não atende mais o serviço escolhido.", "servico_fora_da_vaga");
    if (auto motivo = servico_permitido_para(*servico, idade, json(_texto((*cidadao)["sexo"]))))
      throw SolicitacaoRecusada(*motivo, "servico_nao_se_aplica");
  }
  // Cut before use, so that the device limit compares the same text that the insert stores.
  const std::string dispositivo = common::cut(_texto(json(pedido.dispositivo)), 64);
  // A zero limit means the default applies, not that requests are forbidden.
  long long limite = inteiro_ou_zero(regras(base)["limite_pedidos_abertos"]);
  if (limite == 0) limite = LIMITE_ABERTOS_POR_PESSOA;

  const std::string servico_nome = servico ? _texto((*servico)["nome"]) : "";
  const std::string hora_inicio = _texto(vaga["hora_inicio"]);
  const std::string hora_fim = _texto(vaga["hora_fim"]);
  // Only a JSON boolean true marks the guardian as checked; a text "true" or a number 1 is stored
  // as false.
  const json conferido_valor = contato.value("responsavel_conferido_pec", json(false));
  const bool conferido = conferido_valor.is_boolean() && conferido_valor.get<bool>();
  std::string protocolo;
  db::cursor(true, [&](db::Cursor& cur) {
    // Makes a second request of the same citizen wait here until the first transaction ends, so
    // that the limits below see its row.
    cur.execute("SELECT id FROM public.agenda_cidadao WHERE id = $1 AND base = $2 FOR UPDATE", {id_cidadao, sufixo});
    _conferir_freios(cur, sufixo, id_cidadao, dispositivo, id_servico, ref, limite);
    // The citizen's own row is written while only its lock is held, so that
    // the period's lock covers just the count and the insert.
    const std::string telefone = common::cut(campo("telefone"), 20);
    // An empty phone keeps the stored one and leaves updated_at alone, while ultimo_acesso is
    // renewed either way.
    cur.execute("UPDATE public.agenda_cidadao SET ultimo_acesso = NOW(), telefone = CASE WHEN $2 <> '' THEN $2"
                " ELSE telefone END, updated_at = CASE WHEN $2 <> '' THEN NOW() ELSE updated_at END WHERE id = $1",
                {id_cidadao, telefone});
    // Serialises bookings in the same period, so that no other one can insert between the count
    // and the insert. The capacity is read from the locked row, not from the earlier reading,
    // which may have aged.
    const auto trava = cur.execute("SELECT vagas FROM public.agenda_vaga_periodo WHERE id = $1 AND base = $2 FOR UPDATE",
                                   {id_periodo, sufixo})
                           .fetchone();
    if (!trava) throw SolicitacaoRecusada("Este horário não existe mais.", "vaga_inexistente");
    // A null capacity becomes 0, which refuses every request as full. With a capacity of 3, two
    // occupants let a request through and three refuse it.
    const long long capacidade = (*trava)["vagas"].is_null() ? 0 : inteiro((*trava)["vagas"]);
    // The citizen's own open request for this slot and day, and the slot's occupancy, in one reading.
    const auto lido = cur.execute(
                             "SELECT COUNT(*)::int AS n, MIN(protocolo) FILTER (WHERE id_cidadao = $4) AS repetido"
                             " FROM public.agenda_solicitacao WHERE base = $1 AND id_vaga = $2"
                             " AND data_atendimento = $3::date AND situacao = ANY($5::text[])",
                             {sufixo, id_vaga, iso(*dia), id_cidadao, occupying()})
                          .fetchone();
    // Tested before the capacity: a citizen's own request may be what fills the slot, and a
    // "vaga_lotada" answer would send the interval loop on to book another slot.
    if (!(*lido)["repetido"].is_null())
      throw SolicitacaoRecusada("Você já pediu este mesmo horário. Protocolo " + _texto((*lido)["repetido"]) + ".",
                                "pedido_repetido");
    if (count_of(lido) >= capacidade) throw SolicitacaoRecusada(LOTADA, "vaga_lotada");
    // A protocol already taken this month is drawn again, inside the same transaction.
    std::optional<long long> id_pedido;
    // On a clash DO NOTHING returns no row, which leads to another draw. A unique-key error would
    // instead abort the whole PostgreSQL transaction.
    for (int draw = 0; draw < SORTEIOS_DE_PROTOCOLO && !id_pedido; ++draw) {
      protocolo = draw_protocol();
      const auto row =
          cur.execute(
                 "INSERT INTO public.agenda_solicitacao (base, protocolo, id_vaga, id_cidadao, id_servico, servico_nome,"
                 " data_atendimento, hora_inicio, hora_fim, tipo, especialidade, dispositivo, responsavel_nome,"
                 " responsavel_cpf_hash, responsavel_cpf_mascara, responsavel_telefone, responsavel_dt_nascimento,"
                 " responsavel_conferido_pec, responsavel_busca_em, situacao) VALUES ($1, $2, $3, $4, $5, $6, $7::date,"
                 " $8, $9, $10, '', $11, $12, $13, $14, $15, $16::date, $17, NOW(), 'solicitada')"
                 " ON CONFLICT (base, protocolo) DO NOTHING RETURNING id",
                 {sufixo, protocolo, id_vaga, id_cidadao, id_servico, servico_nome, iso(*dia), hora_inicio, hora_fim,
                  servico ? _texto((*servico)["tipo"]) : std::string(), dispositivo, campo("responsavel_nome"),
                  campo("responsavel_cpf_hash"), campo("responsavel_cpf_mascara"), campo("responsavel_telefone"),
                  db::Param::from_json(contato.value("responsavel_dt_nascimento", json())),
                  conferido})
              .fetchone();
      if (row) id_pedido = inteiro((*row)["id"]);
    }
    // Not a SolicitacaoRecusada, so the interval loop does not catch it and tries no further slot.
    if (!id_pedido) throw std::runtime_error("Não foi possível sortear um protocolo livre para o pedido.");
    const std::string profissional = common::upper(_texto(vaga["profissional"]));
    // Written through the same cursor, so that the history entry belongs to the transaction of the
    // request it describes.
    registrar(cur, sufixo, "solicitacao", json(*id_pedido), "pediu", protocolo,
              Documentos{std::nullopt, std::nullopt,
                         json{{"protocolo", protocolo}, {"servico", servico_nome}, {"data", iso(*dia)},
                              {"hora", hora_inicio}, {"hora_fim", hora_fim}, {"unidade", _texto(vaga["unidade"])},
                              {"profissional", profissional}}},
              PELO_PACIENTE);
  });
  return json{{"protocolo", protocolo},
              {"servico", servico_nome},
              {"data_atendimento", iso(*dia)},
              {"hora_inicio", hora_inicio},
              {"hora_fim", hora_fim},
              {"periodo", periodo_do_horario(hora_inicio, hora_fim)},
              {"unidade", _texto(vaga["unidade"])},
              {"dia_nome", dia_nome(dia_semana)}};
}

// Books the first candidate that accepts, in the order given. The candidates are treated as
// alternatives for the same hours.
json registrar_pedido_no_intervalo(const std::string& base, long long id_cidadao, const json& id_vagas,
                                   const Pedido& pedido) {
  const std::string sufixo = db::safe_base_suffix(base);
  std::vector<json> elementos;
  // Accepts a comma-separated text or a JSON array. Any other type leaves the list empty and ends
  // in the "vaga_inexistente" refusal.
  if (id_vagas.is_string()) {
    const std::string text = id_vagas.get<std::string>();
    std::size_t start = 0;
    for (;;) {
      const auto comma = text.find(',', start);
      elementos.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (id_vagas.is_array()) {
    for (const auto& v : id_vagas) elementos.push_back(v);
  }
  std::vector<long long> candidatos;
  for (const auto& e : elementos) {
    const std::string t = common::strip(common::to_text(e));
    // Entries that are not plain digits are skipped without an error. Eighteen digits always fit a
    // long long, so std::stoll cannot overflow. The text " 12,x,12,7" yields 12 and 7, in that
    // order.
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) continue;
    const long long id = std::stoll(t);
    if (std::find(candidatos.begin(), candidatos.end(), id) == candidatos.end()) candidatos.push_back(id);
  }
  // Caps the attempts, since each may cost several queries and a transaction; the earliest
  // candidates are kept.
  if (candidatos.size() > CANDIDATOS_NO_INTERVALO) candidatos.resize(CANDIDATOS_NO_INTERVALO);
  if (candidatos.empty()) throw SolicitacaoRecusada("Escolha um horário.", "vaga_inexistente");
  const auto dia = _data(pedido.data_atendimento);
  const auto primeira = db::fetch_one("SELECT hora_inicio, hora_fim FROM public.agenda_vaga WHERE id = $1 AND base = $2",
                                      {candidatos.front(), sufixo});
  // The first candidate's hours stand for the whole interval. This finds a request already made in
  // another slot with the same hours, which registrar_pedido cannot see because it compares by
  // id_vaga; without it, sending the form twice could book two slots. A missing date or slot is
  // left for registrar_pedido to refuse.
  if (dia && primeira) {
    const auto repetido = db::fetch_one(
        "SELECT protocolo FROM public.agenda_solicitacao WHERE base = $1 AND id_cidadao = $2"
        " AND data_atendimento = $3::date AND btrim(hora_inicio) = btrim($4) AND btrim(hora_fim) = btrim($5)"
        " AND situacao = ANY($6::text[]) AND COALESCE(id_servico, 0) = $7 LIMIT 1",
        {sufixo, id_cidadao, iso(*dia), _texto((*primeira)["hora_inicio"]), _texto((*primeira)["hora_fim"]),
         occupying(), service_of(pedido.id_servico).value_or(0)});
    if (repetido)
      throw SolicitacaoRecusada("Você já pediu este mesmo horário. Protocolo " + _texto((*repetido)["protocolo"]) + ".",
                                "pedido_repetido");
  }
  std::optional<SolicitacaoRecusada> ultima;
  for (long long id : candidatos) {
    try {
      return registrar_pedido(base, id_cidadao, id, pedido);
    } catch (const SolicitacaoRecusada& e) {
      // A refusal about the person, such as a limit reached or a repeated request, would be the
      // same for the next slot, so it ends the search.
      if (!RECUSAS_DA_AGENDA.count(e.codigo)) throw;
      ultima = e;
    }
  }
  // The last refusal decides the answer: full then closed reports closed, while closed then full
  // reports full.
  if (ultima && ultima->codigo != "vaga_lotada") throw *ultima;
  throw SolicitacaoRecusada(LOTADA, "vaga_lotada");
}

}  // namespace quorvel::booking
