// Lookup index maintenance of the patient indicator context.
#include "patient/indicator_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
namespace pis = quorvel::patient;
using quorvel::testing::OwnDatabase;
using Strings = std::vector<std::string>;

namespace {

// The index name as the database computes it from "table:col1,col2".
std::string expected_name(const std::string& table, const std::string& columns) {
  // The suffix is the first 16 hex digits of a SHA-256 over the table name and column list.
  // Letting the database compute it gives a check that does not reuse the code under test. A
  // SELECT without FROM yields one row, so the result is dereferenced directly.
  auto row = db::fetch_one(
      "SELECT 'idx_pec_lookup_' || left(encode(sha256(convert_to($1, 'UTF8')), 'hex'), 16) AS name",
      {table + ":" + columns});
  return (*row)["name"].get<std::string>();
}

Strings lookup_indexes(const std::string& table) {
  Strings names;
  for (const auto& row : db::fetch_all("SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND tablename = $1 "
                                       "AND indexname LIKE 'idx_pec_lookup_%' ORDER BY indexname",
                                       {table})) {
    names.push_back(row["indexname"].get<std::string>());
  }
  return names;
}

// Index names end in a hash, so their order has nothing to do with the column sets. Expected names
// are sorted to line up with the ORDER BY in lookup_indexes.
Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(PecIndicatorServiceDdl, CreatesLookupIndexesOnExistingTablesAndReportsFailures) {
  OwnDatabase own("qpis");
  // Link table whose CNS column of the registration cannot take a b-tree index.
  own.exec("CREATE TABLE public.tb_dados_vinculo_acomp_talvane_exemplo "
           "(id SERIAL, nu_cpf TEXT, nu_cns TEXT, nu_cpf_cidadao TEXT, nu_cns_cidadao JSON)");
  own.exec("CREATE TABLE public.orvalis_360_c2_integral_exemplo (quadrimestre TEXT, nu_cpf_cidadao TEXT, "
           "nu_cns_cidadao TEXT)");
  own.exec("CREATE TABLE public.orvalis_360_bucal_nominal_exemplo (quadrimestre TEXT, report TEXT, competencia TEXT, "
           "nu_cpf_cidadao TEXT, nu_cns_cidadao TEXT)");
  // Care-line table without `report`: both of its sets are skipped silently.
  own.exec("CREATE TABLE public.orvalis_360_linha_cuidado_exemplo (quadrimestre TEXT, competencia TEXT, "
           "nu_cpf_cidadao TEXT, nu_cns_cidadao TEXT)");

  // Outside a migration: the schema is confirmed first and nothing is created.
  EXPECT_THROW(pis::ensure_patient_lookup_indexes("exemplo"), std::runtime_error);
  // Without a recorded schema version the call above threw. With one, the call for an empty base
  // returns no failures, and the catalogue still shows no index.
  own.set_schema_version();
  EXPECT_EQ(pis::ensure_patient_lookup_indexes(""), Strings{});
  EXPECT_EQ(lookup_indexes("orvalis_360_c2_integral_exemplo"), Strings{});

  // One message stands for the table, although only its JSON column fails. The three other indexes
  // of that table are still expected below, so one failure must not undo its neighbours.
  const Strings failure = {"tb_dados_vinculo_acomp_talvane_exemplo: índice de consulta não criado"};
  {
    // Indexes are created while this scope is alive. The block closes it before the catalogue is
    // inspected.
    db::SchemaMigrationScope scope;
    // A base or its suffix, in any letter case, names the same tables.
    EXPECT_EQ(pis::ensure_patient_lookup_indexes("Exemplo"), failure);
    // A second run meets the indexes just made and must return the same single failure, so an
    // index that already exists is not reported.
    EXPECT_EQ(pis::ensure_patient_lookup_indexes("_exemplo"), failure);
    // Written as try and catch because the message is checked as well as the refusal. The text
    // holds no letter or digit and is refused as an empty base.
    try {
      pis::ensure_patient_lookup_indexes("-.-");
      ADD_FAILURE() << "no refusal";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "Base vazia.");
    }
  }

  const struct {
    const char* table;
    // Column order matters twice: it is part of the hashed text and it is the key order of the
    // index.
    Strings column_sets;
  } cases[] = {
      {"tb_dados_vinculo_acomp_talvane_exemplo", {"nu_cpf", "nu_cns", "nu_cpf_cidadao"}},
      {"orvalis_360_c2_integral_exemplo", {"quadrimestre,nu_cpf_cidadao", "quadrimestre,nu_cns_cidadao"}},
      {"orvalis_360_bucal_nominal_exemplo",
       {"quadrimestre,report,competencia,nu_cpf_cidadao", "quadrimestre,report,competencia,nu_cns_cidadao"}},
      {"orvalis_360_linha_cuidado_exemplo", {}},
  };
  for (const auto& c : cases) {
    Strings expected;
    for (const auto& cols : c.column_sets) expected.push_back(expected_name(c.table, cols));
    // The whole list is compared, so an unexpected extra index fails the test just like a missing
    // one.
    EXPECT_EQ(lookup_indexes(c.table), sorted(expected)) << c.table;
  }
  // A matching name only proves which text was hashed, so the stored definition is read to confirm
  // the real columns and their order.
  auto def = db::fetch_one("SELECT indexdef FROM pg_indexes WHERE indexname = $1",
                           {expected_name("orvalis_360_bucal_nominal_exemplo",
                                          "quadrimestre,report,competencia,nu_cns_cidadao")});
  ASSERT_TRUE(def);
  EXPECT_NE((*def)["indexdef"].get<std::string>().find("(quadrimestre, report, competencia, nu_cns_cidadao)"),
            std::string::npos);
}

TEST(PecIndicatorServiceDdl, BeneficiaryDocumentIndexesKeepNoPendingList) {
  OwnDatabase own("qpis");
  own.set_schema_version();
  own.exec("CREATE TABLE public.cd_beneficiario_pec_exemplo (id SERIAL, cd_vigencia TEXT, cd_cpf TEXT[], cd_cns TEXT[])");
  // Same hashing scheme as the lookup indexes, but with another prefix and a single column per
  // index.
  const auto name_of = [](const std::string& column) {
    return (*db::fetch_one("SELECT 'idx_pec_docs_' || left(encode(sha256(convert_to($1, 'UTF8')), 'hex'), 16) AS name",
                           {"cd_beneficiario_pec_exemplo:" + column}))["name"]
        .get<std::string>();
  };
  const std::string cpf_index = name_of("cd_cpf"), cns_index = name_of("cd_cns");
  // An index made before, with the default queue of pending entries, and rows written after it.
  own.exec("CREATE INDEX " + cpf_index + " ON public.cd_beneficiario_pec_exemplo USING gin (cd_cpf)");
  // Row 42 gets the CPF 00000000042. Inserting after the index exists matters, because with the
  // default setting new GIN entries may wait in the pending list instead of going straight into
  // the index.
  own.exec("INSERT INTO public.cd_beneficiario_pec_exemplo (cd_vigencia, cd_cpf, cd_cns) SELECT '202601', "
           "ARRAY[lpad(g::text, 11, '0')], ARRAY['7' || lpad(g::text, 14, '0')] FROM generate_series(1, 2000) g");
  {
    db::SchemaMigrationScope scope;
    EXPECT_EQ(pis::ensure_patient_context_indexes("exemplo"), Strings{});
  }
  for (const auto& index : {cpf_index, cns_index}) {
    // gin_clean_pending_list merges whatever is waiting and returns the number of pages it
    // removed, so 0 means that nothing was left. The call itself empties the list, which makes its
    // first result the only useful one.
    const auto row = db::fetch_one(
        "SELECT array_to_string(c.reloptions, ',') AS options, gin_clean_pending_list(c.oid) AS pending"
        " FROM pg_class c WHERE c.relname = $1",
        {index});
    ASSERT_TRUE(row) << index;
    // Switching fastupdate off only affects later inserts and does not flush entries already
    // queued. The older CPF index therefore needs both the option and a merge, and this check and
    // the next cover one each.
    EXPECT_EQ((*row)["options"], "fastupdate=off") << index;
    EXPECT_EQ((*row)["pending"], 0) << index;  // the queue was merged into the index
  }
  const auto found = db::fetch_one("SELECT COUNT(*)::int AS n FROM public.cd_beneficiario_pec_exemplo"
                                   " WHERE cd_cpf && ARRAY['00000000042']");
  // The overlap search still finds the row written before the merge, and finds it once.
  EXPECT_EQ((*found)["n"], 1);
}
