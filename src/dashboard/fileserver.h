// Serves the built-in files at the root of the local HTTP server.
#pragma once

#include <span>
#include <string_view>

#include "dashboard/static_files.h"
#include "httpserver/httpserver.h"

namespace kiv::dashboard {

// Every answer of the dashboard carries this, so a browser never shows a page or
// script of an agent version that has since been replaced.
inline constexpr std::string_view kNoCache = "no-store, no-cache, must-revalidate";

void SetNoCache(httpserver::Response& res);

// The answer to one request for a built-in file; any method is served alike. "/" gives
// index.html and "/index.html" redirects to "/"; the content type follows the
// extension, else the content; HEAD and byte ranges are supported; a missing file is
// 404 "404 page not found".
httpserver::Response ServeFile(const httpserver::Request& req);
// The same over another set of files.
httpserver::Response ServeFile(const httpserver::Request& req, std::span<const StaticFile> files);

// ServeFile as a handler, for the router's fallback.
httpserver::Handler FileHandler();

}  // namespace kiv::dashboard
