#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct cJSON;

namespace qavra::rtc {

/// A value inside a `Json` document, or a missing one. Asking for the wrong type is not an error:
/// it yields nothing.
class JsonView {
 public:
  explicit JsonView(const cJSON* node) : node_(node) {}

  JsonView operator[](const char* key) const;
  /// Neither missing nor null.
  bool present() const;
  bool is_object() const;
  bool is_array() const;
  std::optional<bool> boolean() const;
  std::optional<std::string> text() const;
  std::optional<std::int64_t> integer(std::int64_t min, std::int64_t max) const;
  std::vector<JsonView> items() const;

 private:
  const cJSON* node_;
};

/// An owned JSON document, parsed or built.
class Json {
 public:
  /// The greatest integer that a JSON number holds exactly.
  static constexpr std::int64_t kMaxInteger = (std::int64_t{1} << 53) - 1;

  static std::optional<Json> parse(std::string_view text);
  static Json object();
  static Json array();
  static Json string(std::string_view text);
  static Json boolean(bool value);

  Json&& set(const char* key, Json value);
  Json&& set(const char* key, std::string_view text);
  Json&& set(const char* key, std::int64_t number);
  Json&& append(Json value);

  JsonView view() const { return JsonView(root_.get()); }
  JsonView operator[](const char* key) const { return view()[key]; }
  std::string dump() const;
  std::string dump_indented() const;

 private:
  explicit Json(cJSON* root);

  std::unique_ptr<cJSON, void (*)(cJSON*)> root_;
};

}  // namespace qavra::rtc
