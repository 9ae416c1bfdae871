/*
 * Checks the JSON that the device routes write and read, mostly through free functions and without
 * a server. The writers are compared with whole expected texts, so field order, nulls and escapes
 * are all fixed by them. The apply reader is given one good body and a list of bad ones, each with
 * the message it must cause. The last test runs the handler itself, built without a service, and
 * expects the same refusal from each route.
 */
#include "api/devices_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/run_async.hpp"

namespace trelvo::api {
namespace {

using testing::HasSubstr;

TEST(DevicesAnswers, WriteTheLayoutAsSentWithTheEscapesOfEveryAnswer) {
  const std::string layout = "[ {\"byteNumber\": \"0\", \"entries\": [{\"titleKey\": \"<b>&\xE2\x80\xA8\"}]} ]";
  const std::string written = WriteHistory({{.index = 3, .version = "v2", .layout = layout, .scriptSize = 10,
                                             .scriptSha256 = std::string(64, 'a'), .errors = 1, .warnings = 2,
                                             .savedAtMs = 1'766'036'986'123, .savedBy = "ADMIN"}});
  EXPECT_EQ(written,
            "[{\"index\":3,\"version\":\"v2\",\"layout\":[ {\"byteNumber\": \"0\", \"entries\": [{\"titleKey\": "
            "\"\\u003cb\\u003e\\u0026\\u2028\"}]} ],\"scriptSize\":10,\"scriptSha256\":\"" +
                std::string(64, 'a') +
                "\",\"errors\":1,\"warnings\":2,\"savedAt\":\"2025-12-18T05:49:46.123Z\",\"savedBy\":\"ADMIN\"}]");
  // The same value as was sent.
  EXPECT_EQ(boost::json::parse(written).at(0).at("layout"), boost::json::parse(layout));
}

// A device with no recorded version, expected size or save still has all its fields; the absent
// ones are written as null and not left out.
TEST(DevicesAnswers, WriteAbsentSidesAsNull) {
  const services::DeviceListing listing{.devices = {{.alias = "a<", .state = services::DeviceState::Unmanaged,
                                                     .installedSize = 5}}};
  EXPECT_EQ(WriteDeviceListing(listing),
            R"([{"alias":"a\u003c","version":null,"state":"unmanaged","installedSize":5,"expectedSize":null,)"
            R"("savedAt":null,"savedBy":null,"unrecorded":false}])");
  // Zero is a valid instant, and its milliseconds are still written with three digits.
  EXPECT_EQ(FormatInstant(0), "1970-01-01T00:00:00.000Z");
}

TEST(DevicesAnswers, ReadAnApplyAndRefuseWhatIsNotOne) {
  const auto read = ReadApplyRequest(R"({"version":"v1","layout":null,"aliases":["a","b"],"strict":true})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->version, "v1");
  // The layout is kept as JSON text, so a null that was sent arrives as the four characters
  // "null". That differs from a body without the field, which is refused below.
  EXPECT_EQ(read->layout, "null");
  EXPECT_EQ(read->aliases, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(read->strict);
  const struct {
    std::string body;
    std::string message;
  } refused[] = {
      {"[]", "the body must be an object"},
      {R"({"layout":[],"aliases":[]})", "\"version\" must be a device version"},
      {R"({"version":"v2","aliases":[]})", "\"layout\" is missing"},
      {R"({"version":"v2","layout":[],"aliases":"a"})", "\"aliases\" must be a list"},
      {R"({"version":"v2","layout":[],"aliases":[1]})", "every alias"},
      {R"({"version":"v2","layout":[],"aliases":[],"strict":"yes"})", "\"strict\" takes true or false"},
      {"{", "the body is not JSON"},
  };
  // Each body breaks one rule, and only a part of the message is compared, so the wording around
  // it may change.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const auto result = ReadApplyRequest(c.body);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), HasSubstr(c.message));
  }
}

TEST(DevicesHandler, AnswersEveryRoute503WithTheReasonWhenTheRecordsAreOff) {
  // There is no service to call, so each route has to answer from the reason text alone, before it
  // looks at the empty request.
  const auto handler = NewDevicesHandler(nullptr, std::make_shared<utils::BlockingPool>(1), "the records are off");
  using Route = boost::asio::awaitable<void> (DevicesHandlerImpl::*)(utils::ResponseWriter&, utils::Request&) const;
  for (const Route route : {&DevicesHandlerImpl::List, &DevicesHandlerImpl::History, &DevicesHandlerImpl::Restore,
                            &DevicesHandlerImpl::RestoreMissing, &DevicesHandlerImpl::Apply}) {
    utils::ResponseWriter w;
    utils::Request r;
    test::run_async(((*handler).*route)(w, r));
    EXPECT_EQ(w.status(), 503);
    EXPECT_EQ(w.body(), "{\"error\":\"the records are off\"}\n");
  }
}

}  // namespace
}  // namespace trelvo::api
