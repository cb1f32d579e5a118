// The booking agenda's own schema step beside its tables (created by the
// agenda migration set): the indexes of the history's default page and of
// the delivery-state lookup of appointment notices.
#pragma once

namespace quorvel::booking {

// Idempotent; the notice index only when the messaging runtime's send table exists.
void ensure_booking_indexes();

}  // namespace quorvel::booking
