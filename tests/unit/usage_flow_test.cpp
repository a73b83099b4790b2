#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/launch_flow.h"
#include "core/clock.h"
#include "core/message_pump.h"
#include "core/setup_log.h"
#include "net/http_transport.h"
#include "support/process_seams.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_server.h"
#include "support/test_environment.h"

namespace {

using namespace std::chrono_literals;

enum class DownloadEnd { Done, Fails, Cancelled };

// Stations with one release whose download takes a given time on the injected tick counter and
// then ends as told; the usage events are the real ones.
class StubStations : public LaunchStations {
  public:
    std::uint64_t* clock = nullptr;
    std::uint64_t downloadMillis = 0;
    DownloadEnd end = DownloadEnd::Done;
    std::function<void()> onDownloadStart = [] {};
    std::function<void()> onDownloadEnd = [] {};

    ProductCatalog FetchIndex(const std::u16string&, std::string&) override {
        return ProductCatalog::Parse(R"({"releases": {}})");
    }
    SetupSelection SelectRelease(const ProductCatalog&, const std::string&) override {
        SetupSelection selection;
        selection.version = "2024.1";
        selection.filename = "rel.zip";
        selection.filetype = "zip";
        return selection;
    }
    ArchiveDelivery DownloadArchive(SetupSelection selection) override {
        onDownloadStart();
        *clock += downloadMillis;
        onDownloadEnd();
        if (end == DownloadEnd::Fails) {
            THROW_DOWNLOAD("download failed");
        }
        if (end == DownloadEnd::Cancelled) {
            THROW_ABORT();
        }
        return {selection, nullptr, nullptr};
    }
};

// The same, recording the events instead of sending them.
class TimedStations : public StubStations {
  public:
    std::vector<std::string> events;

    void SendUsageEvent(const std::u16string&, const std::string& version,
                        const std::string& action, const std::string& duration,
                        std::uint32_t) override {
        events.push_back(action + " " + version + " " + duration);
    }
};

TEST(UsageFlow, SuccessCarriesTheStepsWholeSecondsAndFailureSendsNone) {
    struct Case {
        std::uint64_t downloadMillis;
        bool fails;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {59999, false, {"begin 2024.1 0", "success 2024.1 59"}},
        {60000, false, {"begin 2024.1 0", "success 2024.1 60"}},
        {0, false, {"begin 2024.1 0", "success 2024.1 0"}},
        {59999, true, {"begin 2024.1 0"}},
    };
    ScopedSeams seams;
    TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().string());
    for (const Case& c : cases) {
        std::uint64_t now = 1000;
        SetTickSource([&now] { return now; });
        TimedStations stations;
        stations.clock = &now;
        stations.downloadMillis = c.downloadMillis;
        stations.end = c.fails ? DownloadEnd::Fails : DownloadEnd::Done;
        if (c.fails) {
            EXPECT_THROW(RunLauncher(u"vireo", stations), DownloadException);
        } else {
            RunLauncher(u"vireo", stations);
        }
        EXPECT_EQ(stations.events, c.events) << c.downloadMillis;
    }
}

// A flag that one thread raises and another waits for, a bounded time.
class Signal {
  public:
    void Raise() {
        {
            std::lock_guard lock(mMutex);
            mRaised = true;
        }
        mWake.notify_all();
    }
    void Lower() {
        std::lock_guard lock(mMutex);
        mRaised = false;
    }
    bool WaitFor(std::chrono::milliseconds limit) {
        std::unique_lock lock(mMutex);
        return mWake.wait_for(lock, limit, [this] { return mRaised; });
    }
    bool Raised() {
        std::lock_guard lock(mMutex);
        return mRaised;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mRaised = false;
};

// The launch thread's message queue: every pump raises the signal.
class SignallingQueue : public MessageQueue {
  public:
    Signal pumped;
    bool Peek() override { return false; }
    bool PumpOne() override { return true; }
    void PostQuit() override {}
    bool OnIdle(long) override {
        pumped.Raise();
        return false;
    }
};

// What a held answer of the table store waits for at most: far longer than a launch takes, short
// enough that a launch that waits for the answer itself fails the test instead of hanging.
constexpr auto kHoldLimit = 10s;

// Whole launches with the real usage events, sent to a scripted table store that answers every
// insert with 201; the download is a stub.
class UsageBesideTheLaunchTest : public ::testing::Test {
  protected:
    ScopedSeams mSeams;
    TempDir mDir;
    ScopedEnv mTmp{"TMPDIR", mDir.path().string()};
    TrustTestAuthority mTrust;
    ScriptedServer mTable;
    ScopedEnv mEndpoint{"SETUP_LAUNCHER_TABLE_ENDPOINT", mTable.Endpoint()};
    ScriptedViews mViews;
    ScopedViews mScoped{mViews};
    SignallingQueue mQueue;
    StubStations mStations;
    std::uint64_t mNow = 1000;

    void SetUp() override {
        SetTickSource([this] { return mNow; });
        // Two events in one second wait for the next one; here they need not really wait.
        SetSleeper([](std::uint64_t) {});
        SetMessageQueue(&mQueue);
        mStations.clock = &mNow;
        SetHook([](const std::string&) {});
    }

    // Sees each insert by its action before it is answered with 201.
    void SetHook(std::function<void(const std::string& action)> hook) {
        mTable.SetHook([hook = std::move(hook)](const RecordedRequest& request, Reply& reply) {
            hook(nlohmann::json::parse(request.body).value("action", ""));
            reply = Reply::Status(201);
        });
    }

    // Runs one launch as the entry does; the shown message or "".
    std::string Launch() {
        RunLaunchAndReport(mStations, [] { return std::u16string(u"vireo"); });
        return mViews.messages.empty() ? std::string() : mViews.messages.back();
    }

    // The inserts the table store received, as "action duration".
    std::vector<std::string> Inserts() const {
        std::vector<std::string> inserts;
        for (const RecordedRequest& request : mTable.Requests()) {
            const nlohmann::json entity = nlohmann::json::parse(request.body);
            inserts.push_back(entity.value("action", "") + " " + entity.value("duration", ""));
        }
        return inserts;
    }
};

// The download starts while the table store still holds its answer to "begin" back, and "success"
// is sent only after "begin" was answered.
TEST_F(UsageBesideTheLaunchTest, TheDownloadDoesNotWaitForTheBeginEvent) {
    Signal downloadStarted;
    Signal beginAnswered;
    std::atomic<bool> downloadBeforeAnswer{false};
    std::atomic<bool> successAfterBegin{false};
    SetHook([&](const std::string& action) {
        if (action == "begin") {
            downloadBeforeAnswer = downloadStarted.WaitFor(kHoldLimit);
            beginAnswered.Raise();
        } else {
            successAfterBegin = beginAnswered.Raised();
        }
    });
    mStations.onDownloadStart = [&] { downloadStarted.Raise(); };
    mStations.downloadMillis = 2500;

    EXPECT_EQ(Launch(), "");
    EXPECT_TRUE(downloadBeforeAnswer) << "the download waited for the answer to \"begin\"";
    EXPECT_TRUE(successAfterBegin);
    EXPECT_EQ(Inserts(), (std::vector<std::string>{"begin 0", "success 2"}));
}

// However the launch ends, it waits for the event still in flight, with its messages pumped
// meanwhile: the table store holds the last event's answer back until the launch pumped after the
// download, and only then does the launch end (with its message, if any).
TEST_F(UsageBesideTheLaunchTest, TheLaunchWaitsForItsEventsOnEveryWayOut) {
    struct Case {
        const char* name;
        DownloadEnd end;
        std::string message;
        std::vector<std::string> inserts;
    };
    const Case cases[] = {
        {"done", DownloadEnd::Done, "", {"begin 0", "success 0"}},
        {"failed", DownloadEnd::Fails, "download failed", {"begin 0"}},
        {"cancelled", DownloadEnd::Cancelled, "", {"begin 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mTable.ClearRequests();
        mViews.messages.clear();
        const std::string last = c.end == DownloadEnd::Done ? "success" : "begin";
        std::atomic<bool> pumpedWhileHeld{false};
        SetHook([&](const std::string& action) {
            if (action == last) pumpedWhileHeld = mQueue.pumped.WaitFor(kHoldLimit);
        });
        mStations.end = c.end;
        mStations.onDownloadEnd = [this] { mQueue.pumped.Lower(); };

        EXPECT_EQ(Launch(), c.message);
        EXPECT_TRUE(pumpedWhileHeld) << "the launch did not wait for the event, pumping messages";
        EXPECT_EQ(Inserts(), c.inserts);
    }
}

// An event the table store never answers holds the end of the launch up only as long as its POST
// keeps trying: the message of a failed download comes once the attempts ran out.
TEST_F(UsageBesideTheLaunchTest, AHungEventDelaysTheMessageOnlyByItsOwnAttempts) {
    SetHttpTimeLimits({10000ms, 100ms});
    // Each attempt's answer is held past the client's limit (and the server's thread is free again
    // soon after, so that every attempt is heard).
    mTable.SetHook([](const RecordedRequest&, Reply& reply) { reply = Reply::Stall(300ms); });
    mStations.end = DownloadEnd::Fails;

    EXPECT_EQ(Launch(), "download failed");
    // Each attempt the server heard (an attempt that timed out in its handshake is not heard).
    const std::vector<std::string> inserts = Inserts();
    EXPECT_GE(inserts.size(), 1u);
    EXPECT_LE(inserts.size(), 15u);
    EXPECT_EQ(inserts, std::vector<std::string>(inserts.size(), "begin 0"));
}

}  // namespace
