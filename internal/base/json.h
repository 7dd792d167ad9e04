// Everything JSON: include this one header.
//
// - json_value.h: JsonValue (generic owned value), RawJson, JsonKind.
// - json_reader.h: JsonDocument/JsonNode, DecodeJson, DecodeJsonStrict and
//   the decoding rules.
// - json_writer.h: JsonWriter, EncodeJson and the output rules.
// - json_fields.h: field tables that bind records to JSON both ways.
#pragma once

#include "internal/base/json_fields.h"
#include "internal/base/json_reader.h"
#include "internal/base/json_value.h"
#include "internal/base/json_writer.h"
