// An own database holding one client's published loads as the indicator,
// integral and PBF loads leave them (their real table definitions), for the
// patient indicator context: link table, integral generations, care lines,
// oral-health nominal rows, eMulti team results, update-control rows and the PBF tables. Rows are
// written by the tests themselves.
#pragma once

#include <string>

#include "support/own_db.hpp"

namespace quorvel::testing {

class PatientWorld {
public:
  // Client base "exemplo" (suffix "_exemplo"), quadrimestre `quad` in force.
  explicit PatientWorld(const std::string& quad = "Q1.2026");

  static constexpr const char* SUFFIX = "_exemplo";

  void exec(const std::string& sql) const { own_.exec(sql); }
  // The report's update-control row (panel orvalis_360) for the quadrimestre.
  void control(const std::string& report, const std::string& status = "success",
               const std::string& last_success_at = "2026-03-10 05:00:00+00") const;
  // Every PBF load stage of the vigência in success, ACOMP last at `acomp_at`.
  void pbf_complete(const std::string& vigencia, const std::string& acomp_at) const;

  const std::string& quad() const { return quad_; }

private:
  OwnDatabase own_;
  std::string quad_;
};

}  // namespace quorvel::testing
