#include "internal/setup/bootstrap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zavro::setup {
namespace {

// "open zavro.json: no such file or directory".
base::Error FileError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
  return base::Error(std::string(op) + " " + path + ": " + reason,
                     err == ENOENT ? base::Code::kNotFound : base::Code::kUnknown);
}

base::Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FileError("open", path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return FileError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  close(fd);
  return data;
}

// Truncates and rewrites the file in place; creates it with mode 0600.
base::Status WriteFile(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return FileError("open", path, errno);
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return FileError("write", path, err);
    }
    data.remove_prefix(size_t(n));
  }
  if (close(fd) != 0) return FileError("close", path, errno);
  return base::OkStatus();
}

}  // namespace

const base::JsonFields<FerxDB>& JsonFieldsOf(const FerxDB*) {
  static const base::JsonFields<FerxDB> fields{
      {"addr", &FerxDB::addr}, {"user", &FerxDB::user}, {"pass", &FerxDB::pass},
      {"db", &FerxDB::db},     {"tls", &FerxDB::tls},   {"create", &FerxDB::create, base::kOmitEmpty},
  };
  return fields;
}

const base::JsonFields<Bootstrap>& JsonFieldsOf(const Bootstrap*) {
  static const base::JsonFields<Bootstrap> fields{
      {"ingest_listen", &Bootstrap::ingest_listen},
      {"panel_listen", &Bootstrap::panel_listen},
      {"public_url", &Bootstrap::public_url},
      {"ferx_db", &Bootstrap::ferx_db},
  };
  return fields;
}

std::optional<Bootstrap> LoadBootstrap(const std::string& path) {
  base::Result<std::string> data = ReadFile(path);
  if (!data.ok()) return std::nullopt;
  Bootstrap record;
  if (!base::DecodeJsonStrict(*data, &record).ok()) return std::nullopt;
  if (record.ferx_db.addr.empty()) return std::nullopt;
  return record;
}

std::string FormatBootstrap(const Bootstrap& record) {
  // Only strings and bools: encoding cannot fail.
  return base::EncodeJson(record, base::JsonStyle::kPretty).value();
}

base::Status SaveBootstrap(const std::string& path, const Bootstrap& record) {
  return WriteFile(path, FormatBootstrap(record));
}

base::Status UpdateBootstrapListen(const std::string& path, std::string_view ingest, std::string_view panel) {
  base::Result<std::string> data = ReadFile(path);
  if (!data.ok()) return data.error();
  base::Result<base::JsonValue> doc = base::ParseJsonValue(*data);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) {
    return base::Error("json: cannot decode " + std::string(base::JsonKindName(doc->kind())) + " into object",
                       base::Code::kInvalidArgument);
  }
  doc->Set("ingest_listen", base::JsonValue::String(std::string(ingest)));
  doc->Set("panel_listen", base::JsonValue::String(std::string(panel)));
  base::Result<std::string> text = base::EncodeJson(*doc, base::JsonStyle::kPretty);
  if (!text.ok()) return text.error();
  return WriteFile(path, *text);
}

}  // namespace zavro::setup
