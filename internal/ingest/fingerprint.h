// Event grouping: the fingerprint that decides an event's issue, its title
// and its culprit. Pure functions of the decoded event; they never fail.
//
//   auto [fp, title] = fingerprint(event);  // fp: 16 lower-case hex digits
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/ingest/event.h"

namespace zavro::ingest {

// The first exception of the event, or nullptr.
const ExceptionValue* firstException(const SentryEvent& event);

// The event's message: a JSON string as such; of an object its "formatted"
// member when that is a string, else its "message" member when that is a
// string; otherwise empty.
std::string messageText(const SentryEvent& event);

// Masks UUIDs, whole hex words of 8+ digits and ASCII digit runs with "#",
// in that order.
std::string normalizeForGrouping(std::string_view s);

// The first 16 hex digits of the SHA-1 of `s`.
std::string hash(std::string_view s);

// (fingerprint, title): a custom fingerprint list, else the first exception's
// type and innermost three in-app frames, else the normalised message.
std::pair<std::string, std::string> fingerprint(const SentryEvent& event);

std::string title(const SentryEvent& event);

// "module in function" of the innermost qualifying frame, or "".
std::string culprit(const SentryEvent& event);

}  // namespace zavro::ingest
