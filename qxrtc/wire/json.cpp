/*
 * Wraps cJSON for strict parsing, typed reading and building of documents. A Json owns its whole
 * tree through root_, while a JsonView only borrows a node and must not outlive that tree. Reading
 * a wrong type yields nothing, whereas a failed allocation while building or printing throws
 * std::bad_alloc.
 */
#include "wire/json.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <new>

namespace qavra::rtc {
namespace {

// RFC 8259 forbids control characters in a string, and allows only four blanks between tokens, while cJSON takes any
// byte below a space in either place. It also ends a string at an escaped NUL, which would cut an id short. So the text
// is checked for all three before cJSON sees it.
bool is_strict_json_text(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (in_string) {
      if (byte < 0x20) return false;
      if (byte == '"') in_string = false;
      if (byte != '\\') continue;
      // At the end of the text substr gives a shorter or empty view, so a lone backslash is
      // harmless here and is left for cJSON to refuse.
      if (text.substr(i + 1, 5) == "u0000") return false;
      ++i;  // Whatever is escaped, the quote and the backslash too.
    } else if (byte == '"') {
      in_string = true;
    } else if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      return false;
    }
  }
  return true;
}

// Takes ownership of the buffer, which must be freed by cJSON even if the copy throws.
std::string take_text(char* printed) {
  const std::unique_ptr<char, void (*)(void*)> owner(printed, cJSON_free);
  if (!owner) throw std::bad_alloc();
  return owner.get();
}

}  // namespace

// Anything but an object gives a missing view, so lookups can be chained without a check at each
// step. The cJSON type tests accept a null node and answer false.
JsonView JsonView::operator[](const char* key) const {
  return JsonView(is_object() ? cJSON_GetObjectItemCaseSensitive(node_, key) : nullptr);
}

bool JsonView::present() const { return node_ && !cJSON_IsNull(node_); }
bool JsonView::is_object() const { return cJSON_IsObject(node_); }
bool JsonView::is_array() const { return cJSON_IsArray(node_); }

std::optional<bool> JsonView::boolean() const {
  if (!cJSON_IsBool(node_)) return std::nullopt;
  return cJSON_IsTrue(node_);
}

std::optional<std::string> JsonView::text() const {
  if (!cJSON_IsString(node_)) return std::nullopt;
  return node_->valuestring;
}

std::optional<std::int64_t> JsonView::integer(std::int64_t min, std::int64_t max) const {
  if (!cJSON_IsNumber(node_)) return std::nullopt;
  const double value = node_->valuedouble;
  // The range is tested before the cast, which would be undefined for a double that does not fit.
  // 3.0 is read as 3, while 1.5 is refused.
  const bool in_range = value >= static_cast<double>(min) && value <= static_cast<double>(max);
  if (!in_range || value != std::trunc(value)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::vector<JsonView> JsonView::items() const {
  std::vector<JsonView> items;
  if (!is_array()) return items;
  // Follows the sibling links, as finding each item by index would walk the list again every time.
  for (const cJSON* item = node_->child; item; item = item->next) items.emplace_back(item);
  return items;
}

Json::Json(cJSON* root) : root_(root, cJSON_Delete) {
  if (!root_) throw std::bad_alloc();
}

std::optional<Json> Json::parse(std::string_view text) {
  if (!is_strict_json_text(text)) return std::nullopt;
  // cJSON needs a terminated string, which a view does not promise, hence the copy. The flag
  // refuses trailing text, as in "{} x".
  cJSON* root = cJSON_ParseWithOpts(std::string(text).c_str(), nullptr,
                                    /*require_null_terminated=*/true);
  // Bad input must be caught here, because the constructor takes null for a failed allocation.
  if (!root) return std::nullopt;
  return Json(root);
}

Json Json::object() { return Json(cJSON_CreateObject()); }
Json Json::array() { return Json(cJSON_CreateArray()); }
Json Json::boolean(bool value) { return Json(cJSON_CreateBool(value)); }

Json Json::string(std::string_view text) { return Json(cJSON_CreateString(std::string(text).c_str())); }

// Changes this document in place and returns it as an rvalue, so calls can be chained. A key that
// is set twice appears twice, as cJSON appends without looking for it.
Json&& Json::set(const char* key, Json value) {
  if (!cJSON_AddItemToObject(root_.get(), key, value.root_.get())) throw std::bad_alloc();
  // The tree owns the node from here on. Had adding it failed, value would still own and free it.
  static_cast<void>(value.root_.release());
  return std::move(*this);
}

Json&& Json::set(const char* key, std::string_view text) { return set(key, string(text)); }

// The number is stored as a double, so it is exact only up to kMaxInteger in size.
Json&& Json::set(const char* key, std::int64_t number) {
  return set(key, Json(cJSON_CreateNumber(static_cast<double>(number))));
}

Json&& Json::append(Json value) {
  cJSON_AddItemToArray(root_.get(), value.root_.release());
  return std::move(*this);
}

std::string Json::dump() const { return take_text(cJSON_PrintUnformatted(root_.get())); }
std::string Json::dump_indented() const { return take_text(cJSON_Print(root_.get())) + '\n'; }

}  // namespace qavra::rtc
