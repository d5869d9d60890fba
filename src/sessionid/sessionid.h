// Which session ids the agent accepts. An id becomes the tail of a NATS subject, so
// the rule lives below both the pages' endpoint, which refuses a bad id before the
// upgrade, and the session consumers, which refuse it at subscription.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kiv::sessionid {

// Machine code of a refused session id, for the page's "error" frame.
inline constexpr std::string_view kCodeInvalidSession = "invalid_session";

// A session id must not widen or break the subject it ends: it is refused when it is
// empty, holds white space or another control character, has a token that is a
// wildcard ("*" or ">"), or has an empty token (a leading, trailing or doubled ".").
// The error carries kCodeInvalidSession.
base::Result<void> ValidateSessionID(std::string_view session_id);

}  // namespace kiv::sessionid
