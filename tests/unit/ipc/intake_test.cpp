/*
 * Posts whole messages to the IPC handler and compares the log lines and scripts they leave on the
 * shared timeline. A disallowed origin or a malformed body leaves one warning and no script. The
 * two fullscreen commands are answered on the posting thread, so their tests can compare right
 * after post(); other commands are answered from the runtime, so their test must wait for the
 * script first. Each new Bridge clears the timeline, which lets tests compare the complete list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bridge.hpp"

namespace velocanto::ipc {
namespace {

using testing::Bridge;
using testing::timeline;
using Entries = std::vector<std::string>;

const std::string kSite(site_origin());

TEST(HandleIpcMessage, RejectsDisallowedOriginsWithAWarningOnly) {
  Bridge bridge;
  const std::string body = R"({"id":1,"cmd":"is_fullscreen"})";
  // The body is valid in all three posts, so the origin alone decides: a foreign host, the site
  // with an added port, and a scheme and host in capitals.
  bridge.post("https://evil.example", body, "/page");
  bridge.post(kSite + ":8443", body);
  bridge.post("HTTPS://APP.VELOCANTO.COM", body);
  // Comparing the full list also proves that no script was sent. The logged text includes the
  // path, "/" where post() was given none.
  EXPECT_EQ(timeline().entries(),
            (Entries{"log WARN velocanto::ipc: Rejected IPC from disallowed origin: https://evil.example/page",
                     "log WARN velocanto::ipc: Rejected IPC from disallowed origin: " + kSite + ":8443/",
                     "log WARN velocanto::ipc: Rejected IPC from disallowed origin: HTTPS://APP.VELOCANTO.COM/"}));
}

TEST(HandleIpcMessage, AnUnreadableUrlIsRejectedUnderTheTextWebKitReports) {
  Bridge bridge;
  const std::string body = R"({"id":1,"cmd":"is_fullscreen"})";
  // Whatever its text, a URL that the web-view layer could not read admits nothing.
  bridge.post_unreadable(kSite + "/", body);
  // The empty text leaves nothing after the colon in the warning.
  bridge.post_unreadable("", body);  // a view without any URL
  EXPECT_EQ(timeline().entries(),
            (Entries{"log WARN velocanto::ipc: Rejected IPC from disallowed origin: " + kSite + "/",
                     "log WARN velocanto::ipc: Rejected IPC from disallowed origin: "}));
  EXPECT_EQ(bridge.window->calls, 0);
}

TEST(HandleIpcMessage, MalformedBodiesAreLoggedAndNeverAnswered) {
  struct Case {
    std::string body;
    std::string failure;
  };
  // Columns show where parsing stopped: three blanks end at column 3, and a missing field is
  // reported at the closing brace. A body without either field is reported for `id`. The repeated
  // key is caught at column 22, the end of the second "id", before its value is read. An array is
  // accepted as a request too, but [7] is too short for one.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"("is_fullscreen")", "invalid type: string \"is_fullscreen\", expected struct Request at line 1 column 15"},
      {"12", "invalid type: integer `12`, expected struct Request at line 1 column 2"},
      {R"({"cmd":"is_fullscreen"})", "missing field `id` at line 1 column 23"},
      {R"({"id":1})", "missing field `cmd` at line 1 column 8"},
      {R"({"args":null})", "missing field `id` at line 1 column 13"},
      {"[7]", "invalid length 1, expected struct Request with 3 elements at line 1 column 3"},
      {R"({"id":1,"cmd":"x","id":2})", "duplicate field `id` at line 1 column 22"},
      {R"({"id":-1,"cmd":"is_fullscreen"})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh bridge for each case empties the timeline, so the single expected warning can't come
    // from the case before.
    Bridge bridge;
    bridge.post(kSite, c.body);
    EXPECT_EQ(timeline().entries(), Entries{"log WARN velocanto::ipc: Malformed IPC message: " + c.failure});
    EXPECT_EQ(bridge.window->calls, 0);
  }
}

TEST(HandleIpcMessage, AnswersTheWindowCommandsAtOnce) {
  Bridge bridge;
  struct Step {
    std::string body;
    std::string reply;
  };
  // The steps share one window, so their order matters. Id 13 turns fullscreen on, which 14 and 15
  // read back; 16 turns it off for 17; the failing calls 18 to 22 leave it off; 23 turns it on for
  // 24. The reading command ignores its args, even 5 or a wrongly typed field. Leaving args out
  // gives the same error as an empty object, while an array supplies the field by position.
  const std::vector<Step> steps = {
      {R"({"id":12,"cmd":"is_fullscreen"})", "native._resolve(12,true,false)"},
      {R"({"id":13,"cmd":"set_fullscreen","args":{"fullscreen":true}})", "native._resolve(13,true,null)"},
      {R"({"id":14,"cmd":"is_fullscreen","args":5})", "native._resolve(14,true,true)"},
      {R"({"id":15,"cmd":"is_fullscreen","args":{"fullscreen":"no"}})", "native._resolve(15,true,true)"},
      {R"([16,"set_fullscreen",[false]])", "native._resolve(16,true,null)"},
      {R"([17,"is_fullscreen"])", "native._resolve(17,true,false)"},
      {R"({"id":18,"cmd":"set_fullscreen"})",
       R"(native._resolve(18,false,"Invalid arguments: missing field `fullscreen`"))"},
      {R"({"id":19,"cmd":"set_fullscreen","args":{}})",
       R"(native._resolve(19,false,"Invalid arguments: missing field `fullscreen`"))"},
      {R"({"id":20,"cmd":"set_fullscreen","args":{"fullscreen":"yes"}})",
       R"(native._resolve(20,false,"Invalid arguments: invalid type: string \"yes\", expected a boolean"))"},
      {R"({"id":21,"cmd":"set_fullscreen","args":[]})",
       R"(native._resolve(21,false,"Invalid arguments: invalid length 0, expected struct FullscreenArgs with 1 element"))"},
      {R"({"id":22,"cmd":"set_fullscreen","args":true})",
       R"(native._resolve(22,false,"Invalid arguments: invalid type: boolean `true`, expected struct FullscreenArgs"))"},
      {R"({"id":23,"cmd":"set_fullscreen","args":[true]})", "native._resolve(23,true,null)"},
      {R"({"id":24,"cmd":"is_fullscreen"})", "native._resolve(24,true,true)"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    // Clears the entries but not the window, so each step sees its own reply while the fullscreen
    // state carries over.
    timeline().clear();
    bridge.post(kSite, step.body);
    // Posted before the handler returned, and nothing logged.
    EXPECT_EQ(timeline().entries(), Entries{"script " + step.reply});
    // A list of exactly one id shows both that one script was sent and that the posting thread
    // sent it.
    EXPECT_EQ(timeline().script_threads(), std::vector{std::this_thread::get_id()});
  }
  // Ids 13, 16 and 23 reached the window; the five calls with bad arguments did not.
  EXPECT_EQ(bridge.window->calls, 3);
}

TEST(HandleIpcMessage, RunsEveryOtherCommandAsATask) {
  Bridge bridge;
  // Command names are case-sensitive: in capitals this is an unknown command, so it runs as a task
  // and leaves the window alone.
  bridge.post(std::string(dev_origin()), R"({"id":1,"cmd":"SET_FULLSCREEN","args":{"fullscreen":true}})");
  // The reply comes from another thread, so comparing without this wait would race with it. The
  // warning is logged before the script is sent, so once the script is there both entries are.
  ASSERT_TRUE(timeline().wait_for("script "));
  EXPECT_EQ(timeline().entries(),
            (Entries{"log WARN velocanto::ipc: Command SET_FULLSCREEN failed: Unknown command: SET_FULLSCREEN",
                     R"(script native._resolve(1,false,"Unknown command: SET_FULLSCREEN"))"}));
  EXPECT_EQ(bridge.window->calls, 0);
  // Answered from a runtime worker, not from the thread that posted the message.
  ASSERT_EQ(timeline().script_threads().size(), 1u);
  EXPECT_NE(timeline().script_threads().front(), std::this_thread::get_id());

  // Without this, the first reply would count towards the two scripts awaited below.
  timeline().clear();
  // Neither the extra field "other" nor the path "/ride" stops the message, and the next command
  // accepts args of any text without complaint.
  bridge.post(kSite, R"({"id":2,"cmd":"stop_scan","other":[1,2]})", "/ride");
  bridge.post(kSite, R"({"id":3,"cmd":"get_connected_devices","args":"anything"})");
  ASSERT_TRUE(timeline().wait_for("script ", 2));
  auto scripts = timeline().with_prefix("script ");
  // The two tasks may finish in either order on the bridge's two workers, so the replies are
  // sorted before they are compared.
  std::sort(scripts.begin(), scripts.end());
  EXPECT_EQ(scripts, (Entries{"native._resolve(2,true,null)", "native._resolve(3,true,[])"}));
}

}  // namespace
}  // namespace velocanto::ipc
