// The HTTP client against the scripted server: ranges, bodies, the attempt loop, decoding,
// certificate checks and time-outs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_transfer.h"
#include "net/http_transport.h"
#include "support/process_seams.h"
#include "support/scripted_server.h"

namespace {

using namespace std::chrono_literals;

// A stall the client gives up on long before the server ends it. Only the tests about stalls
// shorten the client's limit, so a slow machine does not turn other answers into time-outs.
constexpr auto kClientStallLimit = 500ms;
// Twenty times kClientStallLimit, so in a test that shortens the client's limit each stalled reply
// is cut off by the client after 500 ms and never by the server.
constexpr auto kServerStall = 10000ms;
// The window over which the tests about a transfer's pace judge it.
constexpr auto kClientPaceWindow = 1000ms;

// Each test gets its own mSeams and mTrust for its whole run. The certificate tests expect a good
// certificate from the authority mTrust adds to pass, and the other kinds to fail.
class HttpTransferTest : public ::testing::Test {
  protected:
    ScopedSeams mSeams;
    // Both limits start at 10 s. ShortenStallLimit lowers only the second, so the tests treat that
    // one as the stall limit and leave the first alone.
    void SetUp() override { SetHttpTimeLimits({10000ms, 10000ms}); }
    void ShortenStallLimit() { SetHttpTimeLimits({10000ms, kClientStallLimit}); }
    // Keeps the stall limit, and judges the pace (1 KiB a second) over a short window.
    void ShortenPaceWindow(std::chrono::milliseconds stall) {
        // The third value is the pace in bytes a second and the fourth the window. Passing the
        // stall limit in lets each pace test set it high enough that only the pace can end the
        // attempt.
        SetHttpTimeLimits({10000ms, stall, 1024, kClientPaceWindow});
    }

    // Reads the whole answer through HttpGetText, using the server's own host, port and scheme.
    // out is appended to, not replaced; AppendBodyKeepsWhatTheTextHeld and
    // KeptConnectionsAreReused depend on that.
    bool Get(ScriptedServer& server, const std::u16string& path, std::string& out,
             std::optional<ByteRange> range = std::nullopt) {
        return HttpGetText(server.Host(), path, out, range, server.Secure(), server.Port());
    }

    TrustTestAuthority mTrust;
};

// Deterministic text in which the letter depends on the offset. i * 7 runs through all 26 letters
// before repeating, and i / 251 shifts that cycle every 251 bytes, so comparing with a substr
// prefix shows exactly where a body was cut. For example, offset 0 gives 'a', offset 1 gives 'h',
// and offset 251 gives 'q', since (1757 + 1) % 26 = 16.
std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// ByteRange holds the first and the last byte, both included, so {2, 4} asks for three bytes and
// {0, 0} for one. No range at all sends no Range header.
TEST_F(HttpTransferTest, RangesAskForInclusiveBytesAndAcceptShortAnswers) {
    struct Case {
        std::optional<ByteRange> range;
        std::optional<std::string> rangeHeader;
        std::string body;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, "0123456789"},
        {ByteRange{0, 0}, "bytes=0-0", "0"},  // the first byte alone is a range like any other
        {ByteRange{0, 9}, "bytes=0-9", "0123456789"},
        {ByteRange{2, 4}, "bytes=2-4", "234"},
        {ByteRange{8, 11}, "bytes=8-11", "89"},  // a short 206 at the end of the object
    };
    ScriptedServer server;
    server.PutObject("c/object", "0123456789");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rangeHeader.value_or("whole"));
        // Clears the log so that each case's single request is the only one checked.
        server.ClearRequests();
        std::string body;
        EXPECT_TRUE(Get(server, u"c/object", body, c.range));
        EXPECT_EQ(body, c.body);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Header("Range"), c.rangeHeader);
    }
}

// The ten bytes fit inside the sixteen that bytes=0-15 covers, so the 200 carrying the whole
// object is accepted as the answer to the range.
TEST_F(HttpTransferTest, RangeIgnoredByTheServerGivesTheWholeObjectWhenItFitsTheRange) {
    // A whole object longer than the range is a failed attempt (http_hostile_test.cpp).
    ScriptedServer server;
    server.PutObject("c/object", "0123456789");
    server.SetIgnoreRanges(true);
    std::string body;
    EXPECT_TRUE(Get(server, u"c/object", body, ByteRange{0, 15}));
    EXPECT_EQ(body, "0123456789");
    EXPECT_EQ(server.Requests().at(0).Header("Range"), "bytes=0-15");
}

// A path without a leading slash gains one, and a path that already has one is not given a second.
TEST_F(HttpTransferTest, RequestTargetHasExactlyOneLeadingSlash) {
    // A plain, unencrypted server; the POST below passes false for the secure flag to match.
    ScriptedServer server(ScriptedServer::Options{.secure = false});
    server.Enqueue({Reply::Status(200), Reply::Status(200)});
    std::string body;
    EXPECT_TRUE(Get(server, u"container/name", body));
    EXPECT_TRUE(HttpPost(server.Host(), u"/downloads", false, server.Port(), {}, "{}"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/container/name");
    EXPECT_EQ(requests[1].target, "/downloads");
}

// Checks three rules: a GET never carries the given body, an empty POST carries neither a body nor
// a Content-Type the caller did not give, and a body goes without an Expect header.
TEST_F(HttpTransferTest, BodyGoesOnlyWithANonEmptyPost) {
    ScriptedServer server;
    server.Enqueue({Reply::Status(200), Reply::Status(200), Reply::Status(200)});
    const std::vector<std::u16string> none;
    // The last argument is the body; giving one to a GET shows that it is dropped.
    EXPECT_TRUE(HttpRequest(server.Host(), u"c/get", true, server.Port(), DiscardBody(),
                            HttpVerb::Get, none, std::nullopt, "not sent"));
    EXPECT_TRUE(HttpPost(server.Host(), u"c/empty", true, server.Port(), none, ""));
    EXPECT_TRUE(HttpPost(server.Host(), u"c/full", true, server.Port(),
                         {u"Content-Type: application/json"}, "{\"a\":1}"));

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].Header("Content-Type"), std::nullopt);  // none the caller did not give
    EXPECT_EQ(requests[2].body, "{\"a\":1}");
    EXPECT_EQ(requests[2].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[2].Header("Expect"), std::nullopt);
}

// Returns the statuses with last appended, for a run of failures that ends in one other answer.
std::vector<int> Then(std::vector<int> statuses, int last) {
    statuses.push_back(last);
    return statuses;
}

// Read together, the cases show the attempt loop. 404, 407 and 500 each lead to another attempt,
// and so does 201 to a GET. The attempts stop at fifteen, so fourteen 404s then a 200 succeeds on
// exactly the fifteenth request. For a GET, 206 succeeds; for a POST, 201 and 204 succeed at once.
TEST_F(HttpTransferTest, StatusSequencesDecideTheAttempts) {
    struct Case {
        const char* name;
        HttpVerb verb;
        std::vector<int> statuses;  // answered in order; 404 once they run out (no such object)
        bool result;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        {"404 throughout", HttpVerb::Get, {}, false, 15},
        {"fourteen 404, then 200", HttpVerb::Get, Then(std::vector<int>(14, 404), 200), true, 15},
        {"407 answer without transfer error", HttpVerb::Get, std::vector<int>(15, 407), false, 15},
        {"500 then 206", HttpVerb::Get, {500, 206}, true, 2},
        {"GET answered 201", HttpVerb::Get, std::vector<int>(15, 201), false, 15},
        {"POST answered 201", HttpVerb::Post, {201}, true, 1},
        {"POST answered 204", HttpVerb::Post, {204}, true, 1},
        {"POST answered 500, then 201", HttpVerb::Post, {500, 201}, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        std::vector<Reply> replies;
        for (int status : c.statuses) replies.push_back(Reply::Status(status, "body"));
        server.Enqueue(std::move(replies));
        std::string body;
        // Only the POST cases send an entity; a GET passes an empty body.
        const bool result =
            HttpRequest(server.Host(), u"c/object", true, server.Port(), AppendBody(body), c.verb,
                        {}, std::nullopt, c.verb == HttpVerb::Post ? "entity" : "");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(server.RequestCount(), c.requests);
    }
}

// A reader that returns false ends the call as failed at once. Nothing more of the answer is read
// and no other attempt is made, so there is one request and one call.
TEST_F(HttpTransferTest, ReaderThatFailsEndsAtOnce) {
    ScriptedServer server;
    server.PutObject("c/object", "content");
    int calls = 0;
    const bool result = HttpGet(
        server.Host(), u"c/object", true, server.Port(),
        [&calls](ResponseBody&) {
            ++calls;
            return false;
        },
        std::nullopt);
    EXPECT_FALSE(result);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(HttpTransferTest, TimeoutsAreAttemptedAgain) {
    // Each of the three stalls is ended by the 500 ms limit and counted as a failed attempt, so
    // the fourth request gets the answer, after about 1.5 s of waiting.
    ShortenStallLimit();
    ScriptedServer server;
    server.Enqueue({Reply::Stall(kServerStall), Reply::Stall(kServerStall),
                    Reply::Stall(kServerStall), Reply::Status(200, "finally")});
    std::string body;
    EXPECT_TRUE(Get(server, u"c/object", body));
    EXPECT_EQ(body, "finally");
    EXPECT_EQ(server.RequestCount(), 4u);
}

// A body that stops after 1500 of its 4000 bytes still counts as success, with those 1500 bytes.
// No second request is made, whether the reply closed or went silent.
TEST_F(HttpTransferTest, TransferErrorWhileReadingKeepsThePartThatArrived) {
    ShortenStallLimit();
    const std::string content = Pattern(4000);
    struct Case {
        const char* name;
        std::chrono::milliseconds stallAtCut;
    };
    // Closed early, and stalled until the client gives up.
    for (const Case& c : {Case{"closed", 0ms}, Case{"stalled", kServerStall}}) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        Reply reply = Reply::Status(200, content);
        // cutAfter is the number of body bytes sent before the reply closes (stallAtCut 0) or goes
        // silent for stallAtCut.
        reply.cutAfter = 1500;
        reply.stallAtCut = c.stallAtCut;
        server.Enqueue({reply});
        std::string body;
        EXPECT_TRUE(Get(server, u"c/object", body));
        EXPECT_EQ(body, content.substr(0, 1500));
        EXPECT_EQ(server.RequestCount(), 1u);
    }
}

TEST_F(HttpTransferTest, BodyThatTricklesInsideTheStallLimitEndsLikeAStall) {
    // A byte every 20 ms never stalls; the whole body would take 12 s to arrive.
    ShortenPaceWindow(10000ms);
    const std::string content = Pattern(600);
    ScriptedServer server;
    Reply reply = Reply::Status(200, content);
    // The stall limit stays at 10 s here, so only the pace can end this transfer: one byte per
    // chunk every 20 ms is 50 bytes a second, far under the 1024 asked for.
    reply.throttleChunk = 1;
    reply.throttleDelay = 20ms;
    server.Enqueue({reply});
    // PerformHttpCall is used instead of Get so that the outcome's error text can be checked.
    HttpCall call;
    call.endpoint = Endpoint{server.Host(), server.Port(), server.Secure()};
    call.path = u"c/object";
    std::string body;
    HttpOutcome outcome;
    // As with a stall while reading: the part that arrived stays for the caller to check.
    EXPECT_TRUE(PerformHttpCall(call, AppendBody(body), &outcome));
    EXPECT_LT(body.size(), content.size());
    EXPECT_EQ(body, content.substr(0, body.size()));
    EXPECT_NE(outcome.error.find("bytes a second"), std::string::npos) << outcome.error;
    EXPECT_EQ(server.RequestCount(), 1u);
}

// Here the stall limit is 20 s, twice the server's 10 s silence. The first attempt is therefore
// ended by the pace check over its 1 s window, not by a stall, and the second reply succeeds.
TEST_F(HttpTransferTest, AnswerSlowerThanThePaceIsAttemptedAgain) {
    // Silent for less than the stall limit, but for longer than the pace window.
    ShortenPaceWindow(2 * kServerStall);
    ScriptedServer server;
    server.Enqueue({Reply::Stall(kServerStall), Reply::Status(200, "finally")});
    std::string body;
    EXPECT_TRUE(Get(server, u"c/object", body));
    EXPECT_EQ(body, "finally");
    EXPECT_EQ(server.RequestCount(), 2u);
}

TEST_F(HttpTransferTest, EncodedBodiesReachTheReaderDecoded) {
    // 3 << 20 is 3 MiB and 5 << 20 is 5 MiB, 8 MiB in all. The long run of 'z' compresses well, so
    // the encoded reply is far smaller than what the reader receives.
    const std::string content = Pattern(3 << 20) + std::string(5 << 20, 'z');  // several pauses
    for (ContentEncoding encoding :
         {ContentEncoding::Gzip, ContentEncoding::Deflate, ContentEncoding::None}) {
        SCOPED_TRACE(static_cast<int>(encoding));
        ScriptedServer server;
        Reply reply = Reply::Status(200, content);
        reply.encoding = encoding;
        server.Enqueue({reply});
        std::string body;
        EXPECT_TRUE(Get(server, u"c/object", body));
        // Comparing inside EXPECT_TRUE keeps an 8 MiB body out of the failure message; only its
        // size is printed.
        EXPECT_TRUE(body == content) << "decoded size " << body.size();
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        // The client asks for both encodings even when the reply is sent unencoded.
        EXPECT_EQ(requests[0].Header("Accept-Encoding"), "gzip, deflate");
    }
}

TEST_F(HttpTransferTest, AppendBodyKeepsWhatTheTextHeld) {
    ScriptedServer server;
    server.PutObject("c/object", "tail");
    std::string body = "head-";
    EXPECT_TRUE(Get(server, u"c/object", body));
    EXPECT_EQ(body, "head-tail");
}

// The server sends 10 bytes and then goes silent for as long as the unshortened 10 s limit. The
// reader returning after its first Read shows that bytes reach it while the reply is still open,
// and that Read hands back the 10 available bytes instead of waiting to fill all 64.
TEST_F(HttpTransferTest, ReaderSeesBytesBeforeTheBodyIsComplete) {
    ScriptedServer server;
    Reply reply = Reply::Status(200, Pattern(1000));
    reply.cutAfter = 10;
    reply.stallAtCut = kServerStall;
    server.Enqueue({reply});
    std::string first;
    const bool result = HttpGet(
        server.Host(), u"c/object", true, server.Port(),
        [&first](ResponseBody& body) {
            char buffer[64];
            first.assign(buffer, body.Read(buffer, sizeof buffer));
            return false;  // done without waiting for the rest
        },
        std::nullopt);
    EXPECT_FALSE(result);
    EXPECT_EQ(first, Pattern(1000).substr(0, 10));
}

// The first attempt gets 503, so the header rules are checked on a repeated request too. A caller
// header is sent once per request, whatever the case of a later duplicate, and its first value
// wins. A caller's Accept-Encoding never replaces the client's own.
TEST_F(HttpTransferTest, CallerHeadersAreAddedOnceAndNeverReplaceOurs) {
    ScriptedServer server;
    server.Enqueue({Reply::Status(503), Reply::Status(200)});
    EXPECT_TRUE(HttpRequest(
        server.Host(), u"c/object", true, server.Port(), DiscardBody(), HttpVerb::Get,
        {u"x-ms-version: 2016-05-31", u"Accept-Encoding: identity", u"X-MS-VERSION: 1999"},
        std::nullopt, ""));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        int versions = 0, encodings = 0;
        for (const auto& [name, value] : request.headers) {
            if (name == "x-ms-version") ++versions;
            if (name == "Accept-Encoding") ++encodings;
        }
        EXPECT_EQ(versions, 1);
        EXPECT_EQ(encodings, 1);
        EXPECT_EQ(request.Header("x-ms-version"), "2016-05-31");
        EXPECT_EQ(request.Header("Accept-Encoding"), "gzip, deflate");
    }
}

// A certificate for another host, an expired one and one from an unknown authority each fail
// during the single handshake. No request reaches the server and no other attempt is made.
TEST_F(HttpTransferTest, CertificatesThatFailVerificationEndAfterOneAttempt) {
    for (ServerCertificate kind : {ServerCertificate::OtherHost, ServerCertificate::Expired,
                                   ServerCertificate::UntrustedAuthority}) {
        SCOPED_TRACE(static_cast<int>(kind));
        ScriptedServer server(ScriptedServer::Options{.certificate = kind});
        server.PutObject("c/object", "payload");
        std::string body;
        EXPECT_FALSE(Get(server, u"c/object", body));
        EXPECT_EQ(body, "");
        EXPECT_EQ(server.RequestCount(), 0u);
        EXPECT_EQ(server.HandshakeCount(), 1u);
    }
}

// The default server certificate is issued by the authority mTrust adds, and one handshake serves
// the whole call.
TEST_F(HttpTransferTest, GoodCertificateFromTheAddedAuthorityIsAccepted) {
    ScriptedServer server;
    server.PutObject("c/object", "payload");
    std::string body;
    EXPECT_TRUE(Get(server, u"c/object", body));
    EXPECT_EQ(body, "payload");
    EXPECT_EQ(server.HandshakeCount(), 1u);
}

TEST_F(HttpTransferTest, RefusedConnectionAndEmptyArgumentsFailAtOnce) {
    // A server is started and destroyed inside the block only to learn a port on which nothing
    // listens any longer.
    std::uint16_t closedPort = 0;
    {
        ScriptedServer gone;
        closedPort = gone.Port();
    }
    std::string body;
    EXPECT_FALSE(HttpGetText(u"localhost", u"c/object", body, std::nullopt, true, closedPort));
    ScriptedServer server;
    server.PutObject("c/object", "payload");
    // An empty host or an empty path fails before any connection is made, so the live server
    // records no request.
    EXPECT_FALSE(HttpGetText(u"", u"c/object", body, std::nullopt, true, server.Port()));
    EXPECT_FALSE(HttpGetText(server.Host(), u"", body, std::nullopt, true, server.Port()));
    EXPECT_EQ(server.RequestCount(), 0u);
}

// The same HttpOutcome is reused. After the refused connection it reports no status; after the 503
// and the 200 it reports the final 200 with connectionFailed cleared, so each call fills it
// afresh.
TEST_F(HttpTransferTest, OutcomeTellsARefusedConnectionFromAnAnswer) {
    std::uint16_t closedPort = 0;
    {
        ScriptedServer gone;
        closedPort = gone.Port();
    }
    HttpCall call;
    call.endpoint = Endpoint{u"localhost", closedPort, true};
    call.path = u"c/object";
    HttpOutcome outcome;
    EXPECT_FALSE(PerformHttpCall(call, DiscardBody(), &outcome));
    EXPECT_TRUE(outcome.connectionFailed);
    EXPECT_FALSE(outcome.status);

    ScriptedServer server;
    server.Enqueue({Reply::Status(503)});
    // The enqueued 503 is served first and the stored object after it, so the call needs two
    // attempts.
    server.PutObject("c/object", "payload");
    call.endpoint.port = server.Port();
    std::string body;
    EXPECT_TRUE(PerformHttpCall(call, AppendBody(body), &outcome));
    EXPECT_FALSE(outcome.connectionFailed);
    EXPECT_EQ(outcome.status, 200);
}

// A 409 to a PUT is final: the call returns false, but the body is still read. The outcome keeps
// only those wanted headers that the reply carried, here the error code and no ETag.
TEST_F(HttpTransferTest, FinalAnswersAreReadWhateverTheirStatus) {
    ScriptedServer server;
    Reply conflict = Reply::Status(409, "<Code>BlobAlreadyExists</Code>");
    conflict.headers.emplace_back("x-ms-error-code", "BlobAlreadyExists");
    server.Enqueue({conflict});
    HttpCall call;
    call.endpoint = Endpoint{server.Host(), server.Port(), true};
    call.path = u"c/object";
    call.verb = HttpVerb::Put;
    call.body = "content";
    call.retry = RetryPolicy{3, true};
    call.wantedHeaders = {"x-ms-error-code", "ETag"};
    std::string body;
    HttpOutcome outcome;
    EXPECT_FALSE(PerformHttpCall(call, AppendBody(body), &outcome));
    EXPECT_EQ(outcome.status, 409);
    EXPECT_EQ(body, "<Code>BlobAlreadyExists</Code>");
    EXPECT_EQ(outcome.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"x-ms-error-code", "BlobAlreadyExists"}}));
    EXPECT_EQ(server.RequestCount(), 1u) << "the store's answer is final";
}

// keepAlive lets both requests share one connection, shown by the same client port and a single
// handshake. The body gathers "payload" and the four bytes of range 0-3, "payl".
TEST_F(HttpTransferTest, KeptConnectionsAreReused) {
    ScriptedServer server(ScriptedServer::Options{.keepAlive = true});
    server.PutObject("c/object", "payload");
    std::string body;
    EXPECT_TRUE(Get(server, u"c/object", body));
    EXPECT_TRUE(Get(server, u"c/object", body, ByteRange{0, 3}));
    EXPECT_EQ(body, "payloadpayl");
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
    EXPECT_EQ(server.HandshakeCount(), 1u);
}

}  // namespace
