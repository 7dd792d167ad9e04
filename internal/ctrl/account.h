// Console accounts, refresh sessions and alert rules, as the control store
// reads them from zavro_users, zavro_sessions and zavro_rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json_fields.h"

namespace zavro::ctrl {

// JSON keys: "id", "email", "name", "role", "disabled", "created".
struct User {
  std::string XID;
  std::string Email;
  std::string Name;
  std::string Role;  // "admin" or "member"
  bool Disabled = false;
  int64_t Created = 0;  // Unix milliseconds
};
const base::JsonFields<User>& JsonFieldsOf(const User*);

// JSON keys: "id", "project", "kind", "threshold", "window_min", "filter",
// "created".
struct Rule {
  std::string XID;
  std::string Project;  // the project's name
  std::string Kind;     // only "new_issue" is acted on
  int64_t Threshold = 0;
  int64_t WindowMin = 0;
  std::string Filter;
  int64_t Created = 0;
};
const base::JsonFields<Rule>& JsonFieldsOf(const Rule*);

// One issued refresh token (its row in zavro_sessions).
struct RefreshSession {
  std::string XID;
  std::string Family;
  std::string Email;
  int64_t Expires = 0;  // Unix milliseconds, fixed at sign-in
};

// A newly issued refresh token.
struct IssuedRefresh {
  std::string Token;
  std::string Family;
  int64_t Expires = 0;  // Unix milliseconds
};

// The errors of the account operations that callers tell apart.
inline constexpr std::string_view kNotFoundMessage = "ctrl: not found";
inline constexpr std::string_view kReplayMessage = "ctrl: refresh token replayed";
base::Error ErrNotFound();
base::Error ErrReplay();
// True when `err` or one of its causes is ErrReplay().
bool IsReplay(const base::Error& err);

}  // namespace zavro::ctrl
