// Connection settings for the pg tests: the scripted fake engine on a
// loopback port (no password), or a real ferx-db started by the tests.
#pragma once

#include <string>

#include "internal/pg/url.h"
#include "tests/unit/engine_fixture.h"

namespace zavro::pg::testing {

inline ConnParams LoopbackParams(int port) {
  ConnParams p;
  p.host = "127.0.0.1";
  p.port = std::to_string(port);
  p.user = "zavro";
  p.database = "zavro";
  return p;
}

inline ConnParams EngineParams(const zavro::testing::EngineProcess& e, bool tls = false) {
  ConnParams p;
  p.host = e.host();
  p.port = std::to_string(e.port());
  p.user = e.user();
  p.password = e.password();
  p.database = e.database();
  p.sslmode = tls ? "require" : "disable";
  return p;
}

}  // namespace zavro::pg::testing
