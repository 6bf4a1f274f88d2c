#pragma once

#include "cloud/config.h"
#include "cloud/https_server.h"

namespace qavra::cloud {

/// Adds what a log upload asks for: endpoint discovery, which names this server, and the storage credentials.
void add_upload_routes(const Config& config, HttpsServer& server);

}  // namespace qavra::cloud
