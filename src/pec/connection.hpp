// The PEC connection layer as one include: the only road to the clients'
// e-SUS APS PEC databases.
//
//   pec/record.hpp               settings records and the readers of their values
//   pec/clock.hpp                the layer's clocks
//   pec/settings.hpp             pool settings and connection limits
//   pec/secrets.hpp              the stored PEC password and the secret-box key
//   pec/connect_params.hpp       connect parameters and the account fingerprint
//   pec/session.hpp              sessions and their cursors
//   pec/borrowed_connection.hpp  the borrowed connection
//   pec/pool.hpp                 the pools, dedicated sessions, maintenance and status
//   pec/retries.hpp              drop detection, retries and the schema-result cache
//   pec/metering.hpp             connection usage metering
//
// A client's PEC settings record (`config`) is the "e-SUS APS" row of its
// rl_integrador<suffix> table (pec/client_settings.hpp).
#pragma once

#include "pec/borrowed_connection.hpp"
#include "pec/clock.hpp"
#include "pec/connect_params.hpp"
#include "pec/metering.hpp"
#include "pec/pool.hpp"
#include "pec/record.hpp"
#include "pec/retries.hpp"
#include "pec/secrets.hpp"
#include "pec/session.hpp"
#include "pec/settings.hpp"
