// The tables of the public side: the registry of used challenges, the
// attempt counters and the public sessions.
#pragma once

namespace quorvel::public_portal {

// Inside a schema migration scope creates, when missing, publico_captcha_uso
// (with idx_publico_captcha_expira), publico_tentativa and publico_sessao
// (with idx_publico_sessao_expira and idx_publico_sessao_pessoa), in one
// transaction; outside it only checks that the installed schema is current.
void ensure_public_schema();

}  // namespace quorvel::public_portal
