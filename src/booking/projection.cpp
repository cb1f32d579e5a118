/*
 * Stores one reading of the PEC agenda in the slot range table and reports what changed.
 * projetar_leitura first upserts each range of each allocation, then flags the ranges of the same
 * base that the reading did not contain, both inside one transaction. Only afterwards does it read
 * the CBO labels back and seed the consultation services, since those labels come from the agenda
 * just written. projetar_vagas does the same from a fresh reading.
 */
#include "booking/projection.hpp"

#include "booking/catalogue.hpp"
#include "booking/pec_agenda.hpp"
#include "db/db.hpp"

namespace quorvel::booking {

json projetar_leitura(const json& leitura, const std::string& definido_por) {
  const std::string key = leitura["base"].get<std::string>();
  const int duracao = leitura["duracao_minutos"].get<int>();
  long long inseridas = 0, atualizadas = 0, fora = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    // The cut-off comes from the database clock at the start of this
    // transaction: every range written below carries exactly that time, so
    // only the ranges this projection did not see are older than it.
    for (const auto& lot : leitura["lotacoes"]) {
      for (const auto& faixa : lot["faixas"]) {
        // A range is recognised by base, allocation, weekday, start and end. If its hours change
        // in the PEC, it therefore arrives as a new range, and the old one is flagged below.
        const auto row =
            cur.execute(
                   "INSERT INTO public.agenda_vaga (base, pec_lotacao, pec_profissional_id, pec_unidade_id, pec_cbo_id,"
                   " profissional, unidade, cbo, equipe, dia_semana, hora_inicio, hora_fim, duracao_minutos, posicoes,"
                   " visto_em, no_pec) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14,"
                   " transaction_timestamp(), TRUE)"
                   " ON CONFLICT (base, pec_lotacao, dia_semana, hora_inicio, hora_fim) DO UPDATE SET"
                   " pec_profissional_id = EXCLUDED.pec_profissional_id, pec_unidade_id = EXCLUDED.pec_unidade_id,"
                   " pec_cbo_id = EXCLUDED.pec_cbo_id, profissional = EXCLUDED.profissional,"
                   " unidade = EXCLUDED.unidade, cbo = EXCLUDED.cbo, equipe = EXCLUDED.equipe,"
                   " duracao_minutos = EXCLUDED.duracao_minutos, posicoes = EXCLUDED.posicoes,"
                   " visto_em = transaction_timestamp(), no_pec = TRUE, updated_at = NOW()"
                   " RETURNING (xmax = 0) AS inserida",
                   {key, lot["lotacao"].get<long long>(), db::Param::from_json(lot["profissional_id"]),
                    db::Param::from_json(lot["unidade_id"]), db::Param::from_json(lot["cbo_id"]),
                    lot["profissional"].get<std::string>(), lot["unidade"].get<std::string>(),
                    lot["cbo"].get<std::string>(), lot["equipe"].get<std::string>(), faixa["dia"].get<long long>(),
                    faixa["inicio"].get<std::string>(), faixa["fim"].get<std::string>(), duracao,
                    std::min<long long>(faixa["posicoes"].get<long long>(), 32767)})
                .fetchone();
        // PostgreSQL leaves xmax at 0 on a newly inserted row, while a row updated through the
        // conflict branch carries a transaction number there; this tells the two apart without a
        // second query.
        if (row && (*row)["inserida"] == true)
          ++inseridas;
        else
          ++atualizadas;
      }
    }
    // The no_pec condition keeps ranges flagged by an earlier run out of the count. A flagged
    // range that comes back is set to TRUE again by the upsert, and a reading without ranges flags
    // all the earlier ones of the base.
    cur.execute(
        "UPDATE public.agenda_vaga SET no_pec = FALSE, updated_at = NOW()"
        " WHERE base = $1 AND no_pec AND visto_em < transaction_timestamp()",
        {key});
    fora = cur.rowcount();
  });
  std::vector<std::string> cbos;
  for (const auto& row : cbos_com_agenda(key)) cbos.push_back(_texto(row["cbo"]));
  const json semeadura = semear_consultas_do_cbo(key, cbos, definido_por.empty() ? "sincronizacao" : definido_por);
  // The catalogue total adds the services created now to those that already existed: 2 created and
  // 5 existing give 7.
  return {{"base", key},
          {"duracao_minutos", duracao},
          {"inseridas", inseridas},
          {"atualizadas", atualizadas},
          {"fora_do_pec", fora},
          {"consultas_criadas", semeadura["criados"]},
          {"consultas_no_catalogo", semeadura["criados"].get<long long>() + semeadura["ja_existiam"].get<long long>()},
          {"totais", leitura["totais"]}};
}

json projetar_vagas(const std::string& base, const std::string& definido_por) {
  return projetar_leitura(ler_agenda(base), definido_por);
}

}  // namespace quorvel::booking
