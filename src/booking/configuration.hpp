// A professional's offer: the configuration view the staff screen edits, the
// comparable snapshot the history keeps, the save that replaces the offer as
// a whole, and the deletion of a service from every offer that holds it.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "booking/basics.hpp"
#include "db/scope.hpp"

namespace quorvel::booking {

// Lock class of a professional's configuration (second key: CRC-32 of
// "<suffix>:<pec_profissional_id>").
inline constexpr int LOCK_CONFIGURACAO = 47433;
// Takes the transaction lock of each professional, in ascending id order.
void travar_profissionais(db::Cursor& cur, const std::string& sufixo, std::vector<long long> profissionais);

// {profissional, cbo, faixas, configuracoes} of one professional.
json configuracoes_do_profissional(const std::string& base, const json& pec_profissional_id);
// {profissional, cbo, configuracoes} of the professional's active periods,
// read on the caller's cursor.
json foto_da_configuracao(db::Cursor& cur, const std::string& sufixo, long long pec_profissional_id);
// Appends the configuration entry ("publicou", "alterou", "retirou") when
// the two snapshots' configurations differ; whether it wrote one.
bool _registrar_configuracao(db::Cursor& cur, const std::string& sufixo, long long profissional, const json& antes,
                             const json& depois, const std::string& feito_por, const json& detalhe = nullptr);
// A list of blocks that is not empty but names no slot range of the
// professional, or names any range that is not hers: a page that still holds
// range ids from before a re-sync (or another professional's). Nothing is
// changed; only an empty list withdraws.
class BlocosSemFaixa : public std::runtime_error {
public:
  BlocosSemFaixa() : std::runtime_error("nenhum bloco nomeia uma faixa do profissional") {}
};

// Replaces the professional's periods by those the blocks describe.
// SolicitacaoRecusada for a refused block; common::InvalidValue for an id
// that is not a whole number; BlocosSemFaixa for a stale list (see above);
// a service id outside the client's catalogue fails the whole save
// (SolicitacaoRecusada servico_fora_catalogo) and nothing changes.
json salvar_configuracao(const std::string& base, const json& pec_profissional_id, const json& blocos,
                         const std::string& definido_por = "");
// Deletes one service of the client; 1, or 0 when it is not the client's.
long long excluir_servico(const std::string& base, long long id_servico, const std::string& por);

}  // namespace quorvel::booking
