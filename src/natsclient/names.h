// Names on the NATS side of a session: the durable consumer name of a session, and
// the session-id rule it shares with the pages' endpoint.
#pragma once

#include <string>
#include <string_view>

#include "sessionid/sessionid.h"

namespace kiv::natsclient {

// The session-id rule, under the names this module has always offered.
using sessionid::kCodeInvalidSession;
using sessionid::ValidateSessionID;

// "kiv-session-" + the id, when the id consists only of ASCII letters, digits, "_"
// and "-", does not end with "-" and 16 lower-case hex digits, and the name fits in
// 128 bytes. Otherwise every other character (the "." included, which JetStream
// refuses in names) becomes "_", and the name is cut so that "-" and 16 hex digits
// of a hash of the whole id fit within the 128 bytes: two ids never share a name
// through replacement or the cut, and a plain name never looks like a hashed one.
std::string durableName(std::string_view session_id);

}  // namespace kiv::natsclient
