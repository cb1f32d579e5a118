/*
 * Identifies a citizen against the PEC registration, issues and checks the badge that stands for
 * them, settles who answers for a request and lists the requests made. Identification runs from
 * the typed data through cadastro_no_pec and _upsert_cidadao to emitir_cracha; paciente_do_cracha
 * turns a badge back into the agenda_cidadao row, whose id validar_contato and pedidos_do_paciente
 * take. Typed data is checked for form before the PEC is asked: RecusaSemConferencia marks
 * refusals made before that lookup, SolicitacaoRecusada those made from it on. Failures in writing
 * the access log are logged and do not reach the caller.
 */
#include "booking/citizen.hpp"

#include <cctype>
#include <chrono>
#include <regex>

#include "auth/person_keys.hpp"
#include "booking/catalogue.hpp"
#include "booking/citizen_rules.hpp"
#include "booking/pec_agenda.hpp"
#include "common/text.hpp"
#include "config/session_secret.hpp"
#include "pec/pool.hpp"
#include "pec/retries.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/identity.hpp"
#include "public_portal/sessions.hpp"
#include "settings/local_time.hpp"

namespace quorvel::booking {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::channel("app.agenda_service"); }

// Runs of white space turned into one blank, none at either end.
std::string collapse(const json& valor) {
  std::string out;
  bool blank = false;
  for (char c : _texto(valor)) {
    // The cast is required: isspace is undefined for negative values, which the bytes of accented
    // UTF-8 letters are where char is signed.
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = true;
      continue;
    }
    // The blank is held back until another character arrives, so "  Ana   Maria " becomes "Ana
    // Maria".
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Expects text from collapse: with no blank at either end, a blank found must separate two words.
// "Ana B" just passes with five characters; "Mariana" fails for want of a blank.
bool full_name(const std::string& nome) { return common::length(nome) >= 5 && nome.find(' ') != std::string::npos; }

std::optional<long long> whole(const json& v) {
  if (v.is_null()) return std::nullopt;
  return common::whole_number(v);
}

// Seconds since the Unix epoch with a fraction; the legacy badge code cuts the fraction before it
// adds or compares.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A test of form only, made so that text of another shape never reaches the session store.
bool token_form(const std::string& texto) {
  static const std::regex pattern("^[A-Za-z0-9_-]{43}$");
  return std::regex_match(texto, pattern);
}

// Empty parts are kept, so the count is one more than the number of dots: "a..b" gives three
// parts. The legacy badge checks rely on that count.
std::vector<std::string> split_dots(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

std::optional<json> citizen_row(const std::string& sufixo, long long id) {
  // The base is part of the condition, so an id that belongs to another client finds nothing.
  auto row = db::fetch_one(
      "SELECT id, nome, cpf_mascara, dt_nascimento, sexo, telefone, idade_conferida_pec FROM public.agenda_cidadao"
      " WHERE id = $1 AND base = $2",
      {id, sufixo});
  if (!row) return std::nullopt;
  return json(*row);
}

// Without a blank, find gives npos and substr returns the whole name.
std::string first_word(const std::string& nome) { return nome.substr(0, nome.find(' ')); }

}  // namespace

// ------------------------------------------------------------------ PEC registration

std::optional<json> cadastro_no_pec(const std::string& base, const json& cpf) {
  const std::string numero = auth::digitos(cpf);
  // A CPF has 11 digits; another length is answered as not registered without borrowing a PEC
  // connection.
  if (numero.size() != 11) return std::nullopt;
  const db::Row config = esus_config(base);
  pec::OpcoesLer options;
  options.motivo = "Agenda em uso";
  options.statement_timeout_ms = STATEMENT_TIMEOUT_MS;
  const std::optional<db::Row> row = pec::ler(
      db::safe_base_suffix(base), MODULO_PEC, config,
      [&](pec::Emprestada& c) {
        pec::Cursor cur = c.cursor();
        // Punctuation is stripped from the stored CPF because the number compared holds digits
        // only. Where several registrations share a CPF, an active one comes first, then the
        // oldest birth date; ascending order in PostgreSQL puts null dates last, so a row with a
        // date beats one without.
        return cur
            .execute("SELECT co_seq_cidadao, no_cidadao, dt_nascimento, no_sexo FROM tb_cidadao"
                     " WHERE regexp_replace(COALESCE(nu_cpf, ''), '[^0-9]', '', 'g') = $1"
                     " ORDER BY st_ativo DESC NULLS LAST, dt_nascimento ASC LIMIT 1",
                     {numero})
            .fetchone();
      },
      options);
  if (!row) return std::nullopt;
  // A missing, unreadable or zero id becomes null, which makes _upsert_cidadao keep the PEC id it
  // already has.
  const auto id = whole((*row)["co_seq_cidadao"]);
  return json{{"pec_cidadao_id", id && *id != 0 ? json(*id) : json()},
              {"nome", _texto((*row)["no_cidadao"])},
              {"dt_nascimento", [&]() -> json {
                 // A missing or unreadable date becomes null; both callers then fall back on the
                 // typed date and record the person as not verified.
                 const auto d = _data((*row)["dt_nascimento"]);
                 return d ? json(iso(*d)) : json();
               }()},
              {"sexo", common::casefold(_texto((*row)["no_sexo"]))}};
}

// ------------------------------------------------------------------ identification

json identificar_paciente(const std::string& base, const Identificacao& dados) {
  const Date ref = dados.hoje.value_or(hoje());
  // The checks on form run first and in this order, so the citizen hears of one problem at a time
  // and a typing slip costs no PEC query.
  if (!auth::cpf_valido(dados.cpf))
    throw RecusaSemConferencia("Confira o CPF: o número informado não é válido.", "cpf_invalido");
  const std::string nome_digitado = collapse(dados.nome);
  if (!full_name(nome_digitado)) throw RecusaSemConferencia("Informe o nome completo.", "nome_incompleto");
  if (!telefone_valido(dados.telefone))
    throw RecusaSemConferencia("Informe um telefone com DDD para a equipe falar com você.", "telefone_invalido");
  if (!dados.consentimento)
    throw RecusaSemConferencia("É preciso concordar com o uso dos dados para marcar o atendimento.",
                               "sem_consentimento");
  std::optional<json> cadastro;
  try {
    cadastro = cadastro_no_pec(base, dados.cpf);
  } catch (const std::exception& e) {
    // No place to wait on the PEC (a refusal): the caller answers it as busy, at once.
    http::pass_refusal(e);
    // A failed lookup must not pass for "not registered": the citizen is asked to try again later,
    // under a different code.
    logger()->error("Agenda {}: nao foi possivel conferir o cadastro no PEC. {}", log::safe(base), log::safe(e.what()));
    throw SolicitacaoRecusada("Não foi possível conferir seu cadastro agora. Tente de novo em alguns minutos.",
                              "pec_indisponivel");
  }
  if (!cadastro) throw SolicitacaoRecusada(MENSAGEM_SEM_CADASTRO_PEC, "sem_cadastro_pec");
  const auto pec_nascimento = _data((*cadastro)["dt_nascimento"]);
  const auto digitada = _data(dados.dt_nascimento);
  // The registration proves who the citizen is: with a birth date on record,
  // the typed one and the typed name must be those of the registration.
  if (pec_nascimento && (!digitada || *digitada != *pec_nascimento ||
                         !public_portal::nomes_conferem(json(nome_digitado), {(*cadastro)["nome"]})))
    throw SolicitacaoRecusada(MENSAGEM_DADOS_NAO_CONFEREM, "dados_nao_conferem");
  // When the PEC has a date it equals the typed one by now. Without it the typed date is used and
  // `conferida` is false, which is stored as idade_conferida_pec and shown in the answer.
  const std::optional<Date> nascimento = pec_nascimento ? pec_nascimento : digitada;
  const bool conferida = pec_nascimento.has_value();
  if (!nascimento) throw SolicitacaoRecusada("Informe a data de nascimento.", "nascimento_ausente");
  const auto idade = _idade(json(iso(*nascimento)), json(iso(ref)));
  if (!idade) throw SolicitacaoRecusada("Confira a data de nascimento.", "nascimento_invalido");

  // Name and sex from the registration win over what was typed; the typed values fill in only
  // where the PEC has none.
  const std::string pec_nome = (*cadastro)["nome"].get<std::string>();
  const std::string pec_sexo = (*cadastro)["sexo"].get<std::string>();
  // The CPF itself is not in the record: cpf_hash is the key of the upsert and cpf_mascara is for
  // display. The empty email tells the upsert to leave a stored address alone.
  const json registro = {
      {"cpf_hash", auth::cpf_hash(json(base), dados.cpf)},
      {"cpf_mascara", auth::cpf_mascara(dados.cpf)},
      {"nome", pec_nome.empty() ? nome_digitado : pec_nome},
      {"dt_nascimento", iso(*nascimento)},
      {"sexo", _normalizar_sexo(pec_sexo.empty() ? dados.sexo : json(pec_sexo))},
      {"email", ""},
      {"telefone", common::cut(auth::digitos(dados.telefone), 20)},
      {"conferida", conferida},
      {"consentimento_em", "now"},
      {"consentimento_versao", common::cut(_texto(dados.consentimento_versao), 40)},
      {"pec_cidadao_id", (*cadastro)["pec_cidadao_id"]},
  };
  const std::string sufixo = db::safe_base_suffix(base);
  long long id = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    id = _upsert_cidadao(cur, sufixo, registro);
    cur.execute("UPDATE public.agenda_cidadao SET ultimo_acesso = NOW() WHERE id = $1", {id});
  });
  // Issued after the cursor block, since the badge refers to the id that the upsert returned.
  const std::string cracha = emitir_cracha(base, id, dados.ip, dados.agente);
  const std::string nome = registro["nome"].get<std::string>();
  return json{{"cracha", cracha},
              {"paciente",
               {{"id", id},
                {"nome", nome},
                {"primeiro_nome", first_word(nome)},
                {"cpf_mascara", registro["cpf_mascara"]},
                {"idade", *idade},
                {"sexo", registro["sexo"]},
                {"idade_conferida_pec", conferida},
                {"telefone", registro["telefone"]}}}};
}

// One row per client and cpf_hash. On a repeat, name, birth date, sex and idade_conferida_pec are
// overwritten, so a verified age can become unverified; email, telephone, PEC id and consent
// change only when the new record brings a value. An empty telephone, for instance, leaves the
// stored one. RETURNING gives the id in both cases.
long long _upsert_cidadao(db::Cursor& cur, const std::string& sufixo, const json& d) {
  // consentimento_em: "now" stamps the database's clock in UTC, null keeps the stored one.
  const auto row =
      cur.execute(
             "INSERT INTO public.agenda_cidadao (base, cpf_hash, cpf_mascara, nome, dt_nascimento, sexo, email, telefone,"
             " idade_conferida_pec, consentimento_em, consentimento_versao, pec_cidadao_id)"
             " VALUES ($1, $2, $3, $4, $5::date, $6, $7, $8, $9, CASE WHEN $10::text IS NULL THEN NULL ELSE NOW() END,"
             " $11, $12)"
             " ON CONFLICT (base, cpf_hash) DO UPDATE SET nome = EXCLUDED.nome, dt_nascimento = EXCLUDED.dt_nascimento,"
             " sexo = EXCLUDED.sexo, idade_conferida_pec = EXCLUDED.idade_conferida_pec,"
             " email = CASE WHEN EXCLUDED.email <> '' THEN EXCLUDED.email ELSE agenda_cidadao.email END,"
             " telefone = CASE WHEN EXCLUDED.telefone <> '' THEN EXCLUDED.telefone ELSE agenda_cidadao.telefone END,"
             " pec_cidadao_id = COALESCE(EXCLUDED.pec_cidadao_id, agenda_cidadao.pec_cidadao_id),"
             " consentimento_em = COALESCE(EXCLUDED.consentimento_em, agenda_cidadao.consentimento_em),"
             " consentimento_versao = CASE WHEN EXCLUDED.consentimento_versao <> '' THEN EXCLUDED.consentimento_versao"
             " ELSE agenda_cidadao.consentimento_versao END, updated_at = NOW() RETURNING id",
             {sufixo, d.value("cpf_hash", ""), d.value("cpf_mascara", ""), d.value("nome", ""),
              db::Param::from_json(d.value("dt_nascimento", json())), d.value("sexo", ""), d.value("email", ""),
              d.value("telefone", ""), d.value("conferida", false),
              db::Param::from_json(d.value("consentimento_em", json())), d.value("consentimento_versao", ""),
              db::Param::from_json(d.value("pec_cidadao_id", json()))})
          .fetchone();
  return inteiro((*row)["id"]);
}

namespace {

// A text of the access log as its column keeps it: trimmed and cut.
std::string limited(const std::string& v, std::size_t n) { return common::cut(_texto(json(v)), n); }

// One row of the access log (texts cut to their columns); its id.
long long inserir_acesso(const std::string& base, const std::string& resultado, std::optional<long long> id_cidadao,
                         const std::string& provedor, const std::string& id_no_provedor, const std::string& email,
                         const std::string& detalhe, const std::string& ip, const std::string& user_agent) {
  std::optional<db::Row> row;
  db::cursor(true, [&](db::Cursor& cur) {
    // The id is returned so that the row can be rewritten later, as
    // registrar_recusa_sem_conferencia does with its tally.
    row = cur.execute(
                 "INSERT INTO public.agenda_acesso_log (base, id_cidadao, provedor, id_no_provedor, email, resultado,"
                 " detalhe, ip, user_agent) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
                 {db::safe_base_suffix(base), id_cidadao, limited(provedor, 60), limited(id_no_provedor, 120),
                  limited(email, 180), limited(resultado, 60), limited(detalhe, 400), limited(ip, 60),
                  limited(user_agent, 300)})
              .fetchone();
  });
  return inteiro((*row)["id"]);
}

}  // namespace

// The log is secondary to the request it describes: a failure to write it goes to the application
// log and the caller carries on.
void registrar_acesso(const std::string& base, const std::string& resultado, std::optional<long long> id_cidadao,
                      const std::string& provedor, const std::string& id_no_provedor, const std::string& email,
                      const std::string& detalhe, const std::string& ip, const std::string& user_agent) {
  try {
    inserir_acesso(base, resultado, id_cidadao, provedor, id_no_provedor, email, detalhe, ip, user_agent);
  } catch (const std::exception& e) {
    logger()->error("Falha ao registrar acesso da agenda de {}: {}", log::safe(base), log::safe(e.what()));
  }
}

// Leaves the counting to contar_recusa and supplies only the writing. The callback gets the tally
// and perhaps the id of a row written earlier; it rewrites that row or inserts one, and returns
// the id that now holds the tally.
void registrar_recusa_sem_conferencia(const std::string& base, const std::string& resultado, const std::string& motivo,
                                      const std::string& ip, const std::string& user_agent) {
  // Kept by the tally for its later writes of this address's row: it holds
  // copies, never references. A rewrite sets the row's agent with its
  // address, since a row's place can pass to another address; the row that
  // names no address carries no one address's agent.
  const auto gravar = [=](const public_portal::RecusasDoMinuto& r, std::optional<long long> id) {
    // The reason is cut to 200 before the tally is appended; otherwise a long reason could push
    // the count past the 400 that the column keeps.
    const std::string detalhe =
        common::cut(public_portal::motivo_da_linha(r, motivo), 200) + " · " + public_portal::texto_das_recusas(r);
    const std::string agente = r.ip.empty() ? std::string() : user_agent;
    std::optional<db::Row> reescrita;
    if (id) {
      db::cursor(true, [&](db::Cursor& cur) {
        reescrita = cur.execute("UPDATE public.agenda_acesso_log SET detalhe = $2, ip = $3, user_agent = $4"
                                " WHERE id = $1 RETURNING id",
                                {*id, limited(detalhe, 400), limited(r.ip, 60), limited(agente, 300)})
                        .fetchone();
      });
    }
    // An UPDATE that returns nothing means the row no longer exists; a new one is then inserted
    // and its id takes over.
    if (reescrita) return *id;
    return inserir_acesso(base, resultado, std::nullopt, "", "", "", detalhe, r.ip, agente);
  };
  try {
    // The client's suffix is part of the key, so refusals from the same address at two clients are
    // tallied apart.
    public_portal::contar_recusa("agenda|" + db::safe_base_suffix(base), ip, resultado, gravar);
  } catch (const std::exception& e) {
    logger()->error("Falha ao registrar acesso da agenda de {}: {}", log::safe(base), log::safe(e.what()));
  }
}

// ------------------------------------------------------------------ badges

std::string emitir_cracha(const std::string& base, long long id_cidadao, const std::string& ip,
                          const std::string& agente) {
  public_portal::OpcoesSessao o;
  o.ip = ip;
  o.agente = agente;
  // Days into seconds; the cast comes first so that the product is computed as long long.
  o.validade_s = static_cast<long long>(CRACHA_VALIDADE_DIAS) * 86400;
  // The badge is the token of a stored session. The citizen's id travels in it as text, and
  // paciente_do_cracha reads it back from pessoa_ref.
  return public_portal::criar_sessao(public_portal::TIPO_AGENDA, base, std::to_string(id_cidadao), o);
}

// Keeps 32 of the 64 hex digits, that is 128 bits. Issuing and checking both go through here, so a
// change to the cut or to the session secret invalidates the legacy badges already issued.
std::string _assinar(const std::string& material) {
  return digest::hmac_sha256_hex(config::session_secret(), material).substr(0, 32);
}

std::string _emitir_cracha_legado(const std::string& base, long long id_cidadao, std::optional<double> agora) {
  const long long expira = static_cast<long long>(agora.value_or(now_seconds())) + CRACHA_VALIDADE_DIAS * 86400LL;
  // Layout: version, client suffix, citizen id, expiry in epoch seconds, then the signature over
  // those four, joined by dots. _paciente_do_cracha_legado takes it apart by position, so the two
  // must change together.
  const std::string corpo = std::string(_CRACHA_VERSAO) + "." + db::safe_base_suffix(base) + "." +
                            std::to_string(id_cidadao) + "." + std::to_string(expira);
  return corpo + "." + _assinar(corpo);
}

// Recognises the form and proves nothing about the signature. A session token cannot be mistaken
// for this, as token_form allows no dots.
bool cracha_e_legado(const json& cracha) {
  const auto parts = split_dots(_texto(cracha));
  return parts.size() == 5 && parts[0] == _CRACHA_VERSAO;
}

std::optional<json> _paciente_do_cracha_legado(const std::string& base, const std::string& cracha,
                                               std::optional<double> agora) {
  const auto parts = split_dots(_texto(json(cracha)));
  if (parts.size() != 5) return std::nullopt;
  // Rebuilds exactly the text that was signed; one differing byte changes the signature.
  const std::string corpo = parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];
  // The signature is verified before the fields are read, and in constant time, so the duration
  // does not show how much of it matched.
  if (parts[0] != _CRACHA_VERSAO || !digest::constant_time_equal(parts[4], _assinar(corpo))) return std::nullopt;
  const std::string sufixo = db::safe_base_suffix(base);
  // One secret signs for every client, so a correct signature is not enough: the badge must also
  // name the client it is presented to.
  if (parts[1] != sufixo) return std::nullopt;
  const auto expira = common::whole_number(json(parts[3]));
  const auto id = common::whole_number(json(parts[2]));
  if (!expira || !id) return std::nullopt;
  // The expiry second itself still counts: a badge with expiry 1000 holds at 1000.9, cut to 1000,
  // and is refused at 1001.
  if (*expira < static_cast<long long>(agora.value_or(now_seconds()))) return std::nullopt;
  return citizen_row(sufixo, *id);
}

std::optional<json> paciente_do_cracha(const std::string& base, const json& cracha) {
  const std::string texto = _texto(cracha);
  // The two kinds are told apart by form alone, and each has its own proof: the signature for a
  // legacy badge, the stored session for a token.
  if (cracha_e_legado(json(texto))) return _paciente_do_cracha_legado(base, texto);
  if (!token_form(texto)) return std::nullopt;
  const auto sessao = public_portal::sessao_valida(public_portal::TIPO_AGENDA, base, texto);
  if (!sessao) return std::nullopt;
  const auto id = common::whole_number((*sessao)["pessoa_ref"]);
  if (!id) return std::nullopt;
  // The citizen is read afresh each time, so the answer shows the current data, and a row that is
  // gone gives none.
  return citizen_row(db::safe_base_suffix(base), *id);
}

bool encerrar_cracha(const std::string& base, const json& cracha) {
  const std::string texto = _texto(cracha);
  // A legacy badge contains dots and fails this test: it has no stored session to revoke, so the
  // answer is false.
  if (!token_form(texto)) return false;
  try {
    return public_portal::revogar_sessao(public_portal::TIPO_AGENDA, base, texto);
  } catch (const std::exception& e) {
    logger()->error("Agenda {}: não foi possível encerrar a sessão do paciente. {}", db::safe_base_suffix(base),
                    log::safe(e.what()));
    return false;
  }
}

// ------------------------------------------------------------------ contact and guardian

json validar_contato(const std::string& base, const json& id_cidadao, const Responsavel& r, std::optional<Date> hoje_ref) {
  // An adult answers for their own request straight from the stored row, with no PEC query. For a
  // minor the guardian's typed data is checked for form, then held against two limits, then
  // matched with the PEC and last checked for age.
  const std::string sufixo = db::safe_base_suffix(base);
  const Date ref = hoje_ref.value_or(hoje());
  const auto row = db::fetch_one(
      "SELECT nome, cpf_hash, cpf_mascara, dt_nascimento, telefone, idade_conferida_pec FROM public.agenda_cidadao"
      " WHERE id = $1 AND base = $2",
      {inteiro(id_cidadao), sufixo});
  if (!row) throw RecusaSemConferencia("Informe seus dados de novo para continuar.", "sem_identificacao");
  const std::string telefone = auth::digitos((*row)["telefone"]);
  const auto idade = _idade((*row)["dt_nascimento"], json(iso(ref)));
  // The row may lack a readable birth date or a complete telephone; without them neither branch
  // below can be chosen or filled, so the citizen has to identify again.
  if (!idade || !telefone_valido(json(telefone)))
    throw RecusaSemConferencia("Informe seus dados de novo para continuar, com o telefone com DDD.",
                               "sem_identificacao");
  if (*idade >= IDADE_MINIMA) {
    // Fills the same fields as the guardian's answer at the end, so a caller reads one shape;
    // responsavel_proprio tells the two apart. Keep the keys of both in step.
    return json{{"telefone", telefone},
                {"responsavel_nome", common::cut(_texto((*row)["nome"]), 120)},
                {"responsavel_cpf_hash", (*row)["cpf_hash"]},
                {"responsavel_cpf_mascara", (*row)["cpf_mascara"]},
                {"responsavel_telefone", telefone},
                {"responsavel_dt_nascimento", (*row)["dt_nascimento"]},
                {"responsavel_conferido_pec", (*row)["idade_conferida_pec"].is_boolean() &&
                                                  (*row)["idade_conferida_pec"].get<bool>()},
                {"responsavel_proprio", true}};
  }
  // These checks come before either limit is touched, so a mistyped field does not use up a try.
  const std::string nome = collapse(r.nome);
  if (!full_name(nome)) throw RecusaSemConferencia("Informe o nome completo do responsável.", "responsavel_nome");
  if (!auth::cpf_valido(r.cpf))
    throw RecusaSemConferencia("Confira o CPF do responsável: o número informado não é válido.",
                               "responsavel_cpf");
  const auto digitada = _data(r.nascimento);
  if (!digitada) throw RecusaSemConferencia("Informe a data de nascimento do responsável.", "responsavel_nascimento");
  // A birth date after the reference day is refused outright, as is one from which _idade can work
  // out no age.
  if (*digitada > ref || !_idade(json(iso(*digitada)), json(iso(ref))))
    throw RecusaSemConferencia("Confira a data de nascimento do responsável.", "responsavel_nascimento");
  if (!telefone_valido(r.telefone))
    throw RecusaSemConferencia("Informe o telefone do responsável com DDD.", "responsavel_telefone");
  const std::string pseudonimo = auth::cpf_hash(json(base), r.cpf);
  // The row holds no CPF, only its hash, so the comparison is between hashes made with the same
  // base; it stops a minor from being named as their own guardian.
  if (pseudonimo == _texto((*row)["cpf_hash"]))
    throw RecusaSemConferencia(
        "O responsável precisa ser outra pessoa: informe o CPF de um adulto que responda pelo paciente.",
        "responsavel_cpf");
  // Failures are counted under the client and the patient's id, so wrong guardians given for one
  // minor do not use up this limit for another.
  const std::string chave = public_portal::chave_hash("agenda_responsavel", sufixo + ":" + std::to_string(inteiro(id_cidadao)));
  const char* tipo = "agenda_responsavel_falha";
  // Any adult matches with their own data, so matches clear nothing and the
  // failures leave only with their window: at most limit + 1 wrong guardians
  // checked per window, whatever matches come between.
  public_portal::ReservaDeFalha tentativa(tipo, chave, sufixo, std::nullopt,
                                          public_portal::RegraDaReserva::falhas_na_janela);
  // Asked before the PEC lookup, so a patient who must wait costs no query there.
  if (const long long espera = tentativa.espera(); espera > 0)
    throw RecusaSemConferencia(public_portal::mensagem_de_espera(espera), "limite_do_responsavel");
  // The guardian's data is also a try of her CPF under the identification's
  // own limit, whatever minor's badge carries it: one adult's data is checked
  // at most that often however many badges guess it. Her own match gives
  // her try back.
  public_portal::ReservaDeFalha tentativa_do_cpf("agenda_cpf", pseudonimo, sufixo, std::nullopt,
                                                 public_portal::RegraDaReserva::tentativas);
  if (const long long espera = tentativa_do_cpf.espera(); espera > 0)
    throw RecusaSemConferencia(public_portal::mensagem_de_espera(espera), "limite_do_responsavel");
  std::optional<json> cadastro;
  try {
    cadastro = cadastro_no_pec(base, r.cpf);
  } catch (const std::exception& e) {
    http::pass_refusal(e);  // busy: answered by the caller, at once
    // As in identificar_paciente, a lookup that failed is reported as unavailable, not as a
    // guardian who does not match.
    logger()->error("Agenda {}: nao foi possivel conferir o responsavel no PEC. {}", sufixo, log::safe(e.what()));
    throw SolicitacaoRecusada("Não foi possível conferir o responsável agora. Tente de novo em alguns minutos.",
                              "pec_indisponivel");
  }
  const auto pec_nascimento = cadastro ? _data((*cadastro)["dt_nascimento"]) : std::nullopt;
  // The name has to match in every case, the birth date only when the PEC has one. A missing
  // registration makes this false as well.
  const bool confere = cadastro && public_portal::nomes_conferem(json(nome), {(*cadastro)["nome"]}) &&
                       (!pec_nascimento || *pec_nascimento == *digitada);
  // A missing registration, a wrong name and a wrong date share one message, so the answer does
  // not tell which it was. Both limits must hear of the failure.
  if (!confere) {
    tentativa.falhou();
    tentativa_do_cpf.falhou();
    throw SolicitacaoRecusada(MENSAGEM_RESPONSAVEL_NAO_CONFERE, "responsavel_nao_confere");
  }
  // Settled before the age check: the data did match, so a guardian who proves too young is
  // refused below without counting as a wrong guess.
  tentativa.passou();
  tentativa_do_cpf.passou();
  const Date nascimento = pec_nascimento.value_or(*digitada);
  // Age is taken on the reference day from the date that prevailed, the PEC's where it has one.
  const auto idade_resp = _idade(json(iso(nascimento)), json(iso(ref)));
  if (!idade_resp || *idade_resp < IDADE_MINIMA)
    throw SolicitacaoRecusada("O responsável precisa ter 18 anos ou mais. Informe outro adulto.", "responsavel_menor");
  // `cadastro` is certain to hold a value here, because `confere` is false without it.
  const std::string pec_nome = _texto((*cadastro)["nome"]);
  return json{{"telefone", telefone},
              {"responsavel_nome", common::cut(pec_nome.empty() ? nome : pec_nome, 120)},
              {"responsavel_cpf_hash", pseudonimo},
              {"responsavel_cpf_mascara", auth::cpf_mascara(r.cpf)},
              {"responsavel_telefone", auth::digitos(r.telefone)},
              {"responsavel_dt_nascimento", iso(nascimento)},
              {"responsavel_conferido_pec", pec_nascimento.has_value()},
              {"responsavel_proprio", false}};
}

// ------------------------------------------------------------------ the citizen's requests

json pedidos_do_paciente(const std::string& base, const json& id_cidadao, const json& limite) {
  // The limit is forced into 1 to 50: 0 gives 1 and 500 gives 50.
  const long long n = std::clamp<long long>(inteiro(limite), 1, 50);
  // The LEFT JOIN keeps a request whose slot row no longer exists, with a null unit. The latest
  // attendance date comes first, and the higher id first within a day.
  const db::Rows rows = db::fetch_all(
      "SELECT s.protocolo, s.data_atendimento, s.hora_inicio, s.hora_fim, s.situacao, s.servico_nome, s.justificativa,"
      " s.pec_agendado_em, s.tratado_em, v.unidade FROM public.agenda_solicitacao s"
      " LEFT JOIN public.agenda_vaga v ON v.id = s.id_vaga WHERE s.base = $1 AND s.id_cidadao = $2"
      " ORDER BY s.data_atendimento DESC, s.id DESC LIMIT $3",
      {db::safe_base_suffix(base), inteiro(id_cidadao), n});
  json out = json::array();
  for (const auto& row : rows) {
    json item = row;
    const std::string situacao = _texto(row["situacao"]);
    // Starts from the raw key, so a status that SITUACOES does not list is shown by its key, not
    // left blank.
    std::string rotulo = situacao;
    for (const auto& [chave, nome] : SITUACOES())
      if (chave == situacao) rotulo = nome;
    item["situacao_nome"] = rotulo;
    item["data_atendimento"] = _texto(row["data_atendimento"]).substr(0, 10);
    item["periodo"] = periodo_do_horario(row["hora_inicio"], row["hora_fim"]);
    std::string quando = _texto(row["pec_agendado_em"]);
    // Cut to the minute and joined with a T: "2030-03-10 14:30:00" becomes "2030-03-10T14:30". A
    // text shorter than 16 characters, such as that of a request without a confirmed time, gives
    // an empty string.
    if (quando.size() >= 16) {
      quando = quando.substr(0, 16);
      quando[10] = 'T';
    } else {
      quando.clear();
    }
    // The column names are dropped in favour of confirmado_para and respondido_em. The values are
    // read from `row`, which the erasures on `item` do not touch.
    item.erase("pec_agendado_em");
    item["confirmado_para"] = quando;
    item.erase("tratado_em");
    settings::FormatOptions o;
    o.empty = "";
    // A request not yet dealt with has a null tratado_em and gets an empty string; otherwise only
    // the date is given, without the time.
    item["respondido_em"] = row["tratado_em"].is_null()
                                ? std::string()
                                : settings::format_local_datetime(settings::Value(_texto(row["tratado_em"])), "%Y-%m-%d", o);
    out.push_back(item);
  }
  return out;
}

}  // namespace quorvel::booking
