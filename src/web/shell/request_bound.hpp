// The deadline of a request's waits on its databases (db::WaitBound): a
// request is answered within seconds, whole or in the words of the database
// that did not answer, while that database does not answer.
//
// A route's bound is the longest its work may take. It is the request's
// bound below, except on the PEC of a route whose work gives its PEC reads a
// longer statement timeout: such a route declares its PEC bound in the main
// route table (MainRoute::pec_wait in web/routes/main_routes.hpp: that
// statement timeout plus ROUTE_BOUND_MARGIN), which holds its waits on the
// PEC (db::PecWaitBound) while its waits on the own database are held to its
// PEC bound as a whole and each of them to the request's bound: their work
// is short reads and writes of the system's own, whose silence is told
// within the request's bound all the same, and the work that follows a long
// PEC read (a PBF stage batch storing what it read, the agenda's sync writing
// its slots) keeps that bound of its own.
//
//   route                                              PEC bound
//   /painel/inteligencia/{relatorio,exportar,detalhe,
//     opcoes,pse/escolas}, .../busca_ativa{,/exportar,
//     /detalhe}                                        90 s + 3 s
//   the booking agenda's routes that read the PEC      60 s + 3 s
//   /painel/pbf_saude/carga_pbf_esus{,_processamento}  30 min + 3 s
//   every other route                                  the request's bound
//
// The patient context of the PEC's signed link (its data page) gives each
// statement of its build 80 s on both databases: the build holds its waits
// on both to 80 s + 3 s (assistant::PATIENT_CONTEXT_WAIT) in place of the
// request's bound, and each of the page's other own-database waits (its lock,
// its release, its access row) to 10 s of its own.
//
// An outside HTTP call a request makes ends within the request's bound
// whatever its own timeout (web/shell/task_deadlines.hpp), except where the
// work that makes it gives its calls limits of their own (db::OutsideWaitBound,
// set by that work: each call then ends by its own limits, and the work's
// own-database waits after it keep the request's bound each):
//
//   work (route)                                   its calls' limits
//   the update download                            the feed's, then 60 s to
//     (POST /api/admin/updates/download)           connect and to each read,
//                                                  72 h in all
//   the update check (GET /api/admin/updates/check) 10 s to connect and to
//                                                  each read, 60 s in all
//   the dashboard's model analysis                 90 s to connect and to
//     (POST /painel/orvalis_360/groq_analysis)     each wait, 5 min in all
//   a SISREG report page                           20 s a query, 55 s in all
//     (GET /painel/esus_sisreg/sisreg_api_report)
//   Power BI's test, token and embed token         60 s to connect and to
//     (/api/powerbi/test-config, /api/check_token, each wait, 120 s a call,
//     /api/new_token)                              three calls
//   the SIA catalogue's DATASUS fetch (the BPA-I   45 s / 60 s a wait of the
//     and RAAS dispatchers' buscar_catalogo_*)     listing / the download,
//                                                  40 MiB, 600 s in all
//   the clinical-note assistant's model call       12 s to connect and to
//     (its API's POST /pergunta)                   each wait, 60 s in all
//   the reminder resend's SISREG lookup            30 s a search, three at
//     (POST /painel/esus_sisreg/reenviar)          most
//
// A wait limit is a wait without a byte (http_client's stall_timeout or
// reply_wait): a reply that keeps coming, at whatever pace, is never cut by
// it. Two works run on a thread of their own, apart from the request's bound
// (messaging/sources/sisreg_detection.hpp, update/download.hpp): the SISREG
// detection run of POST /whatsapp/run/sisreg (60 s a page, a second's pause
// between pages, as many pages as its appointments take), which its request
// waits for and which ends when its administrator leaves or the program
// stops; and the update download, which its request answers while its
// browser waits and which goes on when the browser leaves, ended only at the
// stop.
//
// Such a call ends when its caller leaves (a request's client that closed its
// connection), and at a stop once the drain of requests is over
// (http_client::cut_calls_under_way), as a PEC statement does.
//
// Each connection tells its server what is left of the bound it waits
// within (db/connection.hpp), so a slow PEC ends a statement itself, in the
// statement timeout's words, and none is left waiting on the server once
// its caller gave up. A PEC bound past the web's 30 s drain of requests at a
// stop is cut there: the drain's end cancels the PEC statements still under
// way and says how many it cut.
#pragma once

#include <chrono>

#include "platform/http_router.hpp"

namespace quorvel::web {

// The bound of a request: QUORVEL_V2_REQUEST_WAIT_S seconds, default 20, 1
// to 25 (inside the server's 30 s drain of requests at a stop).
std::chrono::seconds request_wait();

// The bound of the answers that must come while a database is away: the
// health answer and the login page, 5 s.
inline constexpr std::chrono::seconds QUICK_REQUEST_WAIT{5};

// Puts the request's bound on the thread for as long as the request is
// handled (a streamed body, written after, keeps the databases' own bounds).
http::Middleware request_wait_bound();

}  // namespace quorvel::web
