// The external PEC signed link: the integration rows that bind a client to its
// public link identifier and signing key, and the access log of the patient page.
#pragma once

#include <string>

namespace quorvel::assistant {

// Prepares the integration and access-log tables once per process. Inside a
// schema migration scope it creates and upgrades both tables, gives every
// integration row without a public identifier a fresh random one, makes the
// identifier NOT NULL and replaces every professional and citizen document an
// older version logged in the clear by its stored form
// (person_document_at_rest); outside it only checks that the installed schema
// is current. A failure propagates and the next call tries again.
void ensure_external_link_schema();

// A professional's or citizen's document as the access log keeps it: the
// client's CPF pseudonym of its digits (auth::cpf_hash, so the rows of one
// person can still be found by the same pseudonym), or the one CPF mask when
// the client's base is unknown; "" without digits.
std::string person_document_at_rest(const std::string& base, const std::string& digits);

// Forgets that the schema was prepared in this process (tests, or after the
// process switched to another database).
void reset_external_link_schema_ready();

namespace detail {

// A fresh random (version 4) UUID in its canonical text form: 36 characters,
// lower-case hexadecimal in groups 8-4-4-4-12.
std::string _new_public_id();

}  // namespace detail

}  // namespace quorvel::assistant
