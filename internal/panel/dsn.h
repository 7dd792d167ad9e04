// The DSN shown for a project: the connection string its Sentry SDKs are
// configured with, "<scheme>://<key>@<host>[:<ingest port>]/<number>".
#pragma once

#include <string>
#include <string_view>

#include "internal/ctrl/project.h"

namespace zavro::panel {

// `panelURL` is the node's public URL (scheme optional, may be empty);
// its host names the node, with the ingest listener's port in place of the
// URL's own. The scheme is "http" only for an "http://" URL.
std::string dsn(std::string_view panelURL, std::string_view ingestListen, const ctrl::Project& p);

// The number in the DSN's project position: the id's lower-case hex digits
// read as a number until it exceeds 2^48; never 0.
std::string dsnProjectID(std::string_view id);

}  // namespace zavro::panel
