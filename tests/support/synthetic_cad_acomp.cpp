/*
 * Completes a generated municipality over a single libpq connection, one statement at a time, and
 * throws on the first that fails. Later statements build on earlier ones: heads of household are
 * flagged before members are linked to them and before the household and family rows are copied
 * from them, and the imports exist before the citizens they list. Random-looking choices are
 * hashes of a row key, a purpose number and the seed, computed inside the SQL.
 */
#include "support/synthetic_cad_acomp.hpp"

#include <libpq-fe.h>

#include <stdexcept>

#include "support/pg_test.hpp"

namespace quorvel::testing {

namespace {

// Status and message are copied before PQclear, which frees the result that owns them. On failure
// the exception carries the first 300 characters of the statement; the connection stays open here,
// and the caller closes it.
void run(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const auto st = PQresultStatus(r);
  const std::string err = PQresultErrorMessage(r);
  PQclear(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err + "\n" + sql.substr(0, 300));
}

}  // namespace

const std::vector<std::string>& synthetic_cad_acomp_tables() {
  static const std::vector<std::string> t = {"tb_importacao_bolsa_familia", "tb_cidadao_bolsa_familia",
                                             "tb_fat_cad_dom_familia", "tb_fat_marca_consumo_alimnt"};
  return t;
}

void extend_synthetic_cad_acomp(const std::string& dbname, const SyntheticOptions& o) {
  auto params = pg_params();
  params["dbname"] = dbname;
  std::string info;
  for (const auto& [k, v] : params) info += k + "='" + v + "' ";
  PGconn* c = PQconnectdb(info.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // libpq hands back a connection object even when connecting fails. Its message is copied first
    // because PQfinish frees it, and this path closes the connection itself since the try block
    // has not begun.
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(err);
  }
  // h(x, k): a stable draw in 0..99 of key x for purpose k.
  const std::string seed = std::to_string(o.seed);
  // Returns SQL text, not a number. The mask clears the sign bit, so a negative hash still gives 0
  // to 99: -1 becomes 2147483647 and draws 47. Reusing a k for the same key would pick the same
  // rows again. The text ends in a bare % 100, so a factor has to follow it, as in h * 11, and not
  // precede it.
  auto h = [&](const std::string& x, int k) {
    return "((hashint8((" + x + ")::BIGINT * 31 + " + std::to_string(k) + " + " + seed + "))::BIGINT & 2147483647) % 100";
  };
  const std::string end = "'" + o.end_date + "'::DATE";
  auto day_key = [](const std::string& d) { return "to_char(" + d + ", 'YYYYMMDD')::BIGINT"; };
  try {
    // Commits need not wait for the disk, which matters because each statement commits on its own.
    // A failure halfway therefore leaves the earlier statements in place.
    run(c, "SET synchronous_commit = off");
    // Citizens shown in the PEC, some with a NIS; one in a hundred citizen facts deceased.
    run(c, "UPDATE tb_cidadao SET st_ativo_para_exibicao = 1, nu_nis_pis_pasep = CASE WHEN " + h("co_seq_cidadao", 1) +
               " < 20 THEN lpad((co_seq_cidadao * 7919 % 100000000000)::TEXT, 11, '1') END");
    run(c, "UPDATE tb_fat_cidadao_pec SET st_faleceu = 1 WHERE " + h("co_seq_fat_cidadao_pec", 2) + " = 0");
    // Registrations: households of three (the first is the head), two in a
    // hundred with an exit, some declaring a benefit.
    run(c, "UPDATE tb_fat_cad_individual SET co_dim_tipo_saida_cadastro = CASE WHEN " +
               h("co_seq_fat_cad_individual", 3) + " < 2 THEN 1 ELSE 3 END, st_responsavel_familiar = CASE WHEN "
               "co_seq_fat_cad_individual % 3 = 1 THEN 1 ELSE 0 END, st_recebe_beneficio = CASE WHEN " +
               h("co_seq_fat_cad_individual", 4) + " < 5 THEN 1 ELSE 0 END");
    // Fresh statistics, so the self-join below is planned as a join and not
    // as a scan of the table for every row.
    run(c, "ANALYZE tb_fat_cad_individual");
    // Subtracting (n - 1) % 3 leads from a member to its head: registrations 5 and 6 give 5 - 1
    // and 6 - 2, both 4, and 4 % 3 = 1 marks a head. A member whose head's key is absent is left
    // unchanged.
    run(c, "UPDATE tb_fat_cad_individual m SET co_fat_cidadao_pec_responsvl = hd.co_fat_cidadao_pec FROM "
           "tb_fat_cad_individual hd WHERE m.st_responsavel_familiar = 0 AND hd.co_seq_fat_cad_individual = "
           "m.co_seq_fat_cad_individual - (m.co_seq_fat_cad_individual - 1) % 3");
    // One household record per head within the last three years; two in a hundred families moved.
    run(c, "INSERT INTO tb_fat_cad_domiciliar (co_seq_fat_cad_domiciliar, co_dim_tempo, co_dim_tempo_validade, "
           "nu_micro_area, st_ativo) SELECT co_seq_fat_cad_individual, " +
               day_key(end + " - (" + h("co_seq_fat_cad_individual", 5) + " * 11)::INT") +
               ", 30001231, nu_micro_area, 1 FROM tb_fat_cad_individual WHERE st_responsavel_familiar = 1");
    // The head's registration key serves as family key and as household key, the same one the
    // statement above used, so the two rows link without a lookup.
    run(c, "INSERT INTO tb_fat_cad_dom_familia (co_seq_fat_cad_dom_familia, co_fat_cad_domiciliar, co_fat_cidadao_pec, "
           "st_mudou, nu_cpf_responsavel, nu_cns_responsavel, nu_micro_area) SELECT co_seq_fat_cad_individual, "
           "co_seq_fat_cad_individual, co_fat_cidadao_pec, CASE WHEN " + h("co_seq_fat_cad_individual", 6) +
               " < 2 THEN 1 ELSE 0 END, nu_cpf_cidadao, nu_cns, nu_micro_area FROM tb_fat_cad_individual "
               "WHERE st_responsavel_familiar = 1");
    // Bolsa Família: the locality's latest import lists about one in seven
    // citizens. A complete municipality imports the PBF period's file instead
    // (synthetic_pbf.hpp), whose semester the PBF load reads.
    if (!o.complete) run(c, "INSERT INTO tb_importacao_bolsa_familia (co_seq_importaca_bolsa_familia, co_prof, co_localidade, "
           "ds_vigencia, dt_importacao_inicio, st_importacao, ds_hash_arquivo, st_complementar, "
           "st_vig_mais_recente_localidade) VALUES (1, 1, 1, to_char(" + end +
               " - 120, 'YYYYMM'), " + end + " - 120, 'CONCLUIDA', 'a', 0, 0), (2, 1, 1, to_char(" + end +
               " - 30, 'YYYYMM'), " + end + " - 30, 'CONCLUIDA', 'b', 0, 1)");
    // The threshold is 14 plus the import's key: import 1 lists draws below 15 and import 2 draws
    // below 16, so everyone on the older list is also on the newer. The CPF is preferred, then the
    // CNS, and a citizen with neither is left out.
    if (!o.complete) run(c, "INSERT INTO tb_cidadao_bolsa_familia (co_seq_cidadao_bolsa_familia, nu_documento, tp_documento, "
           "no_cidadao, ds_vigencia, co_importacao_bolsa_familia) SELECT row_number() OVER (ORDER BY co_seq_cidadao), "
           "COALESCE(nu_cpf, nu_cns), CASE WHEN nu_cpf IS NULL THEN 'CNS' ELSE 'CPF' END, no_cidadao, "
           "i.ds_vigencia, i.co_seq_importaca_bolsa_familia FROM tb_cidadao CROSS JOIN tb_importacao_bolsa_familia i "
           "WHERE COALESCE(nu_cpf, nu_cns) IS NOT NULL AND " + h("co_seq_cidadao", 7 ) +
               " < 14 + i.co_seq_importaca_bolsa_familia");
    // The one-year counts' facts, spread over the last two years of history
    // (never before the person's birth).
    const std::string birth = "TO_DATE(NULLIF(f.co_dim_tempo_nascimento, 0)::TEXT, 'YYYYMMDD')";
    // Uses the draws k, k + 1 and k + 2, so calls need numbers at least three apart. Draw k
    // selects the person, k + 1 the day (at most 99 * 7 = 693 days back) and k + 2 the count: with
    // most = 4, a draw of 42 gives 1 + 42 % 4 = 3 rows. An unknown birth date becomes NULL, which
    // GREATEST ignores.
    auto facts = [&](const std::string& table, const std::string& key, int k, int per_hundred, int most,
                     const std::string& extra_cols, const std::string& extra_vals) {
      run(c, "INSERT INTO " + table + " (" + key + ", co_fat_cidadao_pec, co_dim_tempo" + extra_cols +
                 ") SELECT (SELECT COALESCE(MAX(" + key + "), 0) FROM " + table +
                 ") + row_number() OVER (ORDER BY f.co_seq_fat_cidadao_pec, g), f.co_seq_fat_cidadao_pec, " +
                 day_key("GREATEST(" + end + " - ((" + h("f.co_seq_fat_cidadao_pec * 10 + g", k + 1) +
                         ") * 7)::INT, " + birth + ")") + extra_vals +
                 " FROM tb_fat_cidadao_pec f CROSS JOIN generate_series(1, " + std::to_string(most) +
                 ") AS g WHERE " + h("f.co_seq_fat_cidadao_pec", k) + " < " + std::to_string(per_hundred) +
                 " AND g <= 1 + " + h("f.co_seq_fat_cidadao_pec", k + 2) + " % " + std::to_string(most));
    };
    facts("tb_fat_vacinacao", "co_seq_fat_vacinacao", 10, 30, 2, "", "");
    facts("tb_fat_visita_domiciliar", "co_seq_fat_visita_domiciliar", 20, 50, 4, "", "");
    // Procedures and food markers: some belong to an attendance form (and so never count).
    facts("tb_fat_proced_atend", "co_seq_fat_proced_atend", 30, 20, 2, ", nu_uuid_ficha",
          ", 'p" + seed + "-' || f.co_seq_fat_cidadao_pec || '-' || g");
    // With most = 1 a person gets a single row, so the identifier needs no g to be unique.
    facts("tb_fat_marca_consumo_alimnt", "co_seq_fat_marca_con_almnt", 40, 5, 1, ", nu_uuid_ficha",
          ", 'm" + seed + "-' || f.co_seq_fat_cidadao_pec");
    // Pairs a procedure with the attendance of the same key number, not of the same person.
    // Procedures numbered beyond the last attendance keep their own 'p' identifier.
    run(c, "UPDATE tb_fat_proced_atend p SET nu_uuid_ficha = a.nu_uuid_ficha FROM tb_fat_atendimento_individual a "
           "WHERE a.co_seq_fat_atd_ind = p.co_seq_fat_proced_atend AND " + h("p.co_seq_fat_proced_atend", 50) + " < 30");
    // Built last, so the bulk inserts above do not have to maintain them.
    if (o.with_indexes)
      for (const char* sql : {"CREATE INDEX ON tb_fat_vacinacao (co_fat_cidadao_pec)",
                              "CREATE INDEX ON tb_fat_vacinacao (co_dim_tempo)",
                              "CREATE INDEX ON tb_fat_proced_atend (co_fat_cidadao_pec)",
                              "CREATE INDEX ON tb_fat_proced_atend (nu_uuid_ficha)",
                              "CREATE INDEX ON tb_fat_marca_consumo_alimnt (co_fat_cidadao_pec)",
                              "CREATE INDEX ON tb_fat_marca_consumo_alimnt (nu_uuid_ficha)",
                              "CREATE INDEX ON tb_fat_cad_dom_familia (co_fat_cidadao_pec)",
                              "CREATE INDEX ON tb_fat_cad_dom_familia (co_fat_cad_domiciliar)",
                              "CREATE INDEX ON tb_cidadao_bolsa_familia (nu_documento)",
                              "CREATE INDEX ON tb_cidadao (st_ativo, co_seq_cidadao)"})
        run(c, sql);
  } catch (...) {
    PQfinish(c);
    throw;
  }
  PQfinish(c);
}

}  // namespace quorvel::testing
