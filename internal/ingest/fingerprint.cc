/*
 * Derives an event's grouping key, title and culprit from its decoded fields. fingerprint tries,
 * in order, a custom fingerprint list, then the first exception with up to three innermost in-app
 * frames, then the masked message, and hashes the chosen text to 16 hex digits. innermostInApp
 * walks frames backwards from the last one and stops once its visitor returns false; fingerprint
 * and culprit both drive it.
 */
#include "internal/ingest/fingerprint.h"

#include <re2/re2.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace zavro::ingest {
namespace {

// Compiled once; RE2 objects are safe to share between threads.
const RE2& reUUID() {
  static const RE2 re("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return re;
}
const RE2& reHexRun() {
  // \b stops masking inside longer words: the hex pass leaves "abcdef0123xyz" alone, though the
  // digit pass later makes it "abcdef#xyz".
  static const RE2 re("\\b[0-9a-fA-F]{8,}\\b");
  return re;
}
const RE2& reNumRun() {
  static const RE2 re("\\d+");
  return re;
}

// Frames from the innermost (last) outwards, skipping those marked not in-app.
template <typename Visit>
void innermostInApp(const ExceptionValue& exc, Visit visit) {
  if (!exc.Stacktrace.Frames) return;
  const auto& frames = *exc.Stacktrace.Frames;
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    // Frames with in_app absent or null are visited; only an explicit false skips a frame.
    if (it->InApp.has_value() && !*it->InApp) continue;
    if (!visit(*it)) return;
  }
}

}  // namespace

const ExceptionValue* firstException(const SentryEvent& event) {
  if (!event.Exception.Values || event.Exception.Values->empty()) return nullptr;
  return &event.Exception.Values->front();
}

std::string messageText(const SentryEvent& event) {
  const AnyJSON& m = event.Message;
  if (m.is_string()) return m.text();
  if (!m.is_object()) return {};
  // Keys match exactly here: the message object is read as a plain map.
  if (const AnyJSON* f = m.Find("formatted"); f != nullptr && f->is_string()) return f->text();
  if (const AnyJSON* f = m.Find("message"); f != nullptr && f->is_string()) return f->text();
  return {};
}

std::string normalizeForGrouping(std::string_view s) {
  std::string out(s);
  // UUIDs are masked whole before the hex and digit passes could split them. "retry 3 of order
  // 1234abcd" becomes "retry # of order #".
  RE2::GlobalReplace(&out, reUUID(), "#");
  RE2::GlobalReplace(&out, reHexRun(), "#");
  RE2::GlobalReplace(&out, reNumRun(), "#");
  return out;
}

std::string hash(std::string_view s) { return base::HexEncode(base::Sha1(s)).substr(0, 16); }

std::pair<std::string, std::string> fingerprint(const SentryEvent& event) {
  if (!event.Fingerprint.empty()) {
    std::string joined;
    for (size_t i = 0; i < event.Fingerprint.size(); ++i) {
      if (i > 0) joined += '|';
      joined += event.Fingerprint[i];
    }
    // An empty join, or exactly "{{ default }}", falls back to default grouping. ["{{ default }}",
    // "x"] joins to "{{ default }}|x" and counts as custom.
    if (!joined.empty() && joined != "{{ default }}") return {hash(joined), title(event)};
  }
  if (const ExceptionValue* exc = firstException(event)) {
    std::string text = exc->Type;
    int taken = 0;
    innermostInApp(*exc, [&](const Frame& f) {
      text += '|';
      text += f.Module;
      text += '.';
      text += f.Function;
      // Stops after three frames; with no qualifying frame the hashed text is the exception type
      // alone.
      return ++taken < 3;
    });
    return {hash(text), title(event)};
  }
  return {hash(normalizeForGrouping(messageText(event))), title(event)};
}

std::string title(const SentryEvent& event) {
  if (const ExceptionValue* exc = firstException(event)) {
    if (exc->Value.empty()) return exc->Type;
    return exc->Type + ": " + exc->Value;
  }
  std::string text = messageText(event);
  return text.empty() ? "(no message)" : text;
}

std::string culprit(const SentryEvent& event) {
  const ExceptionValue* exc = firstException(event);
  if (exc == nullptr) return {};
  std::string out;
  innermostInApp(*exc, [&](const Frame& f) {
    // Frames with neither module nor function are passed over. The first frame with either ends
    // the walk, giving the function alone when the module is empty.
    if (f.Module.empty() && f.Function.empty()) return true;
    out = f.Module.empty() ? f.Function : f.Module + " in " + f.Function;
    return false;
  });
  return out;
}

}  // namespace zavro::ingest
