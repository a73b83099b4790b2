// The WinINet transport under the shared attempt loop, against the scripted test server over plain
// HTTP and HTTPS. The test authority is made trusted in the user's root store, where the
// certificate checks of Windows (and Wine) find it.
#include <gtest/gtest.h>

#include <vector>

#include "net/http_transfer.h"
#include "net/http_transport.h"
#include "net/object_path.h"
#include "win32_test_support.h"

namespace {

using nlohmann::json;

// Each test starts by clearing the five scripted servers by name, and the authority made in
// SetUpTestSuite is shared by every test in the suite, so later request counts come only from the
// test that made them.
class Win32HttpTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The authority is built once from the shared servers' PEM and kept through a static
        // pointer, because both static hooks and SetUp must reach the same object.
        sAuthority = new TrustedTestAuthority(TestServers::Shared().AuthorityPem());
    }
    static void TearDownTestSuite() {
        delete sAuthority;
        sAuthority = nullptr;
    }
    void SetUp() override {
        // A failed ASSERT here ends the test before its body runs. Without the trusted authority,
        // every HTTPS expectation would fail for a reason the test does not check.
        ASSERT_TRUE(sAuthority->Trusted());
        for (const char* server : {"http", "https", "untrusted", "otherhost", "expired"})
            Servers().Clear(server);
    }

    static TestServers& Servers() { return TestServers::Shared(); }
    static std::uint16_t Port(const char* server) { return Servers().Port(server); }
    // Whether the object arrived; a failure carries the last transfer error (the WinINet code).
    static ::testing::AssertionResult Get(const char* server, const std::u16string& path,
                                          std::string& out,
                                          std::optional<ByteRange> range = std::nullopt) {
        HttpCall call;
        // TLS is chosen by server name alone: every server except "http" is reached over HTTPS,
        // including the three whose certificates must fail.
        call.endpoint = Endpoint{u"localhost", Port(server), std::string(server) != "http"};
        call.path = path;
        call.range = range;
        HttpOutcome outcome;
        // On failure, outcome still holds the last status and error. A missing status prints as 0
        // through value_or.
        if (PerformHttpCall(call, AppendBody(out), &outcome)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "status " << outcome.status.value_or(0) << ", last error: " << outcome.error;
    }

    static inline TrustedTestAuthority* sAuthority = nullptr;
};

TEST_F(Win32HttpTest, WholeObjectWithoutRangeOverPlainHttpAndHttps) {
    // The same object and header checks run once over each transport, so both must send identical
    // requests.
    for (const char* server : {"http", "https"}) {
        Servers().PutObject(server, "c/whole", "hello world");
        std::string body = "kept|";
        EXPECT_TRUE(Get(server, u"c/whole", body)) << server;
        // The reader appends to what the text already holds.
        EXPECT_EQ(body, "kept|hello world") << server;

        const json requests = Servers().Requests(server);
        ASSERT_EQ(requests.size(), 1u) << server;
        EXPECT_EQ(requests[0]["method"], "GET");
        EXPECT_EQ(requests[0]["target"], "/c/whole");
        EXPECT_TRUE(HeaderValues(requests[0], "Range").empty());
        // Accept-Encoding goes out exactly once even though the call names no encoding itself.
        EXPECT_EQ(HeaderValues(requests[0], "Accept-Encoding"),
                  std::vector<std::string>{"gzip, deflate"});
    }
}

TEST_F(Win32HttpTest, RangesAskForInclusiveBytesAndTakeShortAnswers) {
    Servers().PutObject("https", "c/object", "0123456789");
    std::string part;
    // ByteRange is inclusive at both ends: {2, 5} asks for bytes 2, 3, 4 and 5, which is "2345",
    // sent as "bytes=2-5".
    EXPECT_TRUE(Get("https", u"c/object", part, ByteRange{2, 5}));
    EXPECT_EQ(part, "2345");
    // Past the end of the object the answer is shorter than asked.
    std::string tail;
    // {6, 99} asks for 94 bytes of a 10-byte object. Only bytes 6 to 9 exist, and the short answer
    // still counts as success.
    EXPECT_TRUE(Get("https", u"c/object", tail, ByteRange{6, 99}));
    EXPECT_EQ(tail, "6789");

    const json requests = Servers().Requests("https");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(HeaderValues(requests[0], "Range"), std::vector<std::string>{"bytes=2-5"});
    EXPECT_EQ(HeaderValues(requests[1], "Range"), std::vector<std::string>{"bytes=6-99"});
}

TEST_F(Win32HttpTest, GzipBodyArrivesDecoded) {
    // Only gzip: Wine's decoder reads "deflate" as a raw stream, not the zlib stream the
    // scripted server sends.
    const std::string text(5000, 'z');
    // No object is put at c/encoded; the queued reply answers the request on its own.
    Servers().Enqueue("https",
                      json::array({{{"status", 200}, {"body", text}, {"encoding", "gzip"}}}));
    std::string body;
    EXPECT_TRUE(Get("https", u"c/encoded", body));
    EXPECT_EQ(body, text);
}

TEST_F(Win32HttpTest, MissingObjectIsAskedForFifteenTimes) {
    std::string body;
    // Nothing is put or queued, so every attempt fails, and the count of 15 shows how many
    // attempts the loop makes before giving up.
    EXPECT_FALSE(Get("https", u"c/missing", body));
    EXPECT_EQ(Servers().Requests("https").size(), 15u);
}

TEST_F(Win32HttpTest, RetriedRequestKeepsEachHeaderOnce) {
    Servers().PutObject("http", "c/later", "there");
    // Two server errors come first, so the object arrives on the third attempt and three requests
    // are logged.
    Servers().Enqueue("http", json::array({{{"status", 500}}, {{"status", 503}}}));
    std::string body;
    // The loop below checks that each of the three requests carries each header exactly once, so
    // headers are not added again on a retry. ByteRange{0, 4} is five bytes, "there".
    EXPECT_TRUE(HttpRequest(u"localhost", u"/c/later", false, Port("http"), AppendBody(body),
                            HttpVerb::Get, {u"x-ms-version: 2016-05-31"}, ByteRange{0, 4}, {}));
    EXPECT_EQ(body, "there");
    const json requests = Servers().Requests("http");
    ASSERT_EQ(requests.size(), 3u);
    for (const json& request : requests) {
        EXPECT_EQ(HeaderValues(request, "x-ms-version"), std::vector<std::string>{"2016-05-31"});
        EXPECT_EQ(HeaderValues(request, "Range"), std::vector<std::string>{"bytes=0-4"});
        EXPECT_EQ(HeaderValues(request, "Accept-Encoding").size(), 1u);
    }
}

TEST_F(Win32HttpTest, PostAnsweredCreatedIsSentOnce) {
    Servers().Enqueue("https", json::array({{{"status", 201}, {"body", "{}"}}}));
    const std::string entity = R"({"action": "begin"})";
    // The Content-Length of 19 matches the entity: {"action": "begin"} is 19 characters long.
    EXPECT_TRUE(HttpPost(u"localhost", u"/downloads", true, Port("https"),
                         {u"Content-Length: " + std::u16string(u"19"),
                          u"Content-Type: application/json", u"x-ms-version: 2016-05-31"},
                         entity));
    const json requests = Servers().Requests("https");
    // A 201 answer counts as success, so there is no retry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["target"], "/downloads");
    EXPECT_EQ(requests[0]["body"], entity);
    EXPECT_EQ(HeaderValues(requests[0], "Content-Length"), std::vector<std::string>{"19"});
    EXPECT_EQ(HeaderValues(requests[0], "Content-Type"),
              std::vector<std::string>{"application/json"});
}

TEST_F(Win32HttpTest, BodyOnlyWithPost) {
    Servers().Enqueue("http", json::array({{{"status", 204}}, {{"status", 200}, {"body", "x"}}}));
    EXPECT_TRUE(HttpPost(u"localhost", u"/downloads", false, Port("http"), {}, ""));
    std::string body;
    // The "not sent" body is dropped for a GET; the server logs an empty body for it.
    EXPECT_TRUE(HttpRequest(u"localhost", u"c/get", false, Port("http"), AppendBody(body),
                            HttpVerb::Get, {}, std::nullopt, "not sent"));
    const json requests = Servers().Requests("http");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["body"], "");
    EXPECT_EQ(requests[1]["method"], "GET");
    EXPECT_EQ(requests[1]["body"], "");
}

TEST_F(Win32HttpTest, ReaderThatFailsEndsTheExchange) {
    Servers().PutObject("http", "c/read", "content");
    // A reader that returns false fails the call after one request: its refusal is not retried.
    const ResponseReader refuse = [](ResponseBody&) { return false; };
    EXPECT_FALSE(HttpRequest(u"localhost", u"c/read", false, Port("http"), refuse, HttpVerb::Get,
                             {}, std::nullopt, {}));
    EXPECT_EQ(Servers().Requests("http").size(), 1u);
}

TEST_F(Win32HttpTest, CertificatesThatFailVerificationAreRefusedAtOnce) {
    for (const char* server : {"untrusted", "otherhost", "expired"}) {
        Servers().PutObject(server, "c/object", "must not arrive");
        // Handshakes are compared with the count taken before this call, so handshakes from
        // earlier tests do not affect the bounds below.
        const int handshakesBefore = Servers().Handshakes(server);
        std::string body;
        EXPECT_FALSE(Get(server, u"c/object", body)) << server;
        EXPECT_EQ(body, "") << server;
        // Nothing is asked of a server that could not prove who it is. A second attempt is
        // made at most after a failed revocation check, the one check that may be waived.
        EXPECT_TRUE(Servers().Requests(server).empty()) << server;
        const int handshakes = Servers().Handshakes(server) - handshakesBefore;
        EXPECT_GE(handshakes, 1) << server;
        EXPECT_LE(handshakes, 2) << server;
    }
}

TEST_F(Win32HttpTest, EmptyServerOrPathAndRefusedConnectionFail) {
    std::string body;
    // Empty server or path fails before any request is made, as the empty request log below shows.
    EXPECT_FALSE(HttpGetText(u"", u"c/x", body, std::nullopt, false, Port("http")));
    EXPECT_FALSE(HttpGetText(u"localhost", u"", body, std::nullopt, false, Port("http")));
    EXPECT_TRUE(Servers().Requests("http").empty());
    // Port 1 on loopback: nobody listens there.
    EXPECT_FALSE(HttpGetText(u"localhost", u"c/x", body, std::nullopt, false, 1));
}

// Builds a scripted reply carrying only a status and one Location header.
json Redirect(int status, const std::string& location) {
    return {{"status", status}, {"headers", json::array({{"Location", location}})}};
}

TEST_F(Win32HttpTest, GetFollowsRedirectsOnHttpsKeepingTheRange) {
    Servers().PutObject("https", "c/object", "0123456789");
    const std::string https = "https://localhost:" + std::to_string(Port("https"));
    // Each redirect status is tried once. The last hop is an absolute URL back to the same HTTPS
    // server, so six requests are made in all, and the range survives to the final one as "234".
    Servers().Enqueue("https", json::array({Redirect(301, "/c/hop1"), Redirect(302, "/c/hop2"),
                                            Redirect(303, "/c/hop3"), Redirect(307, "/c/hop4"),
                                            Redirect(308, https + "/c/object")}));
    std::string body;
    EXPECT_TRUE(Get("https", u"c/start", body, ByteRange{2, 4}));
    EXPECT_EQ(body, "234");
    const json requests = Servers().Requests("https");
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[5]["target"], "/c/object");
    EXPECT_EQ(HeaderValues(requests[5], "Range"), std::vector<std::string>{"bytes=2-4"});
}

TEST_F(Win32HttpTest, RedirectsThatCannotBeFollowedFailEveryAttempt) {
    const std::string plain = "http://localhost:" + std::to_string(Port("http")) + "/c/object";
    Servers().PutObject("http", "c/object", "plain");
    json toPlain = json::array();
    json sixHops = json::array();
    // Fifteen attempts are scripted. toPlain holds one redirect per attempt, because a redirect
    // from HTTPS to plain HTTP ends an attempt at once. sixHops holds six per attempt, and an
    // attempt that meets a sixth redirect in a row fails where the five-hop chain above succeeded.
    for (int attempt = 0; attempt < 15; ++attempt) {
        toPlain.push_back(Redirect(302, plain));
        for (int hop = 0; hop < 6; ++hop) sixHops.push_back(Redirect(307, "/c/again"));
    }
    for (const json& replies : {toPlain, sixHops}) {
        Servers().Clear("https");
        Servers().Enqueue("https", replies);
        std::string body;
        EXPECT_FALSE(Get("https", u"c/object", body));
        // The request count equals the scripted replies, so every attempt used exactly its share
        // and no reply is left over.
        EXPECT_EQ(Servers().Requests("https").size(), replies.size());
    }
    // No redirect was followed to the plain server.
    EXPECT_TRUE(Servers().Requests("http").empty());
}

TEST_F(Win32HttpTest, PostFollowsNoRedirect) {
    // (An answer without end is not scripted here: Wine drains an unread body when the request
    // is closed, and never finishes one that has no end.)
    json redirects = json::array();
    // Each of the 15 attempts gets a 307. The POST never follows it, so every logged target stays
    // /downloads.
    for (int attempt = 0; attempt < 15; ++attempt) redirects.push_back(Redirect(307, "/other"));
    Servers().Enqueue("https", redirects);
    EXPECT_FALSE(HttpPost(u"localhost", u"/downloads", true, Port("https"), {}, "{}"));
    const json requests = Servers().Requests("https");
    EXPECT_EQ(requests.size(), 15u);
    for (const json& request : requests) EXPECT_EQ(request["target"], "/downloads");
}

TEST_F(Win32HttpTest, BodiesPastTheirBoundFailEveryAttempt) {
    json endless = json::array();
    for (int attempt = 0; attempt < 15; ++attempt)
        endless.push_back({{"endless", true}, {"encoding", "gzip"}});
    Servers().Enqueue("https", endless);
    std::string body = "kept";
    // The bound is 1 << 20 bytes, 1 MiB. An endless gzip body passes it on every attempt. The body
    // keeps only "kept", so nothing from a failed attempt is appended.
    EXPECT_FALSE(
        HttpGetText(u"localhost", u"c/index", body, std::nullopt, true, Port("https"), 1 << 20));
    EXPECT_EQ(body, "kept");
    EXPECT_EQ(Servers().Requests("https").size(), 15u);
}

TEST_F(Win32HttpTest, BodyThatTricklesInsideTheStallLimitEndsLikeAStall) {
    // A byte every 20 ms never stalls; the whole body would take 12 s to arrive. The pace is
    // judged over one second.
    using namespace std::chrono_literals;
    // The time limits are process-wide, so the destructor restores them even when an ASSERT leaves
    // early, and later tests see the saved values.
    struct RestoreLimits {
        HttpTimeLimits saved = CurrentHttpTimeLimits();
        ~RestoreLimits() { SetHttpTimeLimits(saved); }
    } restore;
    // At one byte per 20 ms the server sends about 50 bytes a second, far below the 1024 set here
    // over a 1000 ms window. The call therefore ends long before the 12 s the whole body needs.
    SetHttpTimeLimits({10000ms, 10000ms, 1024, 1000ms});
    const std::string content(600, 'x');
    Servers().Enqueue(
        "https",
        json::array(
            {{{"status", 200}, {"body", content}, {"throttleChunk", 1}, {"throttleDelayMs", 20}}}));
    HttpCall call;
    call.endpoint = Endpoint{u"localhost", Port("https"), true};
    call.path = u"c/object";
    std::string body;
    HttpOutcome outcome;
    // As with a stall while reading: the part that arrived stays for the caller to check.
    EXPECT_TRUE(PerformHttpCall(call, AppendBody(body), &outcome));
    EXPECT_LT(body.size(), content.size());
    EXPECT_EQ(body, content.substr(0, body.size()));
    EXPECT_NE(outcome.error.find("bytes a second"), std::string::npos) << outcome.error;
    EXPECT_EQ(Servers().Requests("https").size(), 1u);
}

TEST_F(Win32HttpTest, EscapedObjectNamesAndTheProgramAsUserAgent) {
    // The object is stored under its percent-encoded name. The logged target shows the space sent
    // as %20 and the # as %23, so BlobObjectPath escapes the name the same way.
    Servers().PutObject("https", "c/" + PercentEncode("CAD Setup 2024#2.zip", false), "escaped");
    std::string body;
    EXPECT_TRUE(HttpGetText(u"localhost", BlobObjectPath("c", "CAD Setup 2024#2.zip"), body,
                            std::nullopt, true, Port("https")));
    EXPECT_EQ(body, "escaped");
    const json requests = Servers().Requests("https");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/c/CAD%20Setup%202024%232.zip");
    // The User-Agent is the running program's name, here the test binary.
    EXPECT_EQ(HeaderValues(requests[0], "User-Agent"), std::vector<std::string>{"win32_tests"});
}

}  // namespace
