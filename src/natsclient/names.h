// Names on the NATS side of a session: which ids may become part of a subject, and
// the durable consumer name of a session.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kiv::natsclient {

// Machine code of a refused session id, for the page's "error" frame.
inline constexpr std::string_view kCodeInvalidSession = "invalid_session";

// A session id becomes the tail of a NATS subject, so it must not widen or break
// that subject: it is refused when it is empty, holds white space or another control
// character, has a token that is a wildcard ("*" or ">"), or has an empty token (a
// leading, trailing or doubled "."). The error carries kCodeInvalidSession.
base::Result<void> ValidateSessionID(std::string_view session_id);

// "kiv-session-" + the id, when the id consists only of ASCII letters, digits, "_"
// and "-", does not end with "-" and 16 lower-case hex digits, and the name fits in
// 128 bytes. Otherwise every other character (the "." included, which JetStream
// refuses in names) becomes "_", and the name is cut so that "-" and 16 hex digits
// of a hash of the whole id fit within the 128 bytes: two ids never share a name
// through replacement or the cut, and a plain name never looks like a hashed one.
std::string durableName(std::string_view session_id);

}  // namespace kiv::natsclient
