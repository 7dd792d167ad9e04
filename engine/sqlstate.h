// Engine errors: a base::Error of code kEngine whose detail is the SQLSTATE
// reported to the client in the ErrorResponse.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ferx {

namespace sqlstate {
inline constexpr std::string_view kSyntax = "42601";
inline constexpr std::string_view kUndefinedTable = "42P01";
inline constexpr std::string_view kUndefinedColumn = "42703";
inline constexpr std::string_view kDuplicateTable = "42P07";
inline constexpr std::string_view kDuplicateColumn = "42701";
inline constexpr std::string_view kDuplicateDatabase = "42P04";
inline constexpr std::string_view kNoSuchDatabase = "3D000";
inline constexpr std::string_view kInvalidText = "22P02";
inline constexpr std::string_view kDatatypeMismatch = "42804";
inline constexpr std::string_view kUndefinedFunction = "42883";
inline constexpr std::string_view kNotNull = "23502";
inline constexpr std::string_view kNotSupported = "0A000";
inline constexpr std::string_view kInvalidParameter = "22023";
inline constexpr std::string_view kUndefinedObject = "42704";
inline constexpr std::string_view kNumericRange = "22003";
inline constexpr std::string_view kBadEncoding = "22021";
inline constexpr std::string_view kTooLong = "54000";
inline constexpr std::string_view kProtocol = "08P01";
inline constexpr std::string_view kAuthFailed = "28P01";
inline constexpr std::string_view kInvalidAuthorization = "28000";
inline constexpr std::string_view kCanceled = "57014";
inline constexpr std::string_view kTooManyConnections = "53300";
inline constexpr std::string_view kInternal = "XX000";
inline constexpr std::string_view kIo = "58030";
inline constexpr std::string_view kInvalidName = "42602";
}  // namespace sqlstate

inline zavro::base::Error SqlError(std::string_view state, std::string message) {
  zavro::base::Error err(std::move(message), zavro::base::Code::kEngine);
  err.set_detail(std::string(state));
  return err;
}

// The SQLSTATE an error is reported with: its own, or "XX000" for errors that
// did not come from the SQL layer (or 57014 for a cancelled context).
std::string SqlStateOf(const zavro::base::Error& err);

}  // namespace ferx
