// The decoded Sentry records and the rules for their timestamps.
//
// Records mirror the JSON the SDKs send; members the node does not use are
// not kept. Members that accept any JSON type ("message", "timestamp",
// "started") are kept as `AnyJSON`, members stored as sent are kept as their
// raw source text. Every record has a JSON field table, so
// base::DecodeJson reads it by the node's decoding rules.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace zavro::ingest {

// A member of any JSON type ("message", "timestamp", "started"): absent and
// JSON null are both the null value.
using AnyJSON = base::JsonValue;
// A member stored as sent: its exact source text, empty when absent, "null"
// for an explicit null.
using RawJSON = base::RawJson;

// A point in time with nanosecond resolution; nullopt stands for "no time"
// (the zero time of the timestamp rules).
struct When {
  int64_t sec = 0;   // Unix seconds
  int64_t nsec = 0;  // 0..999,999,999

  // Unix milliseconds, truncated towards the past.
  int64_t UnixMillis() const { return sec * 1000 + nsec / 1000000; }
  static When Now();
};

struct Frame {
  std::string Module;
  std::string Function;
  std::optional<bool> InApp;  // absent and null are distinguished from false
};

struct StackTrace {
  std::optional<std::vector<Frame>> Frames;
};

struct ExceptionValue {
  std::string Type;
  std::string Value;
  StackTrace Stacktrace;
};

struct ExcContainer {
  std::optional<std::vector<ExceptionValue>> Values;
};

struct SDKInfo {
  std::string Name;
};

// A decoded error event.
struct SentryEvent {
  std::string EventID;
  AnyJSON Timestamp;
  std::string Level;
  std::string Release;
  std::string Environment;
  std::vector<std::string> Fingerprint;
  std::optional<std::map<std::string, std::string>> Tags;
  AnyJSON Message;
  ExcContainer Exception;
  RawJSON Breadcrumbs;
  RawJSON User;
  RawJSON Contexts;
  RawJSON Extra;
  SDKInfo SDK;

  // The SDK's name, or "unknown".
  std::string sdkName() const;
  // The event time; the current time where parseWhen gives none.
  When time() const;
};

// The raw text of a member, with an absent member and "null" both empty.
std::string rawStr(const RawJSON& raw);

// Timestamp conversion: a JSON number is seconds with a fraction; a JSON
// string is an RFC 3339 date-time or else a decimal number of whole seconds.
// Anything else gives nullopt.
std::optional<When> parseWhen(const AnyJSON& value);

// The RFC 3339 date-time form alone ("2024-05-01T10:00:00.250Z",
// "...+02:00"), fraction of up to nine digits; exposed for tests.
std::optional<When> parseRFC3339(std::string_view s);

struct TraceContext {
  std::string TraceID;
  std::string Op;
  std::string Status;
};

struct TxContexts {
  TraceContext Trace;
};

struct SentryTransaction {
  std::string EventID;
  std::string Transaction;
  AnyJSON StartTimestamp;
  AnyJSON Timestamp;
  std::string Release;
  std::string Environment;
  RawJSON Spans;
  RawJSON Measurements;
  TxContexts Contexts;
};

struct SessionAttrs {
  std::string Release;
  std::string Environment;
};

struct SentrySession {
  AnyJSON Started;
  std::string Status;
  int64_t Errors = 0;
  bool Init = false;
  SessionAttrs Attrs;
};

struct SessionBucket {
  AnyJSON Started;
  int64_t Exited = 0;
  int64_t Errored = 0;
  int64_t Crashed = 0;
  int64_t Abnormal = 0;
};

struct SentrySessionAgg {
  std::vector<SessionBucket> Aggregates;
  SessionAttrs Attrs;
};

struct LogBatchLine {
  int64_t TS = 0;
  std::string Level;
  std::string Message;
  RawJSON Fields;
  std::string Service;
  std::string Environment;
  std::string Release;
  std::string TraceID;
};

struct LogBatch {
  std::string Environment;
  std::string Release;
  std::vector<LogBatchLine> Lines;
};

// Field tables: the JSON keys of each record.
const base::JsonFields<Frame>& JsonFieldsOf(const Frame*);
const base::JsonFields<StackTrace>& JsonFieldsOf(const StackTrace*);
const base::JsonFields<ExceptionValue>& JsonFieldsOf(const ExceptionValue*);
const base::JsonFields<ExcContainer>& JsonFieldsOf(const ExcContainer*);
const base::JsonFields<SDKInfo>& JsonFieldsOf(const SDKInfo*);
const base::JsonFields<SentryEvent>& JsonFieldsOf(const SentryEvent*);
const base::JsonFields<TraceContext>& JsonFieldsOf(const TraceContext*);
const base::JsonFields<TxContexts>& JsonFieldsOf(const TxContexts*);
const base::JsonFields<SentryTransaction>& JsonFieldsOf(const SentryTransaction*);
const base::JsonFields<SessionAttrs>& JsonFieldsOf(const SessionAttrs*);
const base::JsonFields<SentrySession>& JsonFieldsOf(const SentrySession*);
const base::JsonFields<SessionBucket>& JsonFieldsOf(const SessionBucket*);
const base::JsonFields<SentrySessionAgg>& JsonFieldsOf(const SentrySessionAgg*);
const base::JsonFields<LogBatchLine>& JsonFieldsOf(const LogBatchLine*);
const base::JsonFields<LogBatch>& JsonFieldsOf(const LogBatch*);

}  // namespace zavro::ingest
