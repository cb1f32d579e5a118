#include "public_portal/attempts.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/log.hpp"
#include "public_portal/challenge.hpp"
#include "settings/store.hpp"

namespace quorvel::public_portal {

namespace {

double relogio() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

long long espera_ate(double fim, double agora) { return static_cast<long long>(std::floor(fim - agora)) + 1; }

double numero(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// Counters idle for two days and not locked, against the application's
// clock like the counters themselves ($1: epoch seconds).
constexpr const char* LIMPEZA_DAS_TENTATIVAS =
    "DELETE FROM public.publico_tentativa WHERE janela_inicio < to_timestamp($1) - interval '2 days' "
    "AND (bloqueado_ate IS NULL OR bloqueado_ate < to_timestamp($1))";

// One row's minute of a tally: the counts, the addresses told apart (by a
// hash of the counted address) and the row written so far.
struct MinutoDeRecusas {
  double inicio = 0;
  RecusasDoMinuto total;
  std::unordered_set<std::size_t> enderecos;
  std::optional<long long> id;
  bool gravando = false;
  bool pendente = false;  // counted since the last write
  GravarRecusas gravar;   // the writer of the latest refusal
};

std::mutex& bloqueios_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::pair<std::string, std::string>, std::shared_ptr<MinutoDeRecusas>>& bloqueios() {
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<MinutoDeRecusas>> m;
  return m;
}

void somar_recusa(MinutoDeRecusas& m, const std::string& ip) {
  m.total.tentativas += 1;
  if (m.total.primeiro_ip.empty()) m.total.primeiro_ip = ip;
  const std::size_t h = std::hash<std::string>{}(endereco_de_contagem(ip));
  if (m.enderecos.size() < ENDERECOS_CONTADOS) {
    m.enderecos.insert(h);
  } else if (!m.enderecos.count(h)) {
    m.total.mais_enderecos = true;
  }
  m.total.enderecos = static_cast<long long>(m.enderecos.size());
}

// Writes the minute once; the caller is its one writer. What was counted
// meanwhile is left to the next refusal or to the tally's flusher, so no
// caller is held by a flood that goes on.
void gravar_minuto(const std::shared_ptr<MinutoDeRecusas>& m, const GravarRecusas& gravar) {
  RecusasDoMinuto foto;
  std::optional<long long> id;
  {
    std::lock_guard lock(bloqueios_mutex());
    foto = m->total;
    id = m->id;
    m->pendente = false;
  }
  long long novo = 0;
  try {
    novo = gravar(foto, id);
  } catch (...) {
    std::lock_guard lock(bloqueios_mutex());
    m->gravando = false;
    m->pendente = true;
    throw;
  }
  std::lock_guard lock(bloqueios_mutex());
  m->id = novo;
  m->gravando = false;
  if (m->total.tentativas != foto.tentativas) m->pendente = true;
}

// Writes every minute with refusals not yet written (the tally's flusher,
// and readers that want the counts now); failures are logged.
void descarregar() {
  std::vector<std::shared_ptr<MinutoDeRecusas>> devidos;
  {
    std::lock_guard lock(bloqueios_mutex());
    for (auto& [chave, m] : bloqueios()) {
      if (m->pendente && !m->gravando && m->gravar) {
        m->gravando = true;
        devidos.push_back(m);
      }
    }
  }
  for (const auto& m : devidos) {
    try {
      gravar_minuto(m, m->gravar);
    } catch (const std::exception& e) {
      log::warn_with_trace(*log::channel("app.porta_publica"), e, "Contagem de recusas nao gravada agora");
    }
  }
}

// Every two seconds, the counts a flood left behind its last write.
void iniciar_descarga() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        descarregar();
      }
    }).detach();
  });
}

}  // namespace

EstadoTentativa decidir_tentativa(const std::optional<EstadoTentativa>& estado, double agora, long long limite,
                                  long long janela, long long bloqueio) {
  EstadoTentativa e = estado.value_or(EstadoTentativa{});
  e.espera = 0;
  if (e.bloqueado_ate > agora) {
    e.contagem += 1;
    e.espera = espera_ate(e.bloqueado_ate, agora);
    return e;
  }
  if (!estado || agora - e.janela_inicio >= static_cast<double>(janela) || e.bloqueado_ate != 0) {
    e.contagem = 0;
    e.janela_inicio = agora;
    e.bloqueado_ate = 0;
  }
  e.contagem += 1;
  if (e.contagem > limite) {
    e.bloqueado_ate = agora + static_cast<double>(bloqueio);
    e.espera = bloqueio;
  }
  return e;
}

EstadoTentativa decidir_reserva(const std::optional<EstadoTentativa>& estado, double agora, long long limite,
                                long long janela, long long bloqueio) {
  if (estado && estado->bloqueado_ate > agora) {
    EstadoTentativa e = *estado;
    e.espera = espera_ate(e.bloqueado_ate, agora);
    return e;
  }
  EstadoTentativa e = decidir_tentativa(estado, agora, limite, janela, bloqueio);
  e.espera = 0;
  return e;
}

namespace {

using Decisao = EstadoTentativa (*)(const std::optional<EstadoTentativa>&, double, long long, long long, long long);

// One step of a counter under its row's lock; nothing when the database
// fails (logged: the limits fail open).
std::optional<EstadoTentativa> passo(const std::string& tipo, const std::string& chave, const std::string& base,
                                     std::optional<double> agora, Decisao decidir) {
  const Limite limite = limites_de(tipo);
  const double agora_s = agora.value_or(relogio());
  const std::string sufixo = db::safe_base_suffix(base);
  try {
    EstadoTentativa novo;
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute(
          "INSERT INTO public.publico_tentativa (tipo, chave, base, contagem, janela_inicio) "
          "VALUES ($1, $2, $3, 0, to_timestamp($4)) ON CONFLICT (tipo, chave, base) DO NOTHING",
          {tipo, chave, sufixo, agora_s});
      cur.execute(
          "SELECT contagem, EXTRACT(EPOCH FROM janela_inicio)::float8 AS janela_inicio, "
          "EXTRACT(EPOCH FROM bloqueado_ate)::float8 AS bloqueado_ate FROM public.publico_tentativa "
          "WHERE tipo = $1 AND chave = $2 AND base = $3 FOR UPDATE",
          {tipo, chave, sufixo});
      std::optional<EstadoTentativa> lido;
      if (auto row = cur.fetchone()) {
        lido = EstadoTentativa{(*row)["contagem"].is_number() ? (*row)["contagem"].get<long long>() : 0,
                               numero((*row)["janela_inicio"]), numero((*row)["bloqueado_ate"]), 0};
      }
      novo = decidir(lido, agora_s, limite.tentativas, limite.janela, limite.bloqueio);
      cur.execute(
          "UPDATE public.publico_tentativa SET contagem = $4, janela_inicio = to_timestamp($5), "
          "bloqueado_ate = CASE WHEN $6::float8 > 0 THEN to_timestamp($6) END "
          "WHERE tipo = $1 AND chave = $2 AND base = $3",
          {tipo, chave, sufixo, novo.contagem, novo.janela_inicio, novo.bloqueado_ate});
      if (detail::_sortear(100) == 0) cur.execute(LIMPEZA_DAS_TENTATIVAS, {agora_s});
    });
    return novo;
  } catch (const std::exception& e) {
    log::error_with_trace(*log::channel("app.porta_publica"), e, "Limite de tentativas da porta pública indisponível ({}).",
                          log::safe(tipo));
    return std::nullopt;
  }
}

}  // namespace

long long contar_tentativa(const std::string& tipo, const std::string& chave, const std::string& base,
                           std::optional<double> agora) {
  const auto novo = passo(tipo, chave, base, agora, decidir_tentativa);
  return novo ? novo->espera : 0;
}

ReservaDeFalha::ReservaDeFalha(std::string tipo, std::string chave, std::string base, std::optional<double> agora)
    : tipo_(std::move(tipo)), chave_(std::move(chave)), base_(std::move(base)) {
  const auto novo = passo(tipo_, chave_, base_, agora, decidir_reserva);
  espera_ = novo ? novo->espera : 0;
  contada_ = novo && espera_ == 0;
}

void ReservaDeFalha::conferiu() {
  contada_ = false;
  zerar_tentativas(tipo_, chave_, base_);
}

// Giving a try back lifts the lockout it may have started: with it gone the
// failures counted and in flight are back within the limit.
ReservaDeFalha::~ReservaDeFalha() {
  if (!contada_) return;
  try {
    db::execute(
        "UPDATE public.publico_tentativa SET contagem = GREATEST(contagem - 1, 0), "
        "bloqueado_ate = CASE WHEN contagem - 1 <= $4 THEN NULL ELSE bloqueado_ate END "
        "WHERE tipo = $1 AND chave = $2 AND base = $3",
        {tipo_, chave_, db::safe_base_suffix(base_), static_cast<long long>(limites_de(tipo_).tentativas)});
  } catch (const std::exception& e) {
    try {
      log::error_with_trace(*log::channel("app.porta_publica"), e, "Não foi possível devolver a tentativa ({}).",
                            log::safe(tipo_));
    } catch (...) {
    }
  }
}

void limpar_tentativas_ocasional(double agora) {
  if (detail::_sortear(100) != 0) return;
  try {
    db::execute(LIMPEZA_DAS_TENTATIVAS, {agora});
  } catch (const std::exception& e) {
    log::channel("app.porta_publica")->error("Limpeza das tentativas falhou. {}", log::safe(e.what()));
  }
}

long long espera_de(const std::string& tipo, const std::string& chave, const std::string& base,
                    std::optional<double> agora) {
  const double agora_s = agora.value_or(relogio());
  try {
    const std::string sufixo = db::safe_base_suffix(base);
    auto row = db::fetch_one(
        "SELECT EXTRACT(EPOCH FROM bloqueado_ate)::float8 AS bloqueado_ate FROM public.publico_tentativa "
        "WHERE tipo = $1 AND chave = $2 AND base = $3",
        {tipo, chave, sufixo});
    const double fim = row ? numero((*row)["bloqueado_ate"]) : 0.0;
    return fim > agora_s ? espera_ate(fim, agora_s) : 0;
  } catch (const std::exception& e) {
    log::error_with_trace(*log::channel("app.porta_publica"), e, "Consulta de bloqueio da porta pública indisponível ({}).",
                          log::safe(tipo));
    return 0;
  }
}

void zerar_tentativas(const std::string& tipo, const std::string& chave, const std::string& base) {
  try {
    db::execute("DELETE FROM public.publico_tentativa WHERE tipo = $1 AND chave = $2 AND base = $3",
                {tipo, chave, db::safe_base_suffix(base)});
  } catch (const std::exception& e) {
    log::error_with_trace(*log::channel("app.porta_publica"), e, "Não foi possível zerar as tentativas ({}).",
                          log::safe(tipo));
  }
}

void recusar_se_excedeu(const std::string& tipo, const std::string& chave, const std::string& base,
                        std::optional<double> agora) {
  const long long espera = contar_tentativa(tipo, chave, base, agora);
  if (espera != 0) throw Recusa("limite_excedido", mensagem_de_espera(espera), 429, static_cast<int>(espera));
}

std::string mensagem_de_espera(long long segundos) {
  const long long minutos = std::max<long long>(1, (segundos + 59) / 60);
  return "Muitas tentativas em pouco tempo. Aguarde cerca de " + std::to_string(minutos) + " minuto" +
         (minutos > 1 ? "s" : "") + " e tente de novo.";
}

bool codigo_de_bloqueio(const std::string& codigo) {
  return std::find_if(CODIGOS_DE_BLOQUEIO.begin(), CODIGOS_DE_BLOQUEIO.end(),
                      [&](const char* c) { return codigo == c; }) != CODIGOS_DE_BLOQUEIO.end();
}

void contar_recusa(const std::string& contexto, const std::string& ip, const std::string& codigo,
                   const GravarRecusas& gravar, std::optional<double> agora) {
  const double agora_s = agora.value_or(settings::monotonic_seconds());
  std::shared_ptr<MinutoDeRecusas> minuto;
  {
    std::lock_guard lock(bloqueios_mutex());
    auto& mapa = bloqueios();
    if (mapa.size() > 1000) {
      for (auto i = mapa.begin(); i != mapa.end();) {
        const bool velho = agora_s - i->second->inicio >= JANELA_DO_REGISTRO_S && !i->second->gravando &&
                           !i->second->pendente;
        i = velho ? mapa.erase(i) : std::next(i);
      }
    }
    auto& atual = mapa[{contexto, codigo}];
    if (!atual || agora_s - atual->inicio >= JANELA_DO_REGISTRO_S) {
      atual = std::make_shared<MinutoDeRecusas>();
      atual->inicio = agora_s;
    }
    somar_recusa(*atual, ip);
    atual->gravar = gravar;
    if (atual->gravando) {
      atual->pendente = true;
      return;
    }
    atual->gravando = true;
    minuto = atual;
  }
  iniciar_descarga();
  gravar_minuto(minuto, gravar);
}

std::string texto_das_recusas(const RecusasDoMinuto& r) {
  std::string out = std::to_string(r.tentativas) + (r.tentativas == 1 ? " tentativa de " : " tentativas de ");
  if (r.mais_enderecos) return out + "mais de " + std::to_string(r.enderecos) + " endereços";
  return out + std::to_string(r.enderecos) + (r.enderecos == 1 ? " endereço" : " endereços");
}

long long gravar_recusas_auditadas(const std::string& acao, auth::Fields campos, const std::string& motivo,
                                   const RecusasDoMinuto& r, std::optional<long long> id) {
  const std::string detalhe = common::cut(motivo, 200) + " · " + texto_das_recusas(r);
  if (id && auth::rewrite_detail(*id, Json(detalhe), r.tentativas)) return *id;
  campos.ip = r.primeiro_ip;
  campos.detalhe = detalhe;
  campos.quantidade = r.tentativas;
  return auth::record_row(acao, campos);
}

namespace detail {

void _limpar_registro_de_bloqueios() {
  std::lock_guard lock(bloqueios_mutex());
  bloqueios().clear();
}

void _descarregar_recusas() { descarregar(); }

std::size_t _bloqueios_registrados() {
  std::lock_guard lock(bloqueios_mutex());
  return bloqueios().size();
}

}  // namespace detail

}  // namespace quorvel::public_portal
