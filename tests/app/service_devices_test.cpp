// The device records and their routes, through the executable, against a fake tolq service
// that keeps every script's content, so that a restore can be compared byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "app/trelvo_process.hpp"
#include "support/fake_peer.hpp"
#include "utils/sha256.hpp"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::call;
using testing::HasSubstr;

// A GET of exactly this target lists the scripts; a longer target names one script, its alias
// coming right after the next slash.
constexpr std::string_view kScripting = "/internal/tolq/v2/scripting";
constexpr std::string_view kSelector = "/tolq/v1/dataselector/";

// The tolq service's scripts and data selectors, in memory, changed by trelvo or by the test.
class Tolq {
 public:
  // The handler captures this and runs on the peer's own threads while the test thread reads and
  // changes the same state, which is why every accessor takes mu_.
  Tolq()
      : peer_([this](const test::PeerRequest& r) { return answer(r); }) {}

  std::string url() const { return peer_.url(); }
  // Returns a copy made under the lock, so a test can hold it as a snapshot and compare it with
  // what the peer has after later saves and restores.
  std::map<std::string, std::string> scripts() const {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  // An alias without a script gives "", the same as a script with no content; use scripts() where
  // the difference matters.
  std::string script(const std::string& alias) const {
    std::lock_guard lock(mu_);
    const auto found = scripts_.find(alias);
    return found == scripts_.end() ? "" : found->second;
  }
  void set_script(const std::string& alias, std::string content) {
    std::lock_guard lock(mu_);
    scripts_[alias] = std::move(content);
  }
  void remove_script(const std::string& alias) {
    std::lock_guard lock(mu_);
    scripts_.erase(alias);
  }
  // Counts script posts alone: a post to the data selector returns earlier in answer(). A test
  // that reads it before and after a request can tell whether any script was sent.
  std::size_t posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  // Breaks the listing and nothing else; posts and deletes of single scripts still succeed while
  // it is on.
  void fail_listing(bool failing) {
    std::lock_guard lock(mu_);
    failListing_ = failing;
  }

 private:
  // Holds mu_ for the whole request, so a listing sees no half-made change. The mutex is not
  // recursive: the public accessors, which lock it too, must not be called from here.
  test::PeerAnswer answer(const test::PeerRequest& r) {
    std::lock_guard lock(mu_);
    const std::string_view target = r.target;
    // Has to come before the script branches, because the alias is cut out below by the length of
    // kScripting, which would be meaningless for a selector target.
    if (target.starts_with(kSelector)) {
      if (r.method == "GET") {
        // The selector is fixed: posts to it are answered with 204 and dropped, so each fetch
        // shows the flag off again.
        return test::PeerAnswer::json(200, R"({"boolFlags":[{"id":"Status Bits Main-Alarm a-RMS Magnitude Status",)"
                                           R"("enabled":false}],"pdValues":[]})");
      }
      return test::PeerAnswer::status_only(204);
    }
    if (target == kScripting && r.method == "GET") {
      if (failListing_) return test::PeerAnswer::json(500, "\"listing broke\"");
      json::array list;
      for (const auto& [alias, content] : scripts_) {
        list.push_back(json::object{{"deviceAlias", alias},
                                    {"appName", alias + "App"},
                                    {"scriptSize", static_cast<std::int64_t>(content.size())}});
      }
      return test::PeerAnswer::json(200, json::serialize(list));
    }
    // Expects kScripting, a slash and then the alias. With "/pump1/x" after the prefix, rest is
    // "pump1/x" and alias "pump1"; with no second slash, find() gives npos and the whole rest is
    // the alias.
    const std::string rest(target.substr(kScripting.size() + 1));
    const std::string alias = rest.substr(0, rest.find('/'));
    if (r.method == "POST") {
      ++posts_;
      scripts_[alias] = r.body;
      return test::PeerAnswer::status_only(204);
    }
    if (r.method == "DELETE") {
      // erase() returns how many entries went, 1 or 0, so deleting the same alias a second time
      // answers 404.
      return test::PeerAnswer::status_only(scripts_.erase(alias) == 1 ? 204 : 404);
    }
    return test::PeerAnswer::status_only(404);
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> scripts_;
  std::size_t posts_ = 0;
  bool failListing_ = false;
  test::FakePeer peer_;  // last: its threads stop before the state goes
};

// One Float 32 entry over bytes 0 to 3. Doubled braces are fmt's escape for a single one. The
// title and unit go in as they are, without JSON escaping, so they must not hold quotes or
// backslashes.
std::string layout(std::string_view title, std::string_view unit) {
  return fmt::format(R"([{{"byteNumber": "0-3", "entries": [{{"byteNumber": 0, "bitNumber": "0",
      "dataType": "Float 32", "titleKey": "{}", "functionTypeKey": "vibration velocity",
      "functionName": "rms", "unit": "{}"}}]}}])",
                     title, unit);
}
// One Boolean at byte 16, bit 0. It is saved as "v1", while the layouts built by layout() are
// saved as "v2", so the states cover both versions.
const std::string kStatusLayout = R"([{"byteNumber": "16", "entries": [{"byteNumber": 16, "bitNumber": "0",
    "dataType": "Boolean", "titleKey": "a-RMS Magnitude Main-Alarm", "functionTypeKey": "",
    "functionName": "", "unit": ""}]}])";

// GET /api/trelvo/devices as alias → its object.
std::map<std::string, json::object> states(std::uint16_t port) {
  const auto listed = call(port, "GET", "/api/trelvo/devices");
  // A function that returns a value cannot use ASSERT, so a wrong status is reported and the code
  // goes on; a body that is not a JSON array then throws below, which also fails the test.
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.header("Content-Type"), "application/json; charset=UTF-8");
  std::map<std::string, json::object> byAlias;
  // Kept in a named value because as_array() refers into it, and the loop needs it alive to the
  // end.
  const json::value parsed = json::parse(listed.body);
  for (const json::value& device : parsed.as_array()) {
    byAlias[std::string(device.at("alias").as_string())] = device.as_object();
  }
  return byAlias;
}

std::map<std::string, std::string> stateNames(std::uint16_t port) {
  std::map<std::string, std::string> names;
  for (const auto& [alias, device] : states(port)) names[alias] = std::string(device.at("state").as_string());
  return names;
}

// Gives the records newest first, so element 0 is the latest save and its "index" is the highest.
json::array history(std::uint16_t port, std::string_view alias) {
  const auto found = call(port, "GET", fmt::format("/api/trelvo/devices/{}/history", alias));
  EXPECT_EQ(found.status, 200) << found.body;
  return json::parse(found.body).as_array();
}

// The ASSERT ends this helper alone; the calling test carries on after a failed save, with the
// failure recorded.
void save(std::uint16_t port, std::string_view alias, std::string_view version, std::string_view body) {
  const auto saved = call(port, "POST", fmt::format("/api/trelvo/v1/{}/{}", alias, version), body);
  ASSERT_EQ(saved.status, 204) << saved.body;
}

// The whole round: three saves, the peer changed behind trelvo's back, the states, restores
// compared byte for byte, a restart, a restore of an older record and one layout for three.
TEST(ServiceDevices, TellsWhatChangedInThePeerAndPutsItBack) {
  // The peer and the database directory are declared before the service, so they are destroyed
  // after it and outlast the restart below.
  Tolq tolq;
  const test::TempDir db;
  auto service = std::make_unique<test::Service>(tolq.url(), std::vector<std::string>{"--db-path", db.path()});
  ASSERT_TRUE(service->ready());
  const std::uint16_t port = service->port();

  save(port, "pump1", "v2", layout("v-RMS Magnitude", "mm/s"));
  save(port, "pump2", "v2", layout("a-RMS Magnitude", "g"));
  save(port, "pump3", "v1", kStatusLayout);
  save(port, "pump4", "v2", "[]");
  // The script leaves the peer but the record stays, which is how pump4 can later be told as
  // "deleted" rather than "missing". Hence three scripts remain out of four saves.
  ASSERT_EQ(call(port, "DELETE", "/api/trelvo/v1/pump4/v2", "", {{"X-ROLE", "expert"}}).status, 204);
  const auto first = tolq.scripts();
  ASSERT_EQ(first.size(), 3u);

  // One change for each state to be told apart: a recorded script gone, a recorded script altered,
  // and a script that was never saved through trelvo. pump3 is left alone as the one in sync.
  tolq.remove_script("pump1");
  tolq.set_script("pump2", first.at("pump2") + "-- changed by hand\n");
  tolq.set_script("stranger", "return {}");

  auto listed = states(port);
  const std::map<std::string, std::string> expected = {
      {"pump1", "missing"}, {"pump2", "drifted"}, {"pump3", "in-sync"}, {"pump4", "deleted"}, {"stranger", "unmanaged"}};
  EXPECT_EQ(stateNames(port), expected);
  // Null, not 0: the peer has no script for pump1, so there is no size to give, while the expected
  // size still comes from the record.
  EXPECT_EQ(listed["pump1"].at("installedSize"), nullptr);
  EXPECT_EQ(listed["pump1"].at("expectedSize").as_int64(), static_cast<std::int64_t>(first.at("pump1").size()));
  // The appended line "-- changed by hand\n" is 19 bytes long, its newline included.
  EXPECT_EQ(listed["pump2"].at("installedSize").as_int64(), static_cast<std::int64_t>(first.at("pump2").size() + 19));
  EXPECT_EQ(listed["pump3"].at("version").as_string(), "v1");
  EXPECT_EQ(listed["pump3"].at("savedBy").as_string(), "ADMIN");
  EXPECT_THAT(std::string(listed["pump3"].at("savedAt").as_string()), testing::MatchesRegex(
                                                                        "20[0-9-]+T[0-9:]+\\.[0-9]{3}Z"));
  // The gauge follows the list just read.
  const std::string metrics = call(port, "GET", "/metrics", "", {}).body;
  // The setup puts exactly one device in each of the five states, so each gauge reads 1. The
  // newline in the expected text keeps a value such as 1.5 from matching.
  for (const std::string state : {"missing", "drifted", "in-sync", "deleted", "unmanaged"}) {
    EXPECT_THAT(metrics, HasSubstr("trelvo_devices{state=\"" + state + "\"} 1\n")) << state;
  }
  EXPECT_EQ(listed["stranger"].at("version"), nullptr);
  EXPECT_EQ(listed["stranger"].at("expectedSize"), nullptr);

  // The history keeps the layout as it was sent.
  const json::array pump3 = history(port, "pump3");
  ASSERT_EQ(pump3.size(), 1u);
  // Both sides are compared as parsed JSON, so the line breaks and spaces of the sent text do not
  // count.
  EXPECT_EQ(pump3[0].at("layout"), json::parse(kStatusLayout));
  EXPECT_EQ(pump3[0].at("index").as_int64(), 1);
  // The hash and size are of the generated script as the peer received it, not of the layout.
  EXPECT_EQ(pump3[0].at("scriptSha256").as_string(), utils::Sha256Hex(first.at("pump3")));
  EXPECT_EQ(pump3[0].at("scriptSize").as_int64(), static_cast<std::int64_t>(first.at("pump3").size()));

  const auto restored = call(port, "POST", "/api/trelvo/devices/pump2/restore");
  EXPECT_EQ(restored.status, 204) << restored.body;
  EXPECT_EQ(tolq.script("pump2"), first.at("pump2"));
  // pump1 is the one device still missing: pump2 was just restored, pump4 was deleted on purpose
  // and the stranger has no record. The answer therefore has a single entry.
  const auto missing = call(port, "POST", "/api/trelvo/devices/restore-missing");
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(json::parse(missing.body), json::parse(R"([{"alias":"pump1","status":204}])"));
  EXPECT_EQ(tolq.script("pump1"), first.at("pump1"));
  EXPECT_EQ(tolq.script("pump3"), first.at("pump3"));
  EXPECT_EQ(history(port, "pump2").size(), 2u);  // a restore is recorded as a save

  // Whole device objects are kept, so the comparison after the restart also covers versions,
  // sizes, roles and save times, not just the states.
  const auto before = states(port);
  ASSERT_EQ(stateNames(port).at("pump1"), "in-sync");
  ASSERT_EQ(stateNames(port).at("pump2"), "in-sync");
  service->process().signal(SIGINT);
  // The first process must be gone before the next line: make_unique starts the new service on the
  // same database before the assignment destroys the old object.
  ASSERT_EQ(service->process().wait(10s), 0);
  service = std::make_unique<test::Service>(tolq.url(), std::vector<std::string>{"--db-path", db.path()});
  ASSERT_TRUE(service->ready());
  const std::uint16_t again = service->port();
  EXPECT_EQ(states(again), before);

  // A newer layout, then back to the first record.
  save(again, "pump1", "v2", layout("v-RMS Magnitude", "in/s"));
  EXPECT_NE(tolq.script("pump1"), first.at("pump1"));
  const json::array pump1 = history(again, "pump1");
  // Three records: the first save, the one made by restore-missing and the save just above. Their
  // indexes are 1, 2 and 3, and the list begins with 3.
  ASSERT_EQ(pump1.size(), 3u);
  EXPECT_EQ(pump1[0].at("index").as_int64(), 3);
  // "to" is a record's index, not its place in the list: 1 is the oldest record here, although it
  // comes last.
  EXPECT_EQ(call(again, "POST", "/api/trelvo/devices/pump1/restore?to=1").status, 204);
  EXPECT_EQ(tolq.script("pump1"), first.at("pump1"));
  // A well-formed index without a record is 404, text that is no number is 400, and a device with
  // no records at all is 404 again.
  EXPECT_EQ(call(again, "POST", "/api/trelvo/devices/pump1/restore?to=99").status, 404);
  EXPECT_EQ(call(again, "POST", "/api/trelvo/devices/pump1/restore?to=x").status, 400);
  EXPECT_EQ(call(again, "POST", "/api/trelvo/devices/nobody/restore").status, 404);

  // One layout for three devices, one of them new.
  const std::string shared = layout("a-RMS Magnitude", "m/s2");
  const std::string apply =
      fmt::format(R"({{"version":"v2","layout":{},"aliases":["pump1","pump2","pump5"],"strict":true}})", shared);
  // The role is sent as "Expert" and recorded as "EXPERT", as checked below: its case does not
  // matter on the way in and is made uniform in the record.
  const auto applied = call(again, "POST", "/api/trelvo/devices/apply", apply, {{"X-ROLE", "Expert"}});
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(json::parse(applied.body), json::parse(R"([{"alias":"pump1","status":204},{"alias":"pump2","status":204},)"
                                                   R"({"alias":"pump5","status":204}])"));
  for (const std::string alias : {"pump1", "pump2", "pump5"}) {
    SCOPED_TRACE(alias);
    const json::array records = history(again, alias);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].at("layout"), json::parse(shared));
    EXPECT_EQ(records[0].at("savedBy").as_string(), "EXPERT");
    // Ties each new record to the script the peer holds under that same alias.
    EXPECT_EQ(records[0].at("scriptSha256").as_string(), utils::Sha256Hex(tolq.script(alias)));
    EXPECT_EQ(stateNames(again).at(alias), "in-sync");
  }
}

TEST(ServiceDevices, RefusesAStrictApplyWithErrorsAndAnswersThePeersFailureWithTheRecords) {
  Tolq tolq;
  test::Service service(tolq.url());
  ASSERT_TRUE(service.ready());
  save(service.port(), "pump1", "v2", "[]");
  // Taken after the save, as the mark that the refused requests below must leave unchanged.
  const std::size_t posts = tolq.posts();

  // Readable JSON with the data type "Float 99". Because "strict" is on, a finding of severity
  // error refuses the whole request with 422, and no script is posted for either alias.
  const std::string broken = R"({"version":"v2","strict":true,"aliases":["pump1","pump2"],
      "layout":[{"byteNumber":"0","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"Float 99",
      "titleKey":"x","functionTypeKey":"","functionName":"","unit":""}]}]})";
  const auto refused = call(service.port(), "POST", "/api/trelvo/devices/apply", broken);
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("\"severity\":\"error\""));
  EXPECT_EQ(tolq.posts(), posts);

  // In turn: JSON cut short, no version, an empty alias, and a layout that is an object instead of
  // an array. These get 400, unlike the readable but faulty layout above.
  const struct {
    std::string body;
  } unreadable[] = {{"{"}, {R"({"layout":[],"aliases":["a"]})"}, {R"({"version":"v2","layout":[],"aliases":[""]})"},
                    {R"({"version":"v2","layout":{},"aliases":["a"]})"}};
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(call(service.port(), "POST", "/api/trelvo/devices/apply", c.body).status, 400);
  }
  EXPECT_EQ(tolq.posts(), posts);

  // The peer's 500 becomes a 502 whose body is an object rather than the usual array: the error
  // beside the recorded devices. Their state is null, since there is no listing to compare them
  // with.
  tolq.fail_listing(true);
  const auto listed = call(service.port(), "GET", "/api/trelvo/devices");
  EXPECT_EQ(listed.status, 502);
  const json::value body = json::parse(listed.body);
  EXPECT_THAT(std::string(body.at("error").as_string()), HasSubstr("Status: 500"));
  ASSERT_EQ(body.at("devices").as_array().size(), 1u);
  EXPECT_EQ(body.at("devices").at(0).at("alias").as_string(), "pump1");
  EXPECT_EQ(body.at("devices").at(0).at("state"), nullptr);
  // Without the listing nothing can be called missing, so this fails as well instead of restoring
  // by guesswork.
  EXPECT_EQ(call(service.port(), "POST", "/api/trelvo/devices/restore-missing").status, 502);

  // The role check of the device routes.
  EXPECT_EQ(call(service.port(), "GET", "/api/trelvo/devices", "", {}).status, 403);
  // The listing is still failing here, so a 403 instead of a 502 shows that the role is checked
  // before the peer's answer matters.
  EXPECT_EQ(call(service.port(), "GET", "/api/trelvo/devices", "", {{"X-ROLE", "VIEWER"}}).status, 403);
  tolq.fail_listing(false);
  EXPECT_EQ(call(service.port(), "GET", "/api/trelvo/devices", "", {{"X-ROLE", "expert"}}).status, 200);
  // The device routes under the prefix still reach a device named like the new routes.
  EXPECT_EQ(call(service.port(), "POST", "/api/trelvo/v1/devices/v2", "[]").status, 204);
  // Even the empty layout "[]" yields a script with content, so a non-empty one proves that the
  // save went to a device called "devices".
  EXPECT_EQ(tolq.script("devices").empty(), false);
}

TEST(ServiceDevices, AreOffWithAWarningWhenTheDatabaseWouldBeInTheStore) {
  Tolq tolq;
  const test::TempDir root;
  // The store is given with a trailing slash and the database path without one: both name the same
  // directory, and the service has to notice that despite the different spelling.
  const std::string store = root.path("store/");
  fs::create_directories(store);
  test::Service service(tolq.url(), {"--vyn-path", store, "--db-path", root.path("store")});
  ASSERT_TRUE(service.ready());
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/trelvo/devices"}, {"GET", "/api/trelvo/devices/a/history"},
           {"POST", "/api/trelvo/devices/a/restore"}, {"POST", "/api/trelvo/devices/restore-missing"},
           {"POST", "/api/trelvo/devices/apply"}}) {
    SCOPED_TRACE(target);
    const auto refused = call(service.port(), method, target);
    EXPECT_EQ(refused.status, 503);
    EXPECT_THAT(refused.body, HasSubstr("the device records are off"));
    EXPECT_THAT(refused.body, HasSubstr("--db-path"));
  }
  save(service.port(), "pump1", "v2", "[]");  // saves go on, unrecorded
  // Neither a database nor anything else was written into the store, even after a save.
  EXPECT_TRUE(fs::is_empty(store));
  const std::string out = service.process().stdout_text();
  EXPECT_THAT(out, HasSubstr("| WARN  | the device records are off: db.path"));
  // The first and last warning are at the same place, so there is exactly one; the check above
  // rules out that both searches found nothing.
  EXPECT_EQ(out.find("| WARN"), out.rfind("| WARN"));
}

// Every save that answered 204 before a kill -9 is recorded after it, and every record is
// one of the layouts sent, whole.
TEST(ServiceDevices, KeepsEveryRecordWholeThroughAKill) {
  Tolq tolq;
  const test::TempDir db;
  std::vector<std::string> layouts;
  // The units run from 100 to 800 characters, so the eight layouts differ in length and a record
  // cut short or mixed from two saves would equal none of them.
  for (int i = 0; i < 8; ++i) layouts.push_back(layout("v-RMS Magnitude", std::string(100 * (i + 1), 'u')));
  std::map<std::string, int> answered;  // by alias, 204s seen
  {
    test::Service service(tolq.url(), {"--db-path", db.path()});
    // Must stay ahead of the threads: a failed ASSERT returns from the test, and destroying a
    // std::thread that was not joined ends the program.
    ASSERT_TRUE(service.ready());
    std::atomic<bool> stop = false;
    std::mutex mu;
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t) {
      savers.emplace_back([&, t] {
        const std::string alias = fmt::format("burst{}", t);
        for (int i = 0; !stop; ++i) {
          test::HttpClient client(service.port());
          // Each saver has an alias of its own and starts at a different layout: thread 3 begins
          // with layouts[3] and reaches layouts[0] at i = 5, so different lengths are being
          // written at the same time.
          auto saved = client.request("POST", fmt::format("/api/trelvo/v1/{}/v2", alias), test::kAdmin,
                                      layouts[(i + t) % layouts.size()]);
          if (!saved) break;  // the process is gone
          // Counted only once the answer has arrived; a save cut off by the kill may be recorded
          // without being counted, which makes the count a lower bound.
          if (saved->status == 204) {
            std::lock_guard lock(mu);
            ++answered[alias];
          }
        }
      });
    }
    std::this_thread::sleep_for(1500ms);
    // The kill comes before stop is set, so the savers are still sending when the process dies.
    // The other order could let them finish first and leave nothing to interrupt.
    service.process().signal(SIGKILL);
    stop = true;
    // After the joins no thread touches answered any more, so it is read below without the lock.
    for (auto& saver : savers) saver.join();
    service.process().wait(10s);
  }
  ASSERT_EQ(answered.size(), 4u);  // every saver saw its saves answered before the kill
  test::Service service(tolq.url(), {"--db-path", db.path()});
  ASSERT_TRUE(service.ready());
  for (const auto& [alias, count] : answered) {
    SCOPED_TRACE(alias);
    ASSERT_GT(count, 0);
    const json::array records = history(service.port(), alias);
    // Asks for no more than 50 records however many saves were answered: a count of 30 needs 30, a
    // count of 120 needs 50. The index check below covers the rest.
    EXPECT_GE(records.size(), std::min<std::size_t>(count, 50));
    std::int64_t index = records.empty() ? 0 : records[0].at("index").as_int64();
    // With 120 answered saves the newest index must be at least 120; it may be higher through
    // saves recorded just before the kill whose answer was never seen.
    EXPECT_GE(index, count);
    for (const json::value& record : records) {
      // The indexes must go down by exactly one from record to record, so a lost or doubled record
      // in between shows up.
      EXPECT_EQ(record.at("index").as_int64(), index--);
      const std::string sent = json::serialize(record.at("layout"));
      EXPECT_TRUE(std::ranges::any_of(layouts, [&](const std::string& l) { return json::parse(l) == record.at("layout"); }))
          << sent;
      // A SHA-256 in hex is 64 characters, so a hash that was only partly written would fail here.
      EXPECT_EQ(record.at("scriptSha256").as_string().size(), 64u);
      EXPECT_GT(record.at("scriptSize").as_int64(), 0);
      EXPECT_EQ(record.at("savedBy").as_string(), "ADMIN");
    }
  }
}

}  // namespace
}  // namespace trelvo
