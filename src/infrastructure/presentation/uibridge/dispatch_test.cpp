// The result envelope, the decoding of positional arguments and the fixed
// operation table.
#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/presentation/uibridge/bridge_test.hpp"

namespace tovu::uibridge {
namespace {

using testing::SameJson;

// The envelope tells an absent optional from one that holds null: Ok() leaves Data empty and no
// "data" key appears, while Ok(Json(nullptr)) fills Data with a null value, which is written as
// "data":null. The failure cases do the same for "key" and "params", which disappear when they are
// empty.
TEST(EnvelopeTest, SerialisesAbsentPartsAsMissingKeys) {
  // Wrapping this error with Errorf shows that Fail takes the text of the whole chain, prefix
  // included, and not just that of the innermost error.
  const base::Sentinel boom{"media: device busy"};
  struct Case {
    const char* name;
    Result result;
    const char* want;
  };
  const Case cases[] = {
      {"ok without data", Ok(), R"({"ok":true})"},
      {"ok with an object", Ok(Json{{"callId", "c1"}}), R"({"ok":true,"data":{"callId":"c1"}})"},
      {"ok with a bare text", Ok(Json("C:/x.wav")), R"({"ok":true,"data":"C:/x.wav"})"},
      {"ok with a number", Ok(Json(42)), R"({"ok":true,"data":42})"},
      {"ok with null data", Ok(Json(nullptr)), R"({"ok":true,"data":null})"},
      {"fail from an error", Fail("CALL_HOLD_FAILED", base::Errorf("hold: {}", boom)),
       R"({"ok":false,"error":{"code":"CALL_HOLD_FAILED","message":"hold: media: device busy"}})"},
      {"fail with a key", FailKey("HISTORY_UNAVAILABLE", "error.history.unavailable", "history unavailable"),
       R"({"ok":false,"error":{"code":"HISTORY_UNAVAILABLE","key":"error.history.unavailable","message":"history unavailable"}})"},
      {"fail with params",
       FailKeyParams("account_save", "error.sip.accountDuplicate", "duplicate", {{"label", "Office"}}),
       R"({"ok":false,"error":{"code":"account_save","key":"error.sip.accountDuplicate","message":"duplicate","params":{"label":"Office"}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(SameJson(ToJson(c.result), c.want)) << c.name;
  }
}

// 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and cannot continue it. Only the
// first byte is therefore replaced, by EF BF BD, and the bracket survives. The comparison is on
// raw text because the replacement happens while dumping; the Json value itself still holds the
// bad bytes.
TEST(EnvelopeTest, InvalidUtf8FromPeersDoesNotBreakTheText) {
  const std::string text = Dump(ToJson(Ok(Json{{"body", std::string("ol\xC3\x28")}})));
  EXPECT_EQ(text, "{\"ok\":true,\"data\":{\"body\":\"ol\xEF\xBF\xBD(\"}}");
}

// Answers the arguments it was given.
Result Probe(Core&, std::string s, int n, bool b, std::vector<std::string> list) {
  // Has one parameter for each Arg specialisation of core.hpp, so a single bound operation
  // exercises all four decoders.
  return Ok(Json{{"s", s}, {"n", n}, {"b", b}, {"list", list}});
}

// Bind value-initialises its tuple of arguments and skips positions that are missing or null,
// which is why [] and four nulls give the same answer. The first decoding error stops the rest,
// and the number of arguments is checked before any of them is decoded.
TEST(ArgumentsTest, DecodesPositionalArgumentsToZeroValuesOrRejects) {
  const Op op = Bind("Probe", &Probe);
  struct Case {
    const char* args;
    const char* want;  // the data, or the rejection's text
    bool rejected;
  };
  // The integer rows sit at the edges of Arg<int>: -2147483648 takes the signed branch and is
  // exactly the smallest int, 4294967296 takes the unsigned branch and exceeds 2147483647, and 1.5
  // is neither kind of integer. A null inside the list does reach a decoder, unlike a null
  // argument, and becomes "". The password row pins that a rejection names the JSON type and
  // leaves the value out.
  const Case cases[] = {
      {R"(["a", 7, true, ["x", "y"]])", R"({"s":"a","n":7,"b":true,"list":["x","y"]})", false},
      {R"([])", R"({"s":"","n":0,"b":false,"list":[]})", false},
      {R"(["a"])", R"({"s":"a","n":0,"b":false,"list":[]})", false},
      {R"([null, null, null, null])", R"({"s":"","n":0,"b":false,"list":[]})", false},
      {R"(["a", 7, true, ["x", null]])", R"({"s":"a","n":7,"b":true,"list":["x",""]})", false},
      {R"(["a", -2147483648])", R"({"s":"a","n":-2147483648,"b":false,"list":[]})", false},
      {R"([7])", "argument 1: want string, got number", true},
      {R"(["a", "7"])", "argument 2: want integer, got string", true},
      {R"(["a", 1.5])", "argument 2: want integer, got number", true},
      {R"(["a", 4294967296])", "argument 2: want integer, got number", true},
      {R"(["a", 1, 1])", "argument 3: want boolean, got number", true},
      {R"(["a", 1, true, "x"])", "argument 4: want list of strings, got string", true},
      {R"(["a", 1, true, [1]])", "argument 4: want list of strings, got array", true},
      {R"(["a", 1, true, [], "extra"])", "too many arguments: want at most 4, got 5", true},
      {R"([{"password": "hunter2"}])", "argument 1: want string, got object", true},
  };
  // Probe ignores its Core, so default-constructed dependencies are enough and nothing has to be
  // started.
  Core core{BridgeDeps{}};
  for (const Case& c : cases) {
    auto r = op.Fn(core, Json::parse(c.args));
    if (c.rejected) {
      // These checks must stop the test rather than just record a failure: reading error() from a
      // result that holds a value is undefined, and so is dereferencing one that holds an error.
      ASSERT_FALSE(r.has_value()) << c.args;
      EXPECT_EQ(r.error(), c.want) << c.args;
    } else {
      // The streamed r.error() is evaluated only when the assertion fails, which is exactly when
      // an error is there to read.
      ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error();
      EXPECT_TRUE(SameJson(*r->Data, c.want)) << c.args;
    }
  }
}

class InvokeTest : public testing::BridgeFixture {};

// Rejections come in stages: the name must match a table entry, case included ("snapshot" is not
// "Snapshot"), the text must parse as JSON, the value must be an array, and only then does the
// bound operation count its arguments.
TEST_F(InvokeTest, RejectsWhatIsNotACallOfATableOperation) {
  Start();
  struct Case {
    const char* op;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {"Startup", "[]", "unknown operation"},  // hooks are not page operations
      {"Quit", "[]", "unknown operation"},
      {"snapshot", "[]", "unknown operation"},
      {"Snapshot", "{", "arguments: not JSON"},
      {"Snapshot", R"({"0": 1})", "arguments: not a JSON array"},
      {"Snapshot", "[1]", "too many arguments: want at most 0, got 1"},
  };
  for (const Case& c : cases) {
    Reply r = app->Invoke(c.op, c.args);
    EXPECT_TRUE(r.Rejected) << c.op << " " << c.args;
    // For a rejected call the Json field carries the plain rejection text, not an envelope.
    EXPECT_EQ(r.Json, c.want) << c.op << " " << c.args;
  }
  // No arguments at all read as an empty list.
  Reply r = app->Invoke("Snapshot", "");
  EXPECT_FALSE(r.Rejected) << r.Json;
}

// A missing service is not a rejection: the page gets an ordinary envelope with ok false and a key
// it can translate. The code stays specific to the operation, while the second answer's key and
// message equal the defaults of Unavailable.
TEST_F(InvokeTest, AMissingServiceAnswersItsUnavailableFailure) {
  BridgeDeps b = Deps();
  // Has to happen before Start, which takes the dependencies over by move.
  b.Accounts = nullptr;
  Start(std::move(b));
  EXPECT_TRUE(SameJson(Call("DeleteHistoryEntry", R"(["01"])"),
                       R"({"ok":false,"error":{"code":"HISTORY_UNAVAILABLE","key":"error.history.unavailable","message":"history unavailable"}})"));
  EXPECT_TRUE(SameJson(Call("SaveAccount", R"(["", "L", "u", "s", "", "", "", "udp", 300, 30, "", "pw"])"),
                       R"({"ok":false,"error":{"code":"account_save","key":"error.unavailable","message":"unavailable in this build"}})"));
}

// Adding, renaming or removing a page operation means changing this list too, and both counts when
// the total changes.
TEST(TableTest, HoldsExactlyThePageOperations) {
  const std::set<std::string_view> want{
      // calls, policies, snapshot
      "PlaceCall", "PlaceConsultCall", "AnswerCall", "HangupCall", "RejectCall", "HoldCall", "ResumeCall",
      "MuteCall", "UnmuteCall", "SendDtmf", "BlindTransfer", "AttendedTransfer", "JoinLegs", "UnjoinLegs",
      "LeaveJoined", "SetDnd", "SetAutoAnswer", "BlockNumber", "UnblockNumber", "SetForwardRules", "SetIntercom",
      "DialVoicemail", "Snapshot", "CallLevels",
      // history, conversations, recordings
      "HistoryList", "DeleteHistoryEntry", "CallDtmf", "QualityStats", "ChatSend", "ChatThread", "ChatThreads",
      "ChatMarkRead", "StartRecording", "StopRecording", "RecordingList", "SetRecordingPolicy",
      // updates
      "SystemInfo", "Changelog", "CheckUpdate", "DownloadUpdate", "ApplyUpdate",
      // accounts, presence, set-up
      "AccountsList", "SaveAccount", "DeleteAccount", "SetAccountEnabled", "SetDefaultAccount", "TestAccount",
      "PresenceStates", "PresenceOwn", "SetupState", "SetupFinish", "SetEchoTestNumber",
      // address book
      "ContactsList", "ContactGet", "ContactSave", "ContactDelete", "ContactSetFavorite", "ContactBlock",
      "ContactSetAvatar", "ContactRemoveAvatar", "ContactFetchPicture", "ContactGroups", "ContactGroupCreate",
      "ContactGroupRename", "ContactGroupDelete", "ContactsImportOpen", "ContactsImportApply",
      "ContactsImportCancel", "ContactsExport", "ContactNames",
      // profile
      "ProfileExport", "ProfileImportOpen", "ProfileImportApply", "ProfileImportCancel",
      // settings, devices, diagnostics
      "ListAudioDevices", "SetAudioDevices", "PickAudioFile", "SaveMediaConfig", "SetVolumes",
      "SetRecordingConsent", "SetSipTrace", "SetTracePIIRedaction", "SetMediaDebug", "ExportSipTrace",
      "ExportCrashReport", "OpenLogsFolder", "OpenRecordingsFolder", "SetNotifyIncoming", "SetNotifyMissed",
      "SetLineLimits", "ClearLocalData", "Reconnect", "ClearMissedBadge", "StartMicTest", "StopMicTest", "MicLevel",
      "TestVoice", "TestRing",
      // agent endpoint, shortcuts, window preferences
      "SetMcpEnabled", "SetMcpRequireToken", "RegenerateMcpToken", "SetMcpRestAPI", "SetMcpConfirmOutbound",
      "AddMcpAllowedTarget", "RemoveMcpAllowedTarget", "SetMcpRateLimit", "SetMcpTLS", "GetAutostart",
      "SetAutostart", "SetCloseToTray", "SaveUiPrefs", "Shortcuts", "SetGlobalShortcuts"};
  // Guards the list above: a name typed twice would silently collapse in the set and leave it one
  // short.
  ASSERT_EQ(want.size(), 113u);
  const auto names = Operations();
  // The size is checked on the sequence as returned, because the set comparison below would hide
  // an operation registered twice.
  EXPECT_EQ(names.size(), 113u) << "a name is listed twice";
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()), want);
}

TEST(TableTest, TheShimDefinesTheTableAndNoHook) {
  const std::string shim = ShimScript();
  for (std::string_view op : Operations()) {
    // The quotes make the match exact. Without them "ChatThread" would be found inside
    // "ChatThreads" even if its own entry were gone.
    EXPECT_NE(shim.find("\"" + std::string(op) + "\""), std::string::npos) << op;
  }
  for (std::string_view hook : {"Startup", "BringToFront", "Quit", "FocusFromSecondInstance", "OnUcNotify",
                                "SetMeetMeRooms", "OnRegistrationStateChanged", "OnLineRefused", "EmitDeviceChange",
                                "NotifyIncomingEnabled", "NotifyMissedEnabled", "SetMCPRuntime", "SetMCPGuardApply",
                                "SyncCloseToTray"}) {
    // Searched without quotes, so a hook's name may not appear anywhere in the script, not even as
    // part of a longer word.
    EXPECT_EQ(shim.find(hook), std::string::npos) << hook;
  }
}

}  // namespace
}  // namespace tovu::uibridge
