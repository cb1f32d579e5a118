// The demo's PEC, the complete synthetic municipality: no person has an
// event dated before the person's birth, in any fact table that names a
// citizen and a day.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"

namespace t = quorvel::testing;

namespace {

// The first column of every row of a query on `dbname`.
std::vector<std::string> column(const std::string& uri, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(uri.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(res.get()); ++i) out.emplace_back(PQgetvalue(res.get(), i, 0));
  return out;
}

}  // namespace

TEST(DemoPec, NoEventIsDatedBeforeItsPersonsBirth) {
  t::TempDatabase pec("qdemobirth");
  t::SyntheticOptions options;
  options.end_date = "2025-08-31";
  options.pessoas = 1500;
  options.seed = 1;
  options.complete = true;
  t::generate_synthetic_municipality(pec.name(), options);
  const std::vector<std::string> tables =
      column(pec.uri(),
             "SELECT c.table_name FROM information_schema.columns c JOIN information_schema.columns d "
             "ON d.table_schema = c.table_schema AND d.table_name = c.table_name AND d.column_name = 'co_dim_tempo' "
             "WHERE c.table_schema = 'public' AND c.column_name = 'co_fat_cidadao_pec' ORDER BY 1");
  // Attendances, dental care, registrations, collective activities, shared
  // care, visits, vaccinations and the rest.
  ASSERT_GE(tables.size(), 8u);
  long long events = 0;
  for (const auto& table : tables) {
    // The person's birth from the citizen, else from the citizen fact; day
    // keys 0 and 1 are "not informed".
    const std::string from =
        " FROM " + table + " x JOIN tb_fat_cidadao_pec f ON f.co_seq_fat_cidadao_pec = x.co_fat_cidadao_pec "
        "LEFT JOIN tb_cidadao c ON c.co_seq_cidadao = f.co_cidadao "
        "CROSS JOIN LATERAL (SELECT TO_CHAR(COALESCE(c.dt_nascimento, TO_DATE(NULLIF(NULLIF(f.co_dim_tempo_nascimento, 0), "
        "1)::TEXT, 'YYYYMMDD')), 'YYYYMMDD')::BIGINT AS nascimento) n WHERE x.co_dim_tempo > 1";
    events += std::stoll(column(pec.uri(), "SELECT COUNT(*)" + from).at(0));
    // An offending row by its person, day, birth and form.
    const auto before = column(pec.uri(), "SELECT x.co_fat_cidadao_pec || ' ' || x.co_dim_tempo || ' < ' || n.nascimento || "
                                          "' ' || COALESCE(to_jsonb(x)->>'nu_uuid_ficha', '')" +
                                              from + " AND x.co_dim_tempo < n.nascimento ORDER BY 1 LIMIT 3");
    EXPECT_TRUE(before.empty()) << table << ": " << (before.empty() ? "" : before.front());
  }
  EXPECT_GT(events, 10000);
}
