// The page script that fetches and solves the proof-of-work challenge in
// the browser. It hashes with a plain JavaScript SHA-256 over one block
// (the salt and the number fit in 55 bytes), never with crypto.subtle, whose
// one promise per hash is many times slower for this search.
#pragma once

namespace quorvel::public_portal {

// Defines window.portaPublicaDesafio with:
//   resolver(sal, bits) -> the smallest number whose proof hash has `bits`
//     leading zero bits (synchronous);
//   obter(url) -> Promise of {captcha, captcha_nonce, ms}: fetches the
//     challenge route, solves it and waits out `espera_minima`.
extern const char* const SCRIPT_DO_DESAFIO;

}  // namespace quorvel::public_portal
