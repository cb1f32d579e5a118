// A small hand-made municipality for the PBF load: a PEC database with two
// Bolsa Família imports of one period in the client's locality (a re-import)
// and one in another locality, citizens reached through each document kind
// (NIS, CPF only, CNS only), a citizen under two masters, beneficiaries
// without NIS, facts of every form stage, and one citizen whose NIS is longer
// than the follow-up column; plus the client "cidadea" of the web fixture
// wired to it.
#pragma once

#include <memory>
#include <string>

#include "loads/runners/client_loaders.hpp"
#include "support/pec_fixture.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {

inline constexpr const char* PBF_VIGENCIA = "202501";
inline constexpr const char* PBF_BASE = "_cidadea";
inline constexpr const char* PBF_IBGE = "2611606";  // the client's co_ibge digits

// Creates the PEC tables the PBF load reads on `pec` and fills them.
void fill_pbf_municipality(const PecDatabase& pec);

class PbfWebWorld : public WebDatabase {
protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Empties the client's PBF tables and control rows.
  static void clear_pbf();
  // Leaves the stage controls of the client's period as a last load that
  // "success" (every stage ended), "error" (ACOMP failed with `message`),
  // "running" (BENEFICIARIO under way, just written) or "interrompida" (cut
  // off after BENEFICIARIO, silent for longer than a live load ever is) left
  // them; the period's rows are not touched.
  static void leave_last_load(const std::string& how, const std::string& base = PBF_BASE,
                              const std::string& message = "");
  // Moves the last writes of the period's stage controls back past the
  // silence limit of a live load, as a load that stopped writing long ago.
  static void fall_silent(const std::string& base = PBF_BASE, const std::string& vigencia = PBF_VIGENCIA);
  // The client "cidadea" as the load service hands it to a PBF load.
  static loads::ManualClient manual_client();
  static inline std::unique_ptr<PecDatabase> pec_;
};

}  // namespace quorvel::testing
