// The booking agenda tables: slot ranges, validity periods, services,
// citizens, requests, public links, rules, the access log and the
// append-only change history with its protecting triggers.
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/migrations/runner.hpp"

namespace quorvel::db {

namespace {

// Builds the schema statements in the order they must run. Each one can run again on a database
// that already has its object: tables, indexes and columns use IF NOT EXISTS, and the function
// uses OR REPLACE. CREATE TABLE IF NOT EXISTS leaves an existing table untouched, so a column
// written into an old CREATE would never reach a database that already has the table. New columns
// therefore belong in an ALTER TABLE of their own, with a default wherever they are NOT NULL,
// since the table may already hold rows.
const std::vector<std::string>& agenda_statements() {
  // Filled by the lambda on the first call, which C++ makes safe between threads, and then shared:
  // the returned reference stays valid until the program ends, and later calls build nothing.
  static const std::vector<std::string> statements = [] {
    // A table must come before those that reference it: slot ranges and citizens before requests,
    // services before the links to them, periods before their services. The delete rules differ on
    // purpose of data: a slot range or citizen with requests cannot be deleted (RESTRICT),
    // identities, periods and service links go with their parent (CASCADE), and a deleted service
    // leaves the request with a null id_servico but its servico_nome intact. Hours are TEXT, so
    // '8:00' and '08:00' would count as two ranges under the unique key. A period may last one
    // day, as fim may equal inicio.
    std::vector<std::string> s = {
        // 1-3: slot ranges, one per weekday and time range of a PEC allocation.
        "CREATE TABLE IF NOT EXISTS public.agenda_vaga ("
        " id BIGSERIAL PRIMARY KEY,"
        " base TEXT NOT NULL,"
        " pec_lotacao BIGINT NOT NULL,"
        " pec_profissional_id BIGINT,"
        " pec_unidade_id BIGINT,"
        " pec_cbo_id BIGINT,"
        " profissional TEXT NOT NULL DEFAULT '',"
        " unidade TEXT NOT NULL DEFAULT '',"
        " cbo TEXT NOT NULL DEFAULT '',"
        " equipe TEXT NOT NULL DEFAULT '',"
        " dia_semana SMALLINT NOT NULL,"
        " hora_inicio TEXT NOT NULL,"
        " hora_fim TEXT NOT NULL,"
        " duracao_minutos SMALLINT NOT NULL DEFAULT 15,"
        " posicoes SMALLINT NOT NULL DEFAULT 0,"  // physical ceiling of the range, not the offer
        " vagas SMALLINT NOT NULL DEFAULT 0,"     // slots the manager opened
        " tipo TEXT NOT NULL DEFAULT '',"
        " especialidade TEXT NOT NULL DEFAULT '',"
        " vigencia_inicio DATE,"
        " vigencia_fim DATE,"
        " ativo BOOLEAN NOT NULL DEFAULT FALSE,"
        " observacao TEXT NOT NULL DEFAULT '',"
        " definido_por TEXT NOT NULL DEFAULT '',"
        " visto_em TIMESTAMPTZ NOT NULL DEFAULT NOW(),"  // mark of the last projection
        " no_pec BOOLEAN NOT NULL DEFAULT TRUE,"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " UNIQUE (base, pec_lotacao, dia_semana, hora_inicio, hora_fim))",
        "CREATE INDEX IF NOT EXISTS idx_agenda_vaga_base ON public.agenda_vaga (base)",
        "CREATE INDEX IF NOT EXISTS idx_agenda_vaga_oferta ON public.agenda_vaga (base, ativo, tipo, dia_semana)",
        // 4-5: citizens; the CPF only as a hash.
        "CREATE TABLE IF NOT EXISTS public.agenda_cidadao ("
        " id BIGSERIAL PRIMARY KEY,"
        " base TEXT NOT NULL,"
        " cpf_hash TEXT NOT NULL,"
        " cpf_mascara TEXT NOT NULL DEFAULT '',"
        " nome TEXT NOT NULL DEFAULT '',"
        " dt_nascimento DATE,"
        " sexo TEXT NOT NULL DEFAULT '',"
        " email TEXT NOT NULL DEFAULT '',"
        " telefone TEXT NOT NULL DEFAULT '',"
        " idade_conferida_pec BOOLEAN NOT NULL DEFAULT FALSE,"
        " consentimento_em TIMESTAMPTZ,"
        " consentimento_versao TEXT NOT NULL DEFAULT '',"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " UNIQUE (base, cpf_hash))",
        "CREATE INDEX IF NOT EXISTS idx_agenda_cidadao_base ON public.agenda_cidadao (base)",
        // 6: social-login identities.
        "CREATE TABLE IF NOT EXISTS public.agenda_identidade ("
        " id BIGSERIAL PRIMARY KEY,"
        " base TEXT NOT NULL,"
        " id_cidadao BIGINT NOT NULL REFERENCES public.agenda_cidadao(id) ON DELETE CASCADE,"
        " provedor TEXT NOT NULL,"
        " id_no_provedor TEXT NOT NULL,"
        " email TEXT NOT NULL DEFAULT '',"
        " nome_no_provedor TEXT NOT NULL DEFAULT '',"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " UNIQUE (base, provedor, id_no_provedor))",
        // 7-9: booking requests (never written into the PEC).
        "CREATE TABLE IF NOT EXISTS public.agenda_solicitacao ("
        " id BIGSERIAL PRIMARY KEY,"
        " base TEXT NOT NULL,"
        " protocolo TEXT NOT NULL,"
        " id_vaga BIGINT NOT NULL REFERENCES public.agenda_vaga(id) ON DELETE RESTRICT,"
        " id_cidadao BIGINT NOT NULL REFERENCES public.agenda_cidadao(id) ON DELETE RESTRICT,"
        " data_atendimento DATE NOT NULL,"
        " hora_inicio TEXT NOT NULL DEFAULT '',"
        " hora_fim TEXT NOT NULL DEFAULT '',"
        " tipo TEXT NOT NULL DEFAULT '',"
        " especialidade TEXT NOT NULL DEFAULT '',"
        " situacao TEXT NOT NULL DEFAULT 'solicitada',"
        " observacao TEXT NOT NULL DEFAULT '',"
        " tratado_por TEXT NOT NULL DEFAULT '',"
        " tratado_em TIMESTAMPTZ,"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " UNIQUE (base, protocolo))",
        "CREATE INDEX IF NOT EXISTS idx_agenda_solicitacao_base ON public.agenda_solicitacao (base)",
        "CREATE INDEX IF NOT EXISTS idx_agenda_solicitacao_vaga"
        " ON public.agenda_solicitacao (base, id_vaga, data_atendimento, situacao)",
        // 10-11: access log of the public link (LGPD).
        "CREATE TABLE IF NOT EXISTS public.agenda_acesso_log ("
        " id BIGSERIAL PRIMARY KEY,"
        " base TEXT NOT NULL,"
        " id_cidadao BIGINT REFERENCES public.agenda_cidadao(id) ON DELETE SET NULL,"
        " provedor TEXT NOT NULL DEFAULT '',"
        " id_no_provedor TEXT NOT NULL DEFAULT '',"
        " email TEXT NOT NULL DEFAULT '',"
        " resultado TEXT NOT NULL DEFAULT '',"
        " detalhe TEXT NOT NULL DEFAULT '',"
        " ip TEXT NOT NULL DEFAULT '',"
        " user_agent TEXT NOT NULL DEFAULT '',"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW())",
        "CREATE INDEX IF NOT EXISTS idx_agenda_acesso_base ON public.agenda_acesso_log (base, created_at DESC)",
        // 12-13: public link tokens (random, revocable, never the base).
        "CREATE TABLE IF NOT EXISTS public.agenda_link ("
        " id BIGSERIAL PRIMARY KEY,"
        " base TEXT NOT NULL,"
        " token TEXT NOT NULL,"
        " ativo BOOLEAN NOT NULL DEFAULT TRUE,"
        " criado_por TEXT NOT NULL DEFAULT '',"
        " revogado_em TIMESTAMPTZ,"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " UNIQUE (token))",
        "CREATE INDEX IF NOT EXISTS idx_agenda_link_base ON public.agenda_link (base, ativo)",
        // 14-16: service catalogue.
        "CREATE TABLE IF NOT EXISTS public.agenda_servico ("
        " id BIGSERIAL PRIMARY KEY,"
        " base TEXT NOT NULL,"
        " tipo TEXT NOT NULL,"
        " nome TEXT NOT NULL,"
        " descricao TEXT NOT NULL DEFAULT '',"
        " cbo_codigo TEXT NOT NULL DEFAULT '',"
        " cbo_nome TEXT NOT NULL DEFAULT '',"
        " sigtap_codigo TEXT NOT NULL DEFAULT '',"
        " sigtap_nome TEXT NOT NULL DEFAULT '',"
        " idade_minima SMALLINT,"
        " idade_maxima SMALLINT,"
        " sexo TEXT NOT NULL DEFAULT '',"
        " ordem SMALLINT NOT NULL DEFAULT 0,"
        " ativo BOOLEAN NOT NULL DEFAULT TRUE,"
        " definido_por TEXT NOT NULL DEFAULT '',"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW())",
        "CREATE INDEX IF NOT EXISTS idx_agenda_servico_base ON public.agenda_servico (base, tipo, ativo)",
        // The service key: SIGTAP code when present, else the CBO code, with the name.
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_agenda_servico_chave"
        " ON public.agenda_servico (base, tipo, COALESCE(NULLIF(sigtap_codigo, ''), cbo_codigo), nome)",
        // 17-18: services of a slot range.
        "CREATE TABLE IF NOT EXISTS public.agenda_vaga_servico ("
        " id BIGSERIAL PRIMARY KEY,"
        " base TEXT NOT NULL,"
        " id_vaga BIGINT NOT NULL REFERENCES public.agenda_vaga(id) ON DELETE CASCADE,"
        " id_servico BIGINT NOT NULL REFERENCES public.agenda_servico(id) ON DELETE CASCADE,"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " UNIQUE (id_vaga, id_servico))",
        "CREATE INDEX IF NOT EXISTS idx_agenda_vaga_servico_servico ON public.agenda_vaga_servico (base, id_servico)",
        // 19-21
        "ALTER TABLE public.agenda_solicitacao ADD COLUMN IF NOT EXISTS id_servico BIGINT"
        " REFERENCES public.agenda_servico(id) ON DELETE SET NULL",
        "ALTER TABLE public.agenda_solicitacao ADD COLUMN IF NOT EXISTS servico_nome TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE public.agenda_cidadao ADD COLUMN IF NOT EXISTS ultimo_acesso TIMESTAMPTZ",
        // 22-26: validity periods of a slot range.
        "CREATE TABLE IF NOT EXISTS public.agenda_vaga_periodo ("
        " id BIGSERIAL PRIMARY KEY,"
        " base TEXT NOT NULL,"
        " id_vaga BIGINT NOT NULL REFERENCES public.agenda_vaga(id) ON DELETE CASCADE,"
        " inicio DATE NOT NULL,"
        " fim DATE,"  // open-ended when NULL
        " definido_por TEXT NOT NULL DEFAULT '',"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " CHECK (fim IS NULL OR fim >= inicio))",
        "CREATE INDEX IF NOT EXISTS idx_agenda_vaga_periodo_vaga ON public.agenda_vaga_periodo (base, id_vaga, inicio)",
        "ALTER TABLE public.agenda_vaga_periodo ADD COLUMN IF NOT EXISTS vagas SMALLINT NOT NULL DEFAULT 0",
        "ALTER TABLE public.agenda_vaga_periodo ADD COLUMN IF NOT EXISTS ativo BOOLEAN NOT NULL DEFAULT TRUE",
        "ALTER TABLE public.agenda_vaga_periodo ADD COLUMN IF NOT EXISTS updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()",
        // 27-28: services of a validity period.
        "CREATE TABLE IF NOT EXISTS public.agenda_periodo_servico ("
        " id BIGSERIAL PRIMARY KEY,"
        " base TEXT NOT NULL,"
        " id_periodo BIGINT NOT NULL REFERENCES public.agenda_vaga_periodo(id) ON DELETE CASCADE,"
        " id_servico BIGINT NOT NULL REFERENCES public.agenda_servico(id) ON DELETE CASCADE,"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " UNIQUE (id_periodo, id_servico))",
        "CREATE INDEX IF NOT EXISTS idx_agenda_periodo_servico ON public.agenda_periodo_servico (base, id_servico)",
        // 29-31
        "ALTER TABLE public.agenda_solicitacao ADD COLUMN IF NOT EXISTS dispositivo TEXT NOT NULL DEFAULT ''",
        "CREATE INDEX IF NOT EXISTS idx_agenda_solicitacao_dispositivo"
        " ON public.agenda_solicitacao (base, dispositivo, created_at DESC)",
        "CREATE INDEX IF NOT EXISTS idx_agenda_solicitacao_cidadao_recente"
        " ON public.agenda_solicitacao (base, id_cidadao, created_at DESC)",
        // 32-36
        "ALTER TABLE public.agenda_solicitacao ADD COLUMN IF NOT EXISTS justificativa TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE public.agenda_solicitacao ADD COLUMN IF NOT EXISTS pec_agendado_id BIGINT",
        "ALTER TABLE public.agenda_solicitacao ADD COLUMN IF NOT EXISTS pec_agendado_em TIMESTAMP",
        "ALTER TABLE public.agenda_cidadao ADD COLUMN IF NOT EXISTS pec_cidadao_id BIGINT",
        "ALTER TABLE public.agenda_cidadao ADD COLUMN IF NOT EXISTS pec_busca_em TIMESTAMPTZ",
    };
    // 37-40: the guardian's text columns, names from this fixed list only.
    for (const char* column :
         {"responsavel_nome", "responsavel_cpf_hash", "responsavel_cpf_mascara", "responsavel_telefone"}) {
      // A column name cannot be a bound parameter, so it is joined into the text, which is
      // acceptable only while the names are literals in the loop above. The first pass gives "...
      // ADD COLUMN IF NOT EXISTS responsavel_nome TEXT NOT NULL DEFAULT ''". The empty default
      // lets the NOT NULL column be added to a table that already has requests: their rows read as
      // '' rather than null.
      s.push_back(std::string("ALTER TABLE public.agenda_solicitacao ADD COLUMN IF NOT EXISTS ") + column +
                  " TEXT NOT NULL DEFAULT ''");
    }
    // Kept apart so that these statements follow the guardian's text columns. The history table
    // comes before its indexes, and the function comes last, ready for the triggers. Its body
    // raises in every case, so it needs no RETURN; TG_OP fills the %, giving "(DELETE bloqueado)"
    // for a delete. The $fn$ quoting lets the body hold single quotes and semicolons. In the first
    // history index, id breaks ties: NOW() is the start of the transaction, so rows written in one
    // transaction share created_at. The rule's CHECK accepts 1 and 50 and refuses 0 and 51.
    const std::vector<std::string> rest = {
        // 41-43
        "ALTER TABLE public.agenda_solicitacao ADD COLUMN IF NOT EXISTS responsavel_dt_nascimento DATE",
        "ALTER TABLE public.agenda_solicitacao"
        " ADD COLUMN IF NOT EXISTS responsavel_conferido_pec BOOLEAN NOT NULL DEFAULT FALSE",
        "ALTER TABLE public.agenda_solicitacao ADD COLUMN IF NOT EXISTS responsavel_busca_em TIMESTAMPTZ",
        // 44: booking rules, one row per client; 1 to 50 open requests.
        "CREATE TABLE IF NOT EXISTS public.agenda_regra ("
        " base TEXT NOT NULL PRIMARY KEY,"
        " limite_pedidos_abertos SMALLINT NOT NULL DEFAULT 3,"
        " atualizado_por TEXT NOT NULL DEFAULT '',"
        " updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),"
        " CHECK (limite_pedidos_abertos BETWEEN 1 AND 50))",
        // 45-47: append-only change history.
        "CREATE TABLE IF NOT EXISTS public.agenda_historico ("
        " id BIGSERIAL PRIMARY KEY,"
        " base TEXT NOT NULL,"
        " entidade TEXT NOT NULL,"
        " entidade_id TEXT NOT NULL DEFAULT '',"
        " acao TEXT NOT NULL,"
        " titulo TEXT NOT NULL DEFAULT '',"
        " antes JSONB,"
        " depois JSONB,"
        " detalhe JSONB,"
        " feito_por TEXT NOT NULL DEFAULT '',"
        " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW())",
        "CREATE INDEX IF NOT EXISTS idx_agenda_historico_base"
        " ON public.agenda_historico (base, created_at DESC, id DESC)",
        "CREATE INDEX IF NOT EXISTS idx_agenda_historico_entidade"
        " ON public.agenda_historico (base, entidade, entidade_id, created_at DESC)",
        // 48
        "CREATE OR REPLACE FUNCTION public.agenda_historico_somente_acrescimo() RETURNS trigger"
        " LANGUAGE plpgsql AS $fn$\n"
        "BEGIN\n"
        "  RAISE EXCEPTION 'agenda_historico: o historico so recebe registros novos (% bloqueado)', TG_OP;\n"
        "END;\n"
        "$fn$",
    };
    // Appending at the end keeps the numbering in the comments true: 36 statements from the first
    // list, 4 from the loop and 8 here make 48.
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
  }();
  return statements;
}

// 49-52: each trigger is dropped and created again in one transaction, so the
// history is never left unprotected between the two statements.
const char* kTriggerProtegido[] = {
    "DROP TRIGGER IF EXISTS agenda_historico_protegido ON public.agenda_historico",
    "CREATE TRIGGER agenda_historico_protegido BEFORE UPDATE OR DELETE ON public.agenda_historico"
    " FOR EACH ROW EXECUTE PROCEDURE public.agenda_historico_somente_acrescimo()",
};
// TRUNCATE fires no row triggers, so the UPDATE and DELETE trigger alone would let the whole
// history be emptied at once. PostgreSQL allows TRUNCATE triggers only FOR EACH STATEMENT, hence a
// second trigger. Both can share one function because it reads nothing but TG_OP and never touches
// a row. INSERT is named in neither trigger, so new records still go in.
const char* kTriggerSemTruncate[] = {
    "DROP TRIGGER IF EXISTS agenda_historico_sem_truncate ON public.agenda_historico",
    "CREATE TRIGGER agenda_historico_sem_truncate BEFORE TRUNCATE ON public.agenda_historico"
    " FOR EACH STATEMENT EXECUTE PROCEDURE public.agenda_historico_somente_acrescimo()",
};

// Expects the DROP first and the CREATE second, both for the same trigger name. The reference to
// an array of exactly two makes the compiler refuse a list of another length. The drop is needed
// on each later run, because CREATE TRIGGER fails when the table already has a trigger of that
// name. DROP TRIGGER also locks the table exclusively until its transaction ends, so other
// sessions cannot change the history while the trigger is away.
void replace_trigger(const char* const (&pair)[2]) {
  db::cursor(true, [&](db::Cursor& cur) {
    // IF EXISTS lets the first run pass, when there is no trigger to drop yet.
    cur.execute(pair[0]);
    cur.execute(pair[1]);
  });
}

}  // namespace

// Can be run again on a prepared database: the statements skip what exists, and the triggers are
// replaced by identical ones. The list must run before the triggers, which need both the history
// table (statement 45) and the function (statement 48).
void detail::_prepare_agenda_schema() {
  // Goes through the list strictly in order, one statement per call, since later entries alter or
  // reference what earlier ones create.
  for (const auto& sql : agenda_statements()) db::execute(sql);
  // The two triggers are replaced in separate calls, so on a later run the TRUNCATE trigger is
  // still in place while this one is swapped, and this one is back before the other is dropped.
  replace_trigger(kTriggerProtegido);
  replace_trigger(kTriggerSemTruncate);
}

}  // namespace quorvel::db
