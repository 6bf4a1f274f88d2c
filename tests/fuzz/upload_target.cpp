/*
 * Checks the readers of upload replies: the XML tag and the JSON field against the text they came
 * from, and the JSON field also against cJSON.
 */
#include <string>

#include "fuzz/targets.h"
#include "services/upload/reply_fields.h"
#include "wire/json.h"

namespace qavra::fuzz {

void upload_reply(Input input) {
  using foundation::s3::parse_json_string_field;
  const std::string_view text = text_of(input);

  if (const auto id = foundation::s3::parse_xml_tag(text, "UploadId")) {
    REQUIRE(text.find("<UploadId>" + *id + "</UploadId>") != text.npos);
    REQUIRE(id->find("</UploadId>") == id->npos);
  }
  // The quoted name takes up bytes as well, so the value is strictly shorter than the text.
  if (const auto bucket = parse_json_string_field(text, "bucket")) REQUIRE(bucket->size() < text.size());

  // cJSON is the independent reader and writer. Its texts end at a NUL.
  const std::string value(text.substr(0, text.find('\0')));
  REQUIRE(parse_json_string_field(rtc::Json::object().set("bucket", value).dump(), "bucket") == value);

  const std::string literal = '"' + value + '"';
  const auto ours = parse_json_string_field(R"({"bucket":)" + literal + '}', "bucket");
  const auto theirs = rtc::Json::parse(literal);
  // An escaped NUL can stand inside our value, so c_str() cuts it where cJSON's ends. Text that
  // only one of them accepts is let pass.
  if (ours && theirs) REQUIRE(theirs->view().text() == ours->c_str());
}

}  // namespace qavra::fuzz
