// Process log: lines on standard error, each prefixed with the local date and
// time as "YYYY/MM/DD HH:MM:SS ". There are no levels and no other sinks.
//
//   base::Log("zavro: console on {}", addr);
//   base::Fatal("zavro: ferx-db from {}: {}", path, err.message());
//
// A line is written with one write(2), so lines of concurrent threads never
// interleave. A trailing newline is added when the message has none.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <string>
#include <string_view>

namespace zavro::base {

void LogLine(std::string_view message);
[[noreturn]] void FatalLine(std::string_view message);

// Formats the prefix for the given time; exposed for tests.
std::string LogPrefix(std::time_t when);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Logs the line and ends the process with exit status 1.
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace zavro::base
