// WhatsApp Cloud API template messages and the sent history.
//
// One POST {base}/v25.0/{phone_number_id}/messages per call through the one
// outbound client (no redirects, no automatic decompression, at most 64 KiB
// of answer kept); every attempt that reached the HTTP exchange is written to
// public.wpp_sent_messages.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

// Longest answer body kept from the Cloud API.
inline constexpr std::size_t GRAPH_ANSWER_KEEP_BYTES = 64 * 1024;
// A send's own bound; inside a pass whose waits have a deadline (db::WaitBound)
// it ends GRAPH_HISTORY_ROOM before it, so that the history of the attempt is
// written within the pass too, and the pass fits its share of the stop.
inline constexpr std::chrono::seconds GRAPH_SEND_TIMEOUT{30};
inline constexpr std::chrono::seconds GRAPH_HISTORY_ROOM{3};
// How long after a row became "sending" its call, wherever it runs, has
// ended and its outcome been written (the send's own bound, the history's
// room and a margin): before then no other sender touches the row.
inline constexpr std::chrono::seconds GRAPH_CALL_BOUND = GRAPH_SEND_TIMEOUT + GRAPH_HISTORY_ROOM + std::chrono::seconds(5);

// A send that did not succeed. `status` is the HTTP status (0 without an
// answer); `recorded` is false when the history row could not be written.
class SendError : public std::runtime_error {
public:
  SendError(const std::string& message, long status) : std::runtime_error(message), status_(status) {}
  long status() const { return status_; }

private:
  long status_;
};

// The history row of a 2xx answer could not be written: the message went
// out. `result` holds what must still be recorded.
class UnrecordedSend : public std::runtime_error {
public:
  UnrecordedSend(const std::string& message, nlohmann::ordered_json result, nlohmann::ordered_json history)
      : std::runtime_error(message), result_(std::move(result)), history_(std::move(history)) {}
  const nlohmann::ordered_json& result() const { return result_; }
  // The column values of the history row, for a later insert.
  const nlohmann::ordered_json& history() const { return history_; }

private:
  nlohmann::ordered_json result_;
  nlohmann::ordered_json history_;
};

// A call that reached the Cloud API and brought no answer (a wait past its
// bound, the connection lost while the answer was awaited): the message may
// have been accepted, so it is never posted again by itself. `history`
// holds the columns of its history row when that row could not be written
// (null when it was).
class UncertainSend : public std::runtime_error {
public:
  UncertainSend(const std::string& message, nlohmann::ordered_json history)
      : std::runtime_error(message), history_(std::move(history)) {}
  const nlohmann::ordered_json& history() const { return history_; }

private:
  nlohmann::ordered_json history_;
};

// The Cloud API base address of this moment (QUORVEL_WHATSAPP_GRAPH_BASE_URL).
std::string graph_base_url();

// The unit's button tokens: the last path segment of a stored link.
std::string _maps_token(const nlohmann::ordered_json& raw);
std::string _site_link_token(const nlohmann::ordered_json& raw);
bool _is_cancelamento(const nlohmann::ordered_json& tipo);
std::string _cidade_uf(const nlohmann::ordered_json& params);
// The survey template message. A task queued without a flow token (an older
// queue row) gets the token of its survey, named after `integration_name`, so
// that the reply can still be matched.
nlohmann::ordered_json _satisfaction_payload(const std::string& telefone, const nlohmann::ordered_json& params,
                                             const std::string& integration_name = "");
nlohmann::ordered_json _message_payload(const std::string& telefone, const std::string& template_name,
                                        const std::string& header_text, bool is_edicao,
                                        const nlohmann::ordered_json& params);
std::string _message_preview(const std::string& template_name, const std::string& service_type,
                             const std::string& header_text, bool is_edicao, const nlohmann::ordered_json& params);
std::string _extract_whatsapp_message_id(const std::string& response_body);
// Inserts one history row from its column values; the new id or none.
std::optional<std::int64_t> _save_sent_history(const nlohmann::ordered_json& columns);

// Sends one template message: {status_code, response_body,
// whatsapp_message_id, sent_history_id}. Throws UserError for an integration
// without phone number id or token ("WhatsApp Cloud API nao configurado para
// a integracao.") and for a number without digits; SendError for a non-2xx
// answer or none that never reached the API; UncertainSend for a call that
// reached it and brought no answer; UnrecordedSend when the history insert
// failed after a 2xx.
nlohmann::ordered_json send_template(const Integration& integration, const std::string& telefone,
                                     const nlohmann::ordered_json& params, const std::string& service_type);

}  // namespace quorvel::messaging
