// Headers: the header fields of a request or a response.
//
// Names compare without regard to ASCII case ("content-type" finds
// "Content-Type"); a name may occur several times and fields keep the order
// in which they were added. Values are stored as given; the server replaces
// line breaks with blanks when it writes a response, so a value taken from
// user input cannot split the response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavro::http {

// ASCII case-insensitive comparison of two tokens.
bool EqualFold(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of `name`.
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace zavro::http
