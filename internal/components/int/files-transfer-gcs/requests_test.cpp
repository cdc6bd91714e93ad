// The decoding and checking of the start and stop requests, the escaping of
// metadata, and the log forms that must not carry signatures.
#include <gtest/gtest.h>

#include "internal/components/int/files-transfer-gcs/processors.h"
#include "internal/components/int/files-transfer-gcs/requests.h"

namespace tarvo::kinds::files_transfer_gcs {
namespace {

TEST(StartUploadRequestTest, MethodsAndTheirFieldChecks) {
  struct Case {
    std::string name;
    std::string payload;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"resumable", R"({"id":"a","method":"resumable","params":{"source":"/f","destination":"https://s/o?sig=1"}})", ""},
      {"resumable with the flag",
       R"({"id":"a","method":"resumable","params":{"source":"/f","destination":"d","ignore-metadata":true}})", ""},
      {"flag as a string", R"({"id":"a","method":"resumable","params":{"source":"/f","destination":"d","ignore-metadata":"true"}})",
       "'ignore-metadata' must be a bool"},
      {"source missing", R"({"id":"a","method":"resumable","params":{"destination":"d"}})",
       "'source' must be a valid file path"},
      {"source first", R"({"id":"a","method":"multipart","params":{"source":1,"finalization":2}})",
       "'source' must be a valid file path"},
      {"destination a number", R"({"id":"a","params":{"source":"/f","destination":3}})",
       "'destination' must be a valid Google cloud storage signed url"},
      {"multipart", R"({"id":"a","method":"multipart","params":{"source":"/f","finalization":"f","chunks":["u0","u1"]}})", ""},
      {"multipart with no chunks", R"({"id":"a","method":"multipart","params":{"source":"/f","finalization":"f","chunks":[]}})", ""},
      {"finalization missing", R"({"id":"a","method":"multipart","params":{"source":"/f","chunks":[]}})",
       "'finalization' must be a Google cloud storage signed url"},
      {"a number among the chunks",
       R"({"id":"a","method":"multipart","params":{"source":"/f","finalization":"f","chunks":["u0",7]}})",
       "'chunks' must be an array of Google cloud storage signed urls for each chunk"},
      {"chunks not an array", R"({"id":"a","method":"multipart","params":{"source":"/f","finalization":"f","chunks":"u"}})",
       "'chunks' must be an array of Google cloud storage signed urls for each chunk"},
      {"legacy ignores the flag's type", R"({"id":"a","params":{"source":"/f","destination":"d","ignore-metadata":"x"}})", ""},
      {"params missing", R"({"id":"a","method":"resumable"})", "'params' must be an object"},
      {"params an array", R"({"id":"a","params":["/f"]})", "'params' must be an object"},
      {"not JSON", R"({"id":)", "failed to unmarshal start upload request data: the request is not valid JSON"},
      {"id a number", R"({"id":5,"params":{}})",
       "failed to unmarshal start upload request data: cannot decode number into the string field \"id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseWorkItemStartUpload(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error().what();
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().what(), c.error);
    }
  }
}

TEST(StartUploadRequestTest, TheMethodIsComparedExactlyAndTopLevelKeysInAnyCase) {
  auto legacy = parseWorkItemStartUpload(
      R"({"ID":"x","Method":"Resumable","PARAMS":{"source":"/f","destination":"d","ignore-metadata":true}})");
  ASSERT_TRUE(legacy.has_value()) << legacy.error().what();
  EXPECT_EQ((*legacy)->ID(), "x");
  EXPECT_EQ((*legacy)->method, "Resumable");
  const auto& params = std::get<workItemStartUploadParamsResumable>((*legacy)->params);
  EXPECT_FALSE(params.ignoreMetadata) << "the legacy upload never ignores metadata";
  EXPECT_EQ((*legacy)->LocalPath(), "/f");

  // The keys inside "params" match exactly: "Source" is not "source".
  auto inner = parseWorkItemStartUpload(R"({"method":"resumable","params":{"Source":"/f","destination":"d"}})");
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().what(), "'source' must be a valid file path");

  auto multipart =
      parseWorkItemStartUpload(R"({"id":"m","method":"multipart","params":{"source":"/g","finalization":"f","chunks":["a","b"]}})");
  ASSERT_TRUE(multipart.has_value());
  const auto& mp = std::get<workItemStartUploadParamsMultipart>((*multipart)->params);
  EXPECT_EQ(mp.chunks, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*multipart)->LocalPath(), "/g");
}

TEST(StartDownloadRequestTest, DecodedWithoutChecksAndKeysInAnyCase) {
  auto parsed = parseWorkItemStartDownload(
      R"({"Id":"d1","params":{"SourceMetadata":"m?s=1","sourceContent":"c?s=2","DESTINATION":"/tmp/x","other":1}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
  EXPECT_EQ((*parsed)->ID(), "d1");
  EXPECT_EQ((*parsed)->params.sourcemetadata, "m?s=1");
  EXPECT_EQ((*parsed)->params.sourcecontent, "c?s=2");
  EXPECT_EQ((*parsed)->LocalPath(), "/tmp/x");
  EXPECT_TRUE(parseWorkItemStartDownload(R"({"id":"d2"})").has_value()) << "fields are not checked";

  for (const char* bad : {"[]", R"({"params":"x"})", R"({"params":{"destination":1}})"}) {
    SCOPED_TRACE(bad);
    auto failed = parseWorkItemStartDownload(bad);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().what().starts_with("failed to unmarshal start download request data: "))
        << failed.error().what();
  }
  auto stop = parseWorkItemStop("{", "upload");
  ASSERT_FALSE(stop.has_value());
  EXPECT_TRUE(stop.error().what().starts_with("failed to parse stop upload request data: "));
  EXPECT_EQ(parseWorkItemStop(R"x({"ID":"a (b)"})x", "download")->id, "a (b)");
}

TEST(LogFormTest, SignedURLsAreShownWithoutTheirQuery) {
  EXPECT_EQ(LogForm(workItemStartDownloadParams{"https://s/m?X-Goog-Signature=abc", "https://s/c?sig=d", "/tmp/f"}),
            "{ source-metadata: https://s/m, source-content: https://s/c, destination: /tmp/f }");
  auto resumable = parseWorkItemStartUpload(
      R"({"method":"resumable","params":{"source":"/f","destination":"https://s/o?upload_id=1&sig=2"}})");
  EXPECT_EQ(LogForm(**resumable), "{ source: /f, destination: https://s/o }");
  auto multipart = parseWorkItemStartUpload(
      R"({"method":"multipart","params":{"source":"/f","finalization":"https://s/f?sig=1","chunks":["https://s/0?sig=a","https://s/1?sig=b"]}})");
  EXPECT_EQ(LogForm(**multipart), "{ source: /f, finalization: https://s/f, chunks: [ https://s/0https://s/1 ] }");
}

TEST(MetadataEscapingTest, QueryComponentEscapingAndItsInverse) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"site name", "site+name"}, {"a&b", "a%26b"}, {"A-z_0.9~", "A-z_0.9~"},
      {"50%/\"x\"", "50%25%2F%22x%22"}, {"\r\n", "%0D%0A"}, {"\xc3\xa9", "%C3%A9"}, {"", ""}};
  for (const auto& [plain, escaped] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(QueryEscape(plain), escaped);
    auto back = QueryUnescape(escaped);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(*QueryUnescape("a%2fb"), "a/b") << "lower-case hex digits decode too";
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(QueryUnescape(bad).has_value());
  }
}

TEST(MultipartFormTest, QuotedParametersCannotEndTheirQuotes) {
  EXPECT_EQ(QuotedParameter("/data/a.bin"), "\"/data/a.bin\"");
  EXPECT_EQ(QuotedParameter(R"(/x"; name="evil)"), R"("/x\"; name=\"evil")");
  EXPECT_EQ(QuotedParameter(R"(a\)"), R"("a\\")") << "a trailing backslash cannot escape the closing quote";
}

TEST(MultipartFormTest, TheCompletionDocumentListsEveryPartInOrder) {
  EXPECT_EQ(CompleteMultipartUploadXML({"\"e1\"", "", "a'<&>"}),
            "<CompleteMultipartUpload>"
            "<Part><PartNumber>1</PartNumber><ETag>&#34;e1&#34;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag></ETag></Part>"
            "<Part><PartNumber>3</PartNumber><ETag>a&#39;&lt;&amp;&gt;</ETag></Part>"
            "</CompleteMultipartUpload>");
}

}  // namespace
}  // namespace tarvo::kinds::files_transfer_gcs
