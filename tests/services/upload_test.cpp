#include "services/log_root.h"
#include "services/upload/log_upload.h"
#include "services/upload/multipart_upload.h"
#include "services/upload/reply_fields.h"
#include "services/upload/sigv4.h"
#include "support/cloud_fixture.h"
#include "support/scoped_env.h"
#include "support/scripted_server.h"

namespace qavra::test {
namespace {

using namespace foundation::s3;
using namespace testing;

/// The library, qavra-cloud, and a real object store.
class Upload : public WithLogRoot {
 protected:
  void SetUp() override {
    WithLogRoot::SetUp();
    token_.endpoint = "https://localhost:" + store_.read_line(120s).value();
    cloud_.emplace(CloudOptions{.storage = {{token_.endpoint, token_.bucket, token_.root_path, token_.access_key_id,
                                             token_.access_key_secret, token_.security_token, token_.region_id}}});
    put_file(store_dir_ / "roots.pem", read_file(certificate_.file) + read_file(cloud_->ca_file()));
    setenv("QAVRA_CA_FILE", (store_dir_ / "roots.pem").c_str(), 1);
    setenv("QAVRA_DISCOVERY_HOST", cloud_->host().c_str(), 1);
    setenv("TMPDIR", temporary_.path().c_str(), 1);
  }

  std::string ask_store(const std::string& command) {
    store_.write_line(command);
    return store_.read_line().value();
  }

  QavraError upload(int32_t capacity = sizeof id_) {
    const QavraError result = qavra_logging_upload(id_, capacity);
    EXPECT_THAT(list_directory(temporary_.path()).value(), IsEmpty());
    return result;
  }

  const TempDir store_dir_, temporary_;
  const Certificate certificate_ = make_certificate(store_dir_, "DNS:logs.localhost");
  Process store_{{QAVRA_PYTHON, QAVRA_TESTS_DIR "/services/object_store.py", store_dir_.path(), certificate_.file,
                  certificate_.key_file}};
  UploadToken token_{"", "logs", "/app-log/common/", "test:uploader", "storage-secret", "session-secret", "test-1"};
  std::optional<CloudFixture> cloud_;
  char id_[64] = {};
};

TEST_F(Upload, StoresTheBundleInPartsAndThenRemovesTheDumps) {
  const auto dump = start_dump("peer");
  const std::string payload = incompressible(2'500'000);
  append(*dump, payload);
  const std::string uploaded_dir = dump_dirs()[0].filename();

  ask_store("fail PUT partNumber 403 1 <Code>ExpiredToken</Code>");
  ASSERT_EQ(upload(), QAVRA_ERROR_OK);
  EXPECT_THAT(id_, MatchesRegex("[0-9]{2}-[0-9]{2}-[0-9]{2}-[0-9]{3}"));
  EXPECT_EQ(ask_store("requests"),
            "POST uploads,PUT partNumber,DELETE uploadId,"
            "POST uploads,PUT partNumber,PUT partNumber,PUT partNumber,POST uploadId");

  ask_store(std::string("get app-log/common/qa-vra/") + id_ + ".zip " + root_ / "back.zip");
  unpack(root_ / "back.zip");
  EXPECT_TRUE(read_file(unpacked_ / ("runtime-media-raw-dump.zip/media_raw_dump/" + uploaded_dir + "/peer.aac")) ==
              payload);

  append(*dump, "more");
  ASSERT_THAT(dump_dirs(), SizeIs(1));
  EXPECT_EQ(read_file(dump_dirs()[0] / "peer.aac"), "more");
  EXPECT_THAT(log_.text(), AllOf(Not(HasSubstr("-secret")), Not(HasSubstr("uploader"))));
}

TEST_F(Upload, AnyFailureAbortsItAndKeepsTheDumps) {
  append(*start_dump("peer"), "precious");
  const std::pair<const char*, QavraError> kFaults[] = {
      {"POST uploads 200 1 <NoUploadId/>", QAVRA_ERROR_S3_UPLOAD_FAILED},
      {"PUT partNumber 403 1 AccessDenied", QAVRA_ERROR_S3_UPLOAD_FAILED},
      {"PUT partNumber 403 2 bad SIGNATURE", QAVRA_ERROR_UPLOAD_TOKEN_EXPIRED},
      {"POST uploadId 200 1 <Error><Code>InternalError</Code></Error>", QAVRA_ERROR_S3_UPLOAD_FAILED},
  };
  for (const auto& [fault, error] : kFaults) {
    ask_store(std::string("fail ") + fault);
    EXPECT_EQ(upload(), error) << fault;
  }
  EXPECT_EQ(upload(12), QAVRA_ERROR_INVALID_ARGUMENT);

  std::string key;
  EXPECT_EQ(upload_zip_with_token(root_.path(), token_, key), QAVRA_ERROR_FILE_READ_FAILED);
  token_.access_key_secret = "wrong";
  EXPECT_EQ(upload_zip_with_token(certificate_.file, token_, key), QAVRA_ERROR_UPLOAD_TOKEN_EXPIRED);
  cloud_->stop();
  EXPECT_EQ(upload(), QAVRA_ERROR_HTTP_TRANSPORT_FAILED);

  EXPECT_EQ(ask_store("unfinished"), "0");
  ASSERT_THAT(dump_dirs(), SizeIs(1));
  EXPECT_EQ(read_file(dump_dirs()[0] / "peer.aac"), "precious");
}

TEST_F(Upload, SignsAKeyAsItIsSent) {
  // A blank and a letter beyond ASCII, which go out percent-encoded.
  token_.root_path =
      "/app log/\xc3\xa7"
      "a/";
  std::string key;
  ASSERT_EQ(upload_zip_with_token(certificate_.file, token_, key), QAVRA_ERROR_OK);
  EXPECT_THAT(key, StartsWith(token_.root_path + "qa-vra/"));
  EXPECT_EQ(ask_store("requests"), "POST uploads,PUT partNumber,POST uploadId");
}

using UploadServices = WithLogRoot;

TEST_F(UploadServices, ABadReplyEndsTheUpload) {
  const Certificate certificate = make_certificate(unpacked_, "DNS:localhost");
  ScriptedServer server(certificate);
  const ScopedEnv roots("QAVRA_CA_FILE", certificate.file), host("QAVRA_DISCOVERY_HOST", "localhost:" + server.port());
  char id[64];

  server.will_reply_ok(R"({"api":null,"other":"https://elsewhere"})");
  EXPECT_EQ(qavra_logging_upload(id, sizeof id), QAVRA_ERROR_LOG_UPLOAD_ENDPOINT_RESPONSE_INVALID);
  EXPECT_THAT(server.next_request(), AllOf(StartsWith("POST /service "), EndsWith(R"({"region":"","source":"app"})")));

  server.will_reply_ok(R"({"api":"https:\/\/localhost:)" + server.port() + R"(/"})");
  server.will_reply_ok(R"({"endPoint":"e","bucket":"b","rootPath":"r","AccessKeyId":"i","AccessKeySecret":"s"})");
  EXPECT_EQ(qavra_logging_upload(id, sizeof id), QAVRA_ERROR_LOG_UPLOAD_TOKEN_RESPONSE_INVALID);
}

TEST_F(UploadServices, ATricklingStoreHoldsARequestNoLongerThanItsBudget) {
  const Certificate certificate = make_certificate(unpacked_, "DNS:localhost,DNS:b.localhost");
  ScriptedServer server(certificate);
  const ScopedEnv roots("QAVRA_CA_FILE", certificate.file), host("QAVRA_DISCOVERY_HOST", "localhost:" + server.port());
  const std::string origin = "https://localhost:" + server.port();
  // Neither the user and password nor the query may reach the log.
  const std::string with_secrets = "https://me:hunter2@localhost:" + server.port() + "/?key=QSECRET";
  server.will_reply_ok(R"({"api":")" + with_secrets + R"("})");
  server.will_reply_ok(R"({"endPoint":")" + with_secrets +
                       R"(","bucket":"b","rootPath":"r","AccessKeyId":"i",)"
                       R"("AccessKeySecret":"s","SecurityToken":"t","region_id":"r-1"})");
  // 90 s of a reply to the initiate request, where one request may take 15 s.
  server.will_trickle("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + std::string(400, 'x'), 200ms);

  char id[64];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qavra_logging_upload(id, sizeof id), QAVRA_ERROR_HTTP_TRANSPORT_FAILED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  server.next_request();
  server.next_request();
  EXPECT_THAT(server.next_request(), StartsWith("POST /r/qa-vra/"));
  EXPECT_LT(server.bytes_sent(), 400);
  EXPECT_TRUE(log_.contains("step stage=endpoint_resolved host=" + origin + "\n"));
  EXPECT_TRUE(log_.contains("step stage=initiate_multipart host=b.localhost uri=/r/qa-vra/"));
  EXPECT_THAT(log_.text(), AllOf(Not(HasSubstr("QSECRET")), Not(HasSubstr("hunter2"))));
}

TEST(UploadFormats, TheSignatureIsBotocores) {
  // The path is signed as it is sent, in the encoding that botocore gives a key.
  for (const std::string key : {"/a/b.zip", "/app log/\xc3\xbc+a=,~.zip"}) {
    const std::string path = percent_encode_path(key);
    const auto headers = build_sigv4_headers(
        {"id", "secret", "token", "r-1"},
        {"PUT", "b.host:9000", path, to_query_string({{"uploadId", "a b/c~"}}), "body"}, 1700000000);
    EXPECT_EQ(path + " " + headers.at("Authorization") + "\n", output_of({QAVRA_PYTHON, "-c", R"(
import sys
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode
path = percent_encode(sys.argv[1], safe="/~")
signer = S3SigV4Auth(Credentials("id", "secret", "token"), "s3", "r-1")
request = AWSRequest("PUT", "https://b.host:9000" + path, params={"uploadId": "a b/c~"}, data=b"body")
request.context["timestamp"] = "20231114T221320Z"
signer._modify_request_before_signing(request)
text = signer.string_to_sign(request, signer.canonical_request(request))
print(path, signer._inject_signature_to_request(request, signer.signature(text, request)).headers["Authorization"])
)",
                                                                          key}));
  }
}

TEST(UploadFormats, RepliesAreReadWithCare) {
  const std::pair<const char*, std::optional<std::string>> kFields[] = {
      {R"({"data": {"k" : "a\"b\\c\/\n"}})", "a\"b\\c/\n"},
      {R"({"k":"\u0041\u00e4\u20ac\ud83d\ude00"})", "Aä€😀"},
      {R"({"x":"k","k":"v"})", "v"},
      {R"({"k":null,"next":"v"})", {}},
      {R"({"k":"\ud83d"})", {}},
      {R"({"k":"open\)", {}},
  };
  for (const auto& [json, value] : kFields) EXPECT_EQ(parse_json_string_field(json, "k"), value) << json;

  const std::string long_id(1 << 20, 'x');
  EXPECT_TRUE(parse_xml_tag("<R><UploadId>" + long_id + "</UploadId></R>", "UploadId") == long_id);
  EXPECT_FALSE(parse_xml_tag("</UploadId><UploadId>open", "UploadId"));
}

TEST(UploadFormats, IdsAndRegionsComeFromTheirNames) {
  for (const auto& [key, id] : {std::pair{"/root/qa-vra/10-11.zip", "10-11"},
                                {"/x/app-log/common/qa-vra/10-11.zip", "10-11"},
                                {"/app-log/qa-vra/10-11.zip", "10-11"},
                                {"/app-log/a/10-11.zip", "a/10-11"},
                                {"plain", "plain"}}) {
    EXPECT_EQ(normalize_log_id(key), id);
  }
  for (const auto& [endpoint, region] : {std::pair{"https://a.oss-eu-1.localhost:9000/p", "eu-1"},
                                         {"oss-eu.localhost", "eu"},
                                         {"xoss-eu.localhost", ""},
                                         {"oss-eu.example", ""}}) {
    EXPECT_EQ(parse_region_from_endpoint(endpoint), region);
  }
}

}  // namespace
}  // namespace qavra::test
