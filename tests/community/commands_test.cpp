// The community and custom-voice commands: the path families they admit, how uploads build
// their service paths from headers, and that every refusal comes before any request.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/community/fixture.hpp"

namespace {

using testcom::err;
using testcom::HttpRequest;
using testcom::HttpResponse;
using testcom::Json;
using testcom::run_json;
using testcom::run_raw;

// The base SetUp has to run first, because it builds the library that publish then hands to the
// commands.
struct CommunityCommands : testcom::Service {
    void SetUp() override {
        Service::SetUp();
        publish();
    }
};

Json call_args(const std::string& method, const std::string& path) {
    return Json{{"method", method}, {"path", path}};
}

// Each row is sent as a GET. The service's request count is compared after every row, so a refused
// path that still reached the service shows up at its own row.
TEST_F(CommunityCommands, JsonCallsAdmitOnlyTheirPathFamilies) {
    serve([](const HttpRequest&) { return HttpResponse::json(200, R"({"presets":[]})"); });
    struct Case {
        std::string command, path;
        bool admitted;
    };
    // A shared prefix is not enough. "/community" may be followed by nothing, "?" or "/", which
    // keeps "/communityx" and "/community-old" out. "/custom" may be followed by nothing or "/",
    // but not by a query, and "/voice-likes" has to match exactly.
    const std::vector<Case> cases = {
        {"community_call", "/community", true},
        {"community_call", "/community?sort=new", true},
        {"community_call", "/community/abc/like", true},
        {"community_call", "/voice-likes", true},
        {"community_call", "/communityx", false},
        {"community_call", "/community-old", false},
        {"community_call", "/voice-likes?x=1", false},
        {"community_call", "/voice-likes/abc", false},
        {"community_call", "/custom", false},
        {"custom_call", "/custom", true},
        {"custom_call", "/custom/abc/submit", true},
        {"custom_call", "/customs", false},
        {"custom_call", "/custom?x=1", false},
        {"custom_call", "/community", false},
    };
    // Counts admitted calls only, and so is also the number of requests the service should have
    // seen.
    size_t sent = 0;
    for (const auto& c : cases) {
        auto a = run_json(c.command, call_args("GET", c.path));
        if (c.admitted) {
            ++sent;
            EXPECT_TRUE(a.ok) << c.command << " " << c.path << " " << err(a);
            EXPECT_EQ(testcom::value(a), Json::parse(R"({"presets":[]})"));
        } else {
            EXPECT_EQ(err(a), "bad_request: Bad path.") << c.command << " " << c.path;
        }
        EXPECT_EQ(svc.request_count(), sent) << c.path;
    }
    auto reqs = svc.requests();
    // A community call gets the install id added to its query and carries no token, although one
    // is available.
    EXPECT_EQ(reqs[0].target, "/community?install=iid");
    EXPECT_EQ(reqs[0].header("authorization"), "");
    // The first four admitted rows are community calls, so index 4 is the first custom call. It
    // carries the token and no install id.
    EXPECT_EQ(reqs[4].target, "/custom");
    EXPECT_EQ(reqs[4].header("authorization"), "Bearer tok");

    // Inside the family, the client's own checks still apply.
    EXPECT_EQ(err(run_json("community_call", call_args("GET", "/community/../custom"))),
              "bad_request: Bad path.");
    // The dots are also recognised as percent escapes, in either letter case. Otherwise this path
    // would pass the prefix check and then climb out of its family.
    EXPECT_EQ(err(run_json("community_call", call_args("GET", "/community/%2e%2E/custom"))),
              "bad_request: Bad path.");
    // The token is asked for through a callback, so clearing it affects the next call at once. The
    // custom call is then refused before anything is sent, and the count stays the same.
    sign_out();
    EXPECT_EQ(err(run_json("custom_call", call_args("GET", "/custom"))),
              "sign_in: Sign in to make your own voices.");
    EXPECT_EQ(svc.request_count(), sent);
}

TEST_F(CommunityCommands, UploadHeadersAreCheckedInOrder) {
    struct Case {
        std::map<std::string, std::string> headers;
        std::string want;
    };
    const std::string u512(512, 'u');
    // A header value with bytes outside printable ASCII, such as \xc3\xa9, \x01 or \x7f, is
    // reported as missing. Part names are case-sensitive, so "Consent" is a bad part. The job
    // "ab-1" is present but refused for its hyphen, with a message of its own. A chunk also needs
    // file, upload and n.
    const std::vector<Case> cases = {
        {{{"part", "reading"}}, "bad_request: missing job"},
        {{{"job", "ab-1"}}, "bad_request: missing part"},
        {{{"job", "ab-1"}, {"part", "reading"}}, "bad_request: Bad recording."},
        {{{"job", "ab\xc3\xa9"}, {"part", "reading"}}, "bad_request: missing job"},
        {{{"job", "ab\x01"}, {"part", "reading"}}, "bad_request: missing job"},
        {{{"job", "ab"}, {"part", "Consent"}}, "bad_request: Bad part."},
        {{{"job", "ab"}, {"part", "wav"}}, "bad_request: Bad part."},
        {{{"job", "ab"}, {"part", "chunk"}, {"upload", "u"}, {"n", "1"}},
         "bad_request: missing file"},
        {{{"job", "ab"}, {"part", "chunk"}, {"file", "model.pth"}, {"n", "1"}},
         "bad_request: missing upload"},
        {{{"job", "ab"}, {"part", "chunk"}, {"file", "model.pth"}, {"upload", "u\x7f"}, {"n", "1"}},
         "bad_request: missing upload"},
        {{{"job", "ab"}, {"part", "chunk"}, {"file", "model.pth"}, {"upload", "u"}},
         "bad_request: missing n"},
    };
    // The body is raw bytes in every row, so the headers alone decide the answer.
    for (const auto& c : cases)
        EXPECT_EQ(err(run_raw("custom_upload", c.headers, "x")), c.want) << c.want;
    EXPECT_EQ(svc.request_count(), 0u);

    // A JSON call where raw bytes are expected.
    platform::ipc::Request json;
    json.name = "custom_upload";
    json.args = Json::object();
    // These headers would be accepted with a raw body, which leaves the kind of body as the one
    // reason to refuse.
    json.headers = {{"job", "ab"}, {"part", "reading"}};
    EXPECT_EQ(err(testcom::run(json)), "bad_request: expected raw bytes");
}

TEST_F(CommunityCommands, UploadPartsReachTheirServicePaths) {
    // The service sends back the target it received, so each answer shows the path that the
    // command built.
    serve([](const HttpRequest& r) {
        return HttpResponse::json(200, Json{{"got", r.target}}.dump());
    });
    struct Case {
        std::map<std::string, std::string> headers;
        std::string target; // empty: "Bad part."
    };
    // Job and part are fixed here, so the chunk rows differ just in file, upload and n.
    auto chunk = [](std::string file, std::string upload, std::string n) {
        return std::map<std::string, std::string>{
            {"job", "J1"}, {"part", "chunk"}, {"file", file}, {"upload", upload}, {"n", n}};
    };
    const std::string u512(512, 'u');
    // The number is parsed as an unsigned 32-bit value and printed again, so "+3" becomes 3 and
    // "007" becomes 7; 4294967295 passes and 4294967296 does not. The upload id must have 1 to 512
    // bytes and is percent-encoded, so "a b/c" becomes a%20b%2Fc while "~x-y_z." stays as it is.
    // The file must be exactly model.pth or model.index. An empty job is let through and leaves a
    // double slash in the path.
    const std::vector<Case> cases = {
        {{{"job", "J1"}, {"part", "consent"}}, "/custom/J1/consent.wav"},
        {{{"job", "J1"}, {"part", "reading"}}, "/custom/J1/reading.wav"},
        {{{"job", "J1"}, {"part", "upload"}}, "/custom/J1/upload.wav"},
        {{{"job", "J1"}, {"part", "picture"}}, "/custom/J1/picture.jpg"},
        {{{"job", "J1"}, {"part", "model"}}, "/custom/J1/model.pth"},
        {{{"job", "J1"}, {"part", "index"}}, "/custom/J1/model.index"},
        {{{"job", ""}, {"part", "reading"}}, "/custom//reading.wav"},
        {chunk("model.pth", "up", "+3"), "/custom/J1/chunks/3?file=model.pth&upload=up"},
        {chunk("model.index", "up", "007"), "/custom/J1/chunks/7?file=model.index&upload=up"},
        {chunk("model.pth", "up", "4294967295"),
         "/custom/J1/chunks/4294967295?file=model.pth&upload=up"},
        {chunk("model.pth", "a b/c", "1"), "/custom/J1/chunks/1?file=model.pth&upload=a%20b%2Fc"},
        {chunk("model.pth", "~x-y_z.", "1"), "/custom/J1/chunks/1?file=model.pth&upload=~x-y_z."},
        {chunk("model.pth", u512, "1"), "/custom/J1/chunks/1?file=model.pth&upload=" + u512},
        {chunk("model.pth", std::string(513, 'u'), "1"), ""},
        {chunk("model.pth", "", "1"), ""},
        {chunk("model.pth", "up", "-1"), ""},
        {chunk("model.pth", "up", "1.5"), ""},
        {chunk("model.pth", "up", ""), ""},
        {chunk("model.pth", "up", "+"), ""},
        {chunk("model.pth", "up", "++1"), ""},
        {chunk("model.pth", "up", " 1"), ""},
        {chunk("model.pth", "up", "4294967296"), ""},
        {chunk("model.PTH", "up", "1"), ""},
        {chunk("weights.pth", "up", "1"), ""},
    };
    for (const auto& c : cases) {
        auto a = run_raw("custom_upload", c.headers, "bytes");
        if (c.target.empty()) {
            // The rows with an empty target are all chunk rows, so the "n" header looked up for
            // the message is there.
            EXPECT_EQ(err(a), "bad_request: Bad part.") << c.headers.at("n");
        } else {
            ASSERT_TRUE(a.ok) << err(a);
            EXPECT_EQ(testcom::value(a).at("got"), c.target);
        }
    }
    // Refused rows sent nothing, so these are the admitted uploads, each a PUT with its body
    // unchanged.
    for (const auto& r : svc.requests()) {
        EXPECT_EQ(r.method, "PUT");
        EXPECT_EQ(r.body, "bytes");
    }

    // An empty body is an empty upload; a chunk whose encoded id ends in ".wav" goes as audio.
    svc.set_handler([](const HttpRequest&) { return HttpResponse::json(200, ""); });
    // The upload id is the last thing in the target, so the target itself ends in ".wav" and gets
    // the audio type; the chunks in the next test go as application/octet-stream. The empty reply
    // to a successful upload is read as null.
    auto a = run_raw("custom_upload", chunk("model.pth", "id.wav", "2"), "");
    ASSERT_TRUE(a.ok) << err(a);
    EXPECT_TRUE(testcom::value(a).is_null());
    auto last = svc.requests().back();
    EXPECT_EQ(last.body, "");
    // The length is sent even when it is zero.
    EXPECT_EQ(last.header("content-length"), "0");
    EXPECT_EQ(last.header("content-type"), "audio/wav");
}

// The road of a model file in chunks, as the page drives it: start, each chunk, finish.
TEST_F(CommunityCommands, AChunkedModelUploadGoesThrough) {
    // Each PUT is answered with a tag equal to its body, and finish returns the body it was sent.
    // The final answer therefore shows which bytes went into which part and in what order.
    serve([](const HttpRequest& r) {
        if (r.method == "POST" && r.path == "/custom/J9/chunks/start")
            return HttpResponse::json(200, R"({"upload":"up/1 x","part":4,"parts":3})");
        if (r.method == "PUT") return HttpResponse::json(200, Json{{"tag", r.body}}.dump());
        if (r.path == "/custom/J9/chunks/finish") return HttpResponse::json(200, r.body);
        return HttpResponse::json(404, R"({"code":"nope","message":"No."})");
    });
    // Ten bytes in parts of four make three chunks of 4, 4 and 2 bytes.
    const std::string model = "0123456789";
    auto start = run_json("custom_call",
                          Json{{"method", "POST"},
                               {"path", "/custom/J9/chunks/start"},
                               {"body", Json{{"file", "model.pth"}, {"size", model.size()}}}});
    ASSERT_TRUE(start.ok) << err(start);
    // This refers into start, which has to stay alive as long as s is used.
    const Json& s = testcom::value(start);
    const std::string upload = s.at("upload");
    const size_t part = s.at("part"), parts = s.at("parts");
    Json replies = Json::array();
    // Chunk numbers start at 1 while offsets start at 0. For n = 3 the offset is 8, and substr
    // stops at the end of the text, giving "89".
    for (size_t n = 1; n <= parts; ++n) {
        auto a = run_raw("custom_upload",
                         {{"job", "J9"},
                          {"part", "chunk"},
                          {"file", "model.pth"},
                          {"upload", upload},
                          {"n", std::to_string(n)}},
                         model.substr((n - 1) * part, part));
        ASSERT_TRUE(a.ok) << err(a);
        // The replies are gathered in sending order and handed to finish unchanged.
        replies.push_back(testcom::value(a));
    }
    auto finish = run_json(
        "custom_call",
        Json{{"method", "POST"},
             {"path", "/custom/J9/chunks/finish"},
             {"body", Json{{"file", "model.pth"}, {"upload", upload}, {"parts", replies}}}});
    ASSERT_TRUE(finish.ok) << err(finish);
    EXPECT_EQ(testcom::value(finish).at("parts"),
              Json::parse(R"([{"tag":"0123"},{"tag":"4567"},{"tag":"89"}])"));

    auto reqs = svc.requests();
    // One start, three chunks and one finish. The check is fatal because the lines below index
    // into the list.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_EQ(reqs[0].body, "{\n  \"file\": \"model.pth\",\n  \"size\": 10\n}");
    // Index 2 is the second chunk, after start and the first one. The upload id "up/1 x" is
    // escaped so that its slash and space cannot alter the target.
    EXPECT_EQ(reqs[2].target, "/custom/J9/chunks/2?file=model.pth&upload=up%2F1%20x");
    EXPECT_EQ(reqs[2].header("content-type"), "application/octet-stream");
    for (const auto& r : reqs)
        EXPECT_EQ(r.header("authorization"), "Bearer tok");
    // The install id that community calls carry is not added to the body of a custom call.
    EXPECT_EQ(reqs[4].body.find("install"), std::string::npos);
}

TEST_F(CommunityCommands, TakeComesBackAsBytes) {
    // Only the empty job has a recording, at a path with a double slash; anything else gets a 204
    // with no content.
    serve([](const HttpRequest& r) {
        if (r.path == "/custom//take.wav") return HttpResponse::text(200, "RIFFtake");
        return HttpResponse::json(204, "");
    });
    auto a = run_json("custom_take", Json{{"job", ""}});
    ASSERT_TRUE(a.ok) << err(a);
    EXPECT_EQ(testcom::bytes_of(a), "RIFFtake");
    // A 204 means that the recording does not exist yet, so it becomes an error rather than an
    // empty result.
    EXPECT_EQ(err(run_json("custom_take", Json{{"job", "J2"}})), "error: Not ready yet.");
    EXPECT_EQ(err(run_json("custom_take", Json{{"job", "ab_1"}})), "bad_request: Bad voice.");
    // The empty job and "J2" reached the service. "ab_1" was refused for its underscore before a
    // request was made.
    EXPECT_EQ(svc.request_count(), 2u);
}

// No library: every command with good arguments says so (this case never publishes one).
TEST(CommandsBeforeStartUp, AnswerNotReady) {
    const std::string want = "not_ready: Voices aren't ready yet.";
    // The arguments below pass their own checks, so the absent library is the one reason left to
    // refuse.
    EXPECT_EQ(err(run_json("community_call", call_args("GET", "/community"))), want);
    EXPECT_EQ(err(run_json("custom_call", call_args("POST", "/custom"))), want);
    EXPECT_EQ(err(run_raw("custom_upload", {{"job", "a"}, {"part", "reading"}}, "x")), want);
    EXPECT_EQ(err(run_json("custom_take", Json{{"job", "a"}})), want);
    EXPECT_EQ(err(run_json("voice_picture", Json{{"voiceId", "my-a"}, {"version", "1"}})), want);
    EXPECT_EQ(err(run_json("custom_picture", Json{{"job", "a"}})), want);
    // Argument refusals still come first.
    EXPECT_EQ(err(run_json("custom_call", call_args("GET", "/customs"))), "bad_request: Bad path.");
}

} // namespace
