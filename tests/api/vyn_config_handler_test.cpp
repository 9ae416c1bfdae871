/*
 * Runs the handler's coroutines directly, without a router or server, and compares the status,
 * headers and body they leave in a ResponseWriter. A fake service stands behind the handler: it
 * records the arguments and counts some of its calls, and answers from fields that a test may
 * change first. A test therefore sees both sides, what the client gets and what reached the
 * service. Refused bodies are checked through the counters or recorded layouts, which must not
 * move. The fixture builds a fresh service and handler for each test, so no recorded state carries
 * over.
 */
#include "api/vyn_config_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/run_async.hpp"

namespace trelvo::api {
namespace {

using models::dto::ByteEntries;
using models::dto::ScriptInfo;
using testing::HasSubstr;
using testing::StartsWith;

// The overridden methods are const, so whatever they record has to be mutable. The canned answers
// are plain fields, since only the tests change them, through the fixture's non-const pointer.
struct FakeService : services::DeviceScriptService {
  // When set, the save, strict save, delete, read and preview fail with this text. CheckLayout and
  // EditLayout do not look at it.
  std::optional<std::string> failure;
  mutable int saves = 0;
  // Starts as nullopt, which is also what a null layout gives. A test that expects nullopt needs a
  // second sign, such as the alias, that a call took place.
  mutable ByteEntries saved;
  mutable std::string alias;
  mutable std::string version;
  ScriptInfo info{"a&b", "a&bApp", 7};

  utils::Result<void> result() const {
    if (failure) return utils::fail(utils::Error(*failure));
    return {};
  }
  boost::asio::awaitable<utils::Result<void>> DeleteVYNScript(const utils::Context&, std::string_view a, std::string_view v,
                                                              const services::SaveOrigin&) const override {
    alias = a;
    version = v;
    co_return result();
  }
  boost::asio::awaitable<utils::Result<ScriptInfo>> GetVYNScript(const utils::Context&, std::string_view a) const override {
    alias = a;
    if (failure) co_return utils::fail(utils::Error(*failure));
    co_return info;
  }
  boost::asio::awaitable<utils::Result<void>> SaveTransformationScript(const utils::Context&, std::string_view a, std::string_view v,
                                               const ByteEntries& entries, const services::SaveOrigin&) const override {
    ++saves;
    alias = a;
    version = v;
    saved = entries;
    co_return result();
  }
  // Three outcomes: an error if failure is set, the report if a finding has severity "error", and
  // nullopt for a finished install. The arguments are recorded before any of these, so they can be
  // checked after a refusal too.
  boost::asio::awaitable<utils::Result<std::optional<models::LayoutReport>>> StrictSaveTransformationScript(
      const utils::Context&, std::string_view a, std::string_view v, const ByteEntries& entries,
      const services::SaveOrigin&) const override {
    ++strictSaves;
    alias = a;
    version = v;
    saved = entries;
    if (failure) co_return utils::fail(utils::Error(*failure));
    if (std::ranges::any_of(report.findings, [](const models::Finding& f) { return f.severity == "error"; })) {
      co_return report;
    }
    co_return std::nullopt;
  }
  // Returns the report directly, with no error path, so the check route cannot be made to fail
  // through this fake.
  models::LayoutReport CheckLayout(const utils::Context&, std::string_view a, std::string_view v,
                                   const ByteEntries& entries) const override {
    ++checks;
    alias = a;
    version = v;
    saved = entries;
    return report;
  }
  utils::Result<models::PreviewReport> PreviewLayout(const utils::Context&, std::string_view a, std::string_view v,
                                                     const models::PreviewRequest& request) const override {
    ++previews;
    alias = a;
    version = v;
    previewed = request;
    if (failure) return utils::fail(utils::Error(*failure));
    return preview;
  }
  models::EditAnswer EditLayout(const utils::Context&, std::string_view a, std::string_view v,
                                const models::EditRequest& request) const override {
    alias = a;
    version = v;
    // Only the layout is kept from the request; the added or removed value is not recorded.
    edited = request.layout;
    return edit;
  }
  mutable ByteEntries edited;
  models::EditAnswer edit;
  mutable int checks = 0;
  mutable int strictSaves = 0;
  mutable int previews = 0;
  mutable models::PreviewRequest previewed;
  // The values cover the kinds the JSON writer has to tell apart: a boolean, an integer, a whole
  // double, a fraction and NaN.
  models::PreviewReport preview{{{"", "script-raised", "error", "<boom>"}},
                                {{"Slot 8", -1}},
                                {{"a", true}, {"b", std::int64_t{-3}}, {"c", 45.0}, {"d", 0.1}, {"e", std::nan("")}},
                                {{"c", "°C"}},
                                "return {}"};
  // Holds one element in most lists, and nullopt for the script and for the second byte entry's
  // slot, so the expected body shows how absent values are written. The one finding is an "error",
  // so a strict save is refused until a test lowers its severity.
  models::LayoutReport report{{{"/0/entries/0/dataType", "unknown-data-type", "error", "dataType \"<x>\""}},
                              {{"Slot1", "float", {}}},
                              std::nullopt,
                              {{"/0/entries/0", "<t>", "°C", "Slot1", false, {{{0, 7}, {3, 0}}}}},
                              20,
                              {{"Slot1", "float", {0, 1, 2, 3}}},
                              {{0, 3, 0}, {5, 5, std::nullopt}}};
};

class VynConfigHandlerTest : public testing::Test {
 protected:
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  // Declared after service because its initialiser passes that pointer on; members are initialised
  // in the order of declaration.
  std::shared_ptr<VYNConfigHandlerImpl> handler = NewVYNConfigHandler(service, std::make_shared<utils::BlockingPool>(1));

  // Fills in the route parameters by hand, since no router runs here to take them from a path. The
  // target is left alone; a test that needs a query sets it.
  static utils::Request request(std::string body = "") {
    utils::Request r;
    r.body = std::move(body);
    r.params = {{"deviceAlias", "pump7"}, {"deviceVersion", "v1"}};
    return r;
  }
};

TEST_F(VynConfigHandlerTest, CheckAnswersTheReportAndRefusesWhatTheSaveRefuses) {
  utils::Request r = request(R"([{"byteNumber":"0-3","entries":[{"dataType":"<x>"}]}])");
  utils::ResponseWriter w;
  test::run_async(handler->CheckVYNConfiguration(w, r));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(w.body(),
            R"({"findings":[{"path":"/0/entries/0/dataType","code":"unknown-data-type","severity":"error",)"
            R"("message":"dataType \"\u003cx\u003e\""}],"slots":[{"key":"Slot1","type":"float","pdObjects":[]}],)"
            R"("script":null,"values":[{"path":"/0/entries/0","name":"\u003ct\u003e","unit":"°C","slot":"Slot1",)"
            R"("delivered":false,"bits":[[0,7],[3,0]]}],"processDataSize":20,)"
            R"("slotPlaces":[{"key":"Slot1","kind":"float","bytes":[0,1,2,3]}],)"
            R"("byteEntries":[{"first":0,"last":3,"slot":0},{"first":5,"last":5,"slot":null}]})"
            "\n");
  EXPECT_EQ(service->alias, "pump7");
  EXPECT_EQ(service->version, "v1");
  ASSERT_TRUE(service->saved.has_value());
  EXPECT_EQ(service->saved->at(0).Entries->at(0).DataType, "<x>");
  // A check must leave the device's script alone, so no save may have been counted.
  EXPECT_EQ(service->saves, 0);

  // The handler's log goes to standard output, and capturing keeps it out of the test's own
  // output. Each capture must be ended by GetCapturedStdout before the next starts, because
  // GoogleTest allows only one at a time.
  testing::internal::CaptureStdout();
  // The byte number has to be a string such as "0-3"; a JSON number makes the body unreadable.
  utils::Request bad = request(R"([{"byteNumber":3}])");
  utils::ResponseWriter refused;
  test::run_async(handler->CheckVYNConfiguration(refused, bad));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused.status(), 400);
  EXPECT_THAT(refused.body(), StartsWith(R"({"error":"could not unmarshal the request body: )"));
  // The one call counted is the accepted request's above, so the refused body stopped before the
  // service.
  EXPECT_EQ(service->checks, 1);
}

TEST_F(VynConfigHandlerTest, PreviewAnswersTheServicesReportAndRefusesBodiesAndProcessDataThatDoNotFit) {
  // The hex text mixes a 0x prefix, a comma, spaces, a colon and lower case. All of it must read
  // as the four bytes 40 20 00 0A.
  utils::Request r = request(R"({"layout":[{"byteNumber":"0-3","entries":[]}],"processData":"0x40, 20:00 0a"})");
  utils::ResponseWriter w;
  test::run_async(handler->PreviewVYNConfiguration(w, r));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Type"), "application/json; charset=UTF-8");
  // JSON has no number for NaN, so it is written as the string "NaN". The double 45.0 keeps its
  // ".0", which sets it apart from an integer such as -3.
  EXPECT_EQ(w.body(),
            R"({"findings":[{"path":"","code":"script-raised","severity":"error","message":"\u003cboom\u003e"}],)"
            R"("items":{"Slot 8":-1},"values":{"a":true,"b":-3,"c":45.0,"d":0.1,"e":"NaN"},"units":{"c":"°C"},)"
            R"("script":"return {}"})"
            "\n");
  EXPECT_EQ(service->alias, "pump7");
  EXPECT_EQ(service->version, "v1");
  EXPECT_EQ(service->previewed.processData, (std::vector<std::uint8_t>{0x40, 0x20, 0x00, 0x0A}));
  ASSERT_TRUE(service->previewed.layout.has_value());
  EXPECT_EQ(service->previewed.layout->at(0).ByteNumber, "0-3");

  // Each body pairs with a piece of the message that names the faulty part. The raw strings keep
  // their backslashes on purpose: quotes inside the message are escaped in the JSON body. In "4g"
  // the offset counts from zero, so 'g' is at 1; "402" has an odd number of digits and cannot form
  // whole bytes.
  const struct {
    std::string body;
    std::string says;
  } refused[] = {
      {"", "the body is not JSON"},
      {"[]", R"(\"layout\" (byte entries) and \"processData\" (hex text))"},
      {R"({"layout":[]})", "processData"},
      {R"({"layout":[],"processData":12})", "processData"},
      {R"({"layout":{},"processData":""})", "the layout does not read"},
      {R"({"layout":[{"byteNumber":3}],"processData":""})", "the layout does not read"},
      {R"({"layout":[],"processData":"4g"})", "the process data does not read: 'g' at offset 1 is not a hex digit"},
      {R"({"layout":[],"processData":"402"})", "the process data does not read"},
  };
  for (const auto& c : refused) {
    utils::Request bad = request(c.body);
    utils::ResponseWriter answer;
    testing::internal::CaptureStdout();
    test::run_async(handler->PreviewVYNConfiguration(answer, bad));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer.status(), 400) << c.body;
    EXPECT_THAT(answer.body(), StartsWith(R"({"error":"could not unmarshal the request body: )")) << c.body;
    EXPECT_THAT(answer.body(), HasSubstr(c.says)) << c.body;
  }
  // Still the single call from the accepted request: none of the refused bodies reached
  // PreviewLayout.
  EXPECT_EQ(service->previews, 1);

  // What the service refuses (process data of the wrong size) is the client's mistake too.
  service->failure = "the process data of a \"v1\" device is 20 bytes, not 4";
  // The request from the start of the test is sent again, so the first call must have left its
  // body readable. The answer then carries the service's text alone, without the prefix used for
  // unreadable bodies.
  utils::ResponseWriter wrong;
  testing::internal::CaptureStdout();
  test::run_async(handler->PreviewVYNConfiguration(wrong, r));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrong.status(), 400);
  EXPECT_EQ(wrong.body(), R"({"error":"the process data of a \"v1\" device is 20 bytes, not 4"})" "\n");
}

TEST_F(VynConfigHandlerTest, EditAnswersThePlacedValueTheRemovalOrTheRefusalAndRefusesBodiesThatDoNotRead) {
  // The title key has angle brackets so that the escaping is checked inside a returned layout too.
  const ByteEntries placed = std::vector<models::dto::ComplexByteEntry>{
      {"12-15", std::vector<models::dto::Entry>{{0, "1", "boolean", "<a>", "", "", ""}}}};
  const models::Finding lone{"/0/entries/0/dataType", "lone-flag", "error", "alone"};
  // The first member of the answer marks a refusal. When it is true the status is 422 and the body
  // holds the findings only, even though this case also supplies a layout. When it is false, a
  // missing layout is written as null, while the missing path and the empty bits are left out
  // altogether.
  const struct {
    models::EditAnswer answer;
    int status;
    std::string body;
  } cases[] = {
      {{false, placed, "/0/entries/0", {{12, 1}}, {lone}},
       200,
       R"({"layout":[{"byteNumber":"12-15","entries":[{"byteNumber":0,"bitNumber":"1","dataType":"boolean",)"
       R"("titleKey":"\u003ca\u003e","functionTypeKey":"","functionName":"","unit":""}]}],"path":"/0/entries/0",)"
       R"("bits":[[12,1]],"findings":[{"path":"/0/entries/0/dataType","code":"lone-flag","severity":"error",)"
       R"("message":"alone"}]})"},
      {{false, std::nullopt, std::nullopt, {}, {}}, 200, R"({"layout":null,"findings":[]})"},
      {{true, placed, std::nullopt, {}, {{"/add", "place-elsewhere", "error", "there"}}},
       422,
       R"({"findings":[{"path":"/add","code":"place-elsewhere","severity":"error","message":"there"}]})"},
  };
  for (const auto& c : cases) {
    service->edit = c.answer;
    // One request serves all three cases, because the fake returns whatever edit holds and does
    // not look at the change asked for.
    utils::Request r = request(R"({"layout":[],"add":{"dataType":"boolean","byte":12,"bit":1,"titleKey":"a"}})");
    utils::ResponseWriter w;
    test::run_async(handler->EditVYNConfiguration(w, r));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.header().get("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(w.body(), c.body + "\n");
  }
  EXPECT_EQ(service->alias, "pump7");
  EXPECT_EQ(service->version, "v1");
  // An empty list, not nullopt: the [] in the request must arrive as a layout that is present but
  // has no entries.
  EXPECT_EQ(service->edited, ByteEntries(std::vector<models::dto::ComplexByteEntry>{}));

  // Cleared so that the last check means something: a refused body that got through with its []
  // layout would set it again.
  service->edited.reset();
  // Besides unreadable bodies and layouts, these break the rules of the change itself: neither add
  // nor remove, both at once, an add that is not an object, a remove that is not a string, a byte
  // given as text, and a bit that is not whole.
  for (const std::string body : {"", "[]", R"({"layout":[]})", R"({"layout":[],"add":{},"remove":"/0/entries/0"})",
                                 R"({"layout":[],"add":[]})", R"({"layout":[],"remove":3})",
                                 R"({"layout":[{"byteNumber":3}],"remove":"/0/entries/0"})",
                                 R"({"layout":[],"add":{"byte":"12"}})", R"({"layout":[],"add":{"bit":1.5}})"}) {
    utils::Request bad = request(body);
    utils::ResponseWriter answer;
    testing::internal::CaptureStdout();
    test::run_async(handler->EditVYNConfiguration(answer, bad));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(answer.status(), 400) << body;
    EXPECT_THAT(answer.body(), StartsWith(R"({"error":"could not unmarshal the request body: )")) << body;
  }
  EXPECT_FALSE(service->edited.has_value());
}

TEST_F(VynConfigHandlerTest, BodiesThatDoNotReadAre400AndNeverReachTheService) {
  // Some of these are valid JSON of the wrong shape: an object or a string where a list is needed,
  // or a numeric byteNumber. "[] []" starts with a good list, but a second value after it makes
  // the whole body unreadable.
  for (const std::string body : {"", "{}", R"([{"byteNumber":16}])", "[", "[] []", "\"text\""}) {
    utils::ResponseWriter w;
    auto r = request(body);
    testing::internal::CaptureStdout();
    test::run_async(handler->BuildVYNConfiguration(w, r));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(w.status(), 400) << body;
    EXPECT_THAT(w.body(), StartsWith(R"({"error":"could not unmarshal the request body: )")) << body;
    EXPECT_FALSE(w.header().has("Content-Type")) << body;
  }
  EXPECT_EQ(service->saves, 0);
}

TEST_F(VynConfigHandlerTest, SaveKeepsNullAndEmptyApartAndAnswers204WithoutContentType) {
  struct Case {
    std::string body;
    ByteEntries expected;
  };
  // The null case expects the value saved starts with, so it is the alias and version checks that
  // prove the service was called. The last case also shows that blanks around the JSON and the
  // spelling "ByteNumber" are accepted, and that null entries stay nullopt rather than becoming an
  // empty list.
  const std::vector<Case> cases = {
      {"null", std::nullopt},
      {"[]", std::vector<models::dto::ComplexByteEntry>{}},
      {R"( [{"ByteNumber":"16","entries":null}] )", std::vector<models::dto::ComplexByteEntry>{{"16", std::nullopt}}},
  };
  for (const Case& c : cases) {
    utils::ResponseWriter w;
    auto r = request(c.body);
    test::run_async(handler->BuildVYNConfiguration(w, r));
    EXPECT_EQ(w.status(), 204) << c.body;
    EXPECT_EQ(w.body(), "") << c.body;
    EXPECT_FALSE(w.header().has("Content-Type")) << c.body;
    EXPECT_EQ(service->saved, c.expected) << c.body;
    EXPECT_EQ(service->alias, "pump7");
    EXPECT_EQ(service->version, "v1");
  }
}

// A strict save is one call of the service, which checks, renders and installs once: its
// refusal is the check's answer as 422, its install a 204; the plain save is not called.
TEST_F(VynConfigHandlerTest, StrictSaveAnswersTheServicesRefusalOrItsInstall) {
  utils::Request r = request(R"([{"byteNumber":"0-3","entries":[{"dataType":"<x>"}]}])");
  // The query in the target selects the strict save; the alias and version still come from the
  // parameters set by request().
  r.target = "/api/trelvo/v1/pump7/v1?strict=true";
  utils::ResponseWriter refused;
  test::run_async(handler->BuildVYNConfiguration(refused, r));
  EXPECT_EQ(refused.status(), 422);
  EXPECT_EQ(refused.header().get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_THAT(refused.body(), StartsWith(R"({"findings":[{"path":"/0/entries/0/dataType","code":"unknown-data-type",)"));
  EXPECT_EQ(service->saved->at(0).Entries->at(0).DataType, "<x>");

  // The only finding is now a warning, so the fake finds no error and returns nullopt, and the
  // same request that gave 422 gives 204.
  service->report.findings[0].severity = "warning";
  utils::ResponseWriter installed;
  test::run_async(handler->BuildVYNConfiguration(installed, r));
  EXPECT_EQ(installed.status(), 204);
  EXPECT_EQ(installed.body(), "");
  EXPECT_EQ(service->strictSaves, 2);
  EXPECT_EQ(service->saves, 0);
  EXPECT_EQ(service->checks, 0);
}

TEST_F(VynConfigHandlerTest, FailuresAre500WithTheNestedMessage) {
  service->failure = "could not post the script content: <peer> said no";
  utils::ResponseWriter save;
  auto r = request("[]");
  testing::internal::CaptureStdout();
  test::run_async(handler->BuildVYNConfiguration(save, r));
  // Here the captured output is kept, because the log must carry the same nested message as the
  // answer. The match stops before the angle brackets, so it does not depend on how the log writes
  // them.
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(save.status(), 500);
  // The handler puts its own prefix before the service's text, and the angle brackets are escaped
  // in the body.
  EXPECT_EQ(save.body(),
            "{\"error\":\"could not save the transformation script: could not post the script content: "
            "\\u003cpeer\\u003e said no\"}\n");
  EXPECT_THAT(log, HasSubstr("could not save the transformation script: could not post the script content: "));

  // The read and the delete answer with the service's own text, without a prefix.
  utils::ResponseWriter get;
  utils::ResponseWriter del;
  testing::internal::CaptureStdout();
  test::run_async(handler->GetVYNScript(get, r));
  test::run_async(handler->DeleteVYNScript(del, r));
  testing::internal::GetCapturedStdout();
  for (const auto* w : {&get, &del}) {
    EXPECT_EQ(w->status(), 500);
    EXPECT_EQ(w->body(), "{\"error\":\"could not post the script content: \\u003cpeer\\u003e said no\"}\n");
    // A failed delete has no content type, although a successful one sets it.
    EXPECT_FALSE(w->header().has("Content-Type"));
  }
}

TEST_F(VynConfigHandlerTest, ReadAnswersTheScriptInfoAsJsonWithALineFeed) {
  utils::ResponseWriter w;
  auto r = request();
  test::run_async(handler->GetVYNScript(w, r));
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(w.body(), "{\"deviceAlias\":\"a\\u0026b\",\"appName\":\"a\\u0026bApp\",\"scriptSize\":7}\n");
  EXPECT_EQ(service->alias, "pump7");
}

TEST_F(VynConfigHandlerTest, DeleteAnswers204WithTheJsonContentType) {
  utils::ResponseWriter w;
  auto r = request();
  test::run_async(handler->DeleteVYNScript(w, r));
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");
  // The header is expected even though a 204 has no body. The save's 204 differs: there the header
  // must be absent.
  EXPECT_EQ(w.header().get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(service->version, "v1");
}

}  // namespace
}  // namespace trelvo::api
