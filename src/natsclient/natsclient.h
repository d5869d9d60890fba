// The NATS side of the agent: the connection (Client), the session consumers and
// their pipeline (Manager), and the names they use.
#pragma once

#include "natsclient/client.h"
#include "natsclient/manager.h"
#include "natsclient/names.h"
