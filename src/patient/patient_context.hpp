// One citizen's indicator context: where the citizen stands on B1 to B6, C2
// to C7 and, on request, the PBF follow-up, read from published loads only.
// It authorizes nothing itself: the assistant and the signed PEC link call it
// after their own checks, and no route reaches it directly. Every document
// in the answer is masked.
#pragma once

#include <string>

#include "platform/json.hpp"

namespace quorvel::patient {

using ordered_json = nlohmann::ordered_json;

struct ContextOptions {
  ordered_json professional_document = "";
  ordered_json cnes = "";
  bool include_pbf = false;
};

ordered_json build_patient_indicator_context(const std::string& base, const ordered_json& citizen_document,
                                             const ContextOptions& options = {});

// The citizen block of the context, with masked documents.
ordered_json patient_payload(const ordered_json& identity, const std::string& document);

}  // namespace quorvel::patient
