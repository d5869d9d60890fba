// The NATS side of the agent: the connection (Client), the session consumers and
// their pipeline (Manager), and the names they use.
//
// How the application drives them:
//   build:    client = Client::New(cfg, store, logger);
//             manager = Manager::NewManager(client.get(), store, cfg, logger);
//             manager->SetRawLog(...); SetOnMessage/SetOnMessages/SetOnInvalid(...)
//   run:      client->OnStatusChange(listener);
//             a thread running client->Run(run_token);
//             a thread running manager->StartRedelivery(run_token);
//   shutdown: cancel run_token and join both threads; then manager->Close(),
//             client->Close(), and only then close the store. Destroy the manager
//             before the client, and both before the store.
#pragma once

#include "natsclient/client.h"
#include "natsclient/manager.h"
#include "natsclient/names.h"
