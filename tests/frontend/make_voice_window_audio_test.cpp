// The Make a voice screen in the real program: a signed-in user records the consent line of a
// job on a microphone that hears a steady tone, through the real take recorder on the private
// sound server; the take reaches the loopback voices service as a WAV that holds the tone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/program.hpp"
#include "tests/support/pulse.hpp"
#include "tests/support/tone.hpp"

namespace fs = std::filesystem;
using support::HttpRequest;
using support::HttpResponse;

namespace {

const char* const kJob = R"({"id":"job1","kind":"own","name":"My voice","status":"recording",)"
                         R"("consent":"I agree to make my voice: amber kettle.","color":"#ff8fab",)"
                         R"("takes":0})";

// The identity service (sign-in with a password) and the voices service (the job list and the
// takes it is sent) on one loopback server.
struct Services {
    std::mutex mu;
    std::vector<HttpRequest> takes;
    support::HttpServer server{[this](const HttpRequest& r) { return answer(r); }};

    HttpResponse answer(const HttpRequest& r) {
        if (r.path == "/acct/v1/accounts:signInWithPassword")
            return HttpResponse::json(200, R"({"idToken":"id-tok-1","refreshToken":"ref-1",)"
                                           R"("localId":"u-1","email":"sam@example.com",)"
                                           R"("expiresIn":"3600"})");
        if (r.method == "GET" && r.path == "/v/custom")
            return HttpResponse::json(200, std::string(R"({"jobs":[)") + kJob +
                                               R"(],"quota":{},"reading":"The north wind.")"
                                               R"(})");
        if (r.method == "PUT" && r.path.starts_with("/v/custom/")) {
            std::lock_guard lk(mu);
            takes.push_back(r);
            return HttpResponse::json(200, std::string(R"({"job":)") + kJob + "}");
        }
        return HttpResponse::text(404, "not here");
    }
    std::vector<HttpRequest> received() {
        std::lock_guard lk(mu);
        return takes;
    }
};

std::string shots() {
    fs::path dir = fs::path(BC_BINARY_DIR) / "test-results";
    fs::create_directories(dir);
    return dir.string();
}

template <class T> T at(const std::string& b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

} // namespace

TEST(MakeVoiceWindow, AConsentTakeOfAToneIsRecordedAndSent) {
    support::PulseServer pulse;
    ASSERT_EQ(pulse.error(), "");
    pulse.speakers_and_mic({"rate=48000"});
    support::Tone voice("mouth", 440.0f, 0.5f);
    ASSERT_EQ(voice.error(), "");

    Services svc;
    const std::string origin = svc.server.url();
    support::ProgramWindow::Options o;
    o.env = {{"BRINDLECAST_VOICES_URL", origin + "/v"},
             {"BRINDLECAST_FIREBASE_API_KEY", "key-1"},
             {"BRINDLECAST_AUTH_HOST", origin},
             {"BRINDLECAST_IDENTITY_ACCOUNT_HOST", "/acct"},
             {"BRINDLECAST_IDENTITY_TOKEN_HOST", "/tok"}};
    support::ProgramWindow app(o);
    ASSERT_EQ(app.error(), "");
    ASSERT_TRUE(app.wait_until("document.querySelector('.card')")) << app.output();

    // Signed in through the back end, as the sign-in dialog does; the page reads the account
    // when it starts.
    app.run("localStorage.setItem('onboarded', '1'); localStorage.setItem('vmAutoAsked', '1');"
            "return window.__BRINDLECAST__.invoke('sign_in',"
            " { email: 'sam@example.com', password: 'secret', create: false });");
    app.reload();
    // Once the account is read, the Make a voice section is in the navigation.
    ASSERT_TRUE(app.wait_until("document.querySelector('[data-section=make]')")) << app.output();
    app.click("[data-section=make]");
    ASSERT_TRUE(app.wait_until("document.querySelector('.job[data-job=\"job1\"] [data-part=consent]"
                               " button.record')"))
        << app.output();

    app.click(".job[data-job=\"job1\"] [data-part=consent] button.record");
    // The consent line needs four seconds; the time shown is the audio the take holds.
    ASSERT_TRUE(app.wait_until(
        "(() => { const b = document.querySelector('[data-part=consent] button.stop');"
        " return b && parseInt(b.textContent.replace(/\\D+/g, ' ').trim()) >= 5; })()"))
        << app.output();
    EXPECT_TRUE(app.screenshot(fs::path(shots()) / "make-voice-window-take.png"));
    app.click("[data-part=consent] button.stop");
    ASSERT_TRUE(app.wait_until("document.querySelector('[data-part=consent] .saved')"))
        << platform::json::dump(app.run("return document.querySelector('.job').innerText;"));
    EXPECT_TRUE(app.screenshot(fs::path(shots()) / "make-voice-window-saved.png"));

    auto got = svc.received();
    ASSERT_EQ(got.size(), 1u);
    const HttpRequest& put = got[0];
    EXPECT_EQ(put.path, "/v/custom/job1/consent.wav");
    EXPECT_EQ(put.header("authorization"), "Bearer id-tok-1");
    EXPECT_EQ(put.header("content-type"), "audio/wav");
    const std::string& wav = put.body;
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(at<uint16_t>(wav, 22), 1);
    const uint32_t rate = at<uint32_t>(wav, 24);
    EXPECT_EQ(rate, 48000u);
    const uint32_t data = at<uint32_t>(wav, 40);
    ASSERT_EQ(wav.size(), 44 + size_t(data));
    const size_t n = data / 2;
    EXPECT_GE(n, size_t(rate) * 5) << "at least the seconds the page showed";

    // The tone is in it: loud, at 440 Hz.
    int peak = 0;
    size_t rising = 0, first = 0, last = 0;
    int16_t prev = 0;
    for (size_t i = 0; i < n; ++i) {
        const int16_t s = at<int16_t>(wav, 44 + 2 * i);
        peak = std::max(peak, std::abs(int(s)));
        if (i && prev < 0 && s >= 0) {
            if (!rising) first = i;
            last = i;
            ++rising;
        }
        prev = s;
    }
    EXPECT_GT(peak, 32767 / 4);
    ASSERT_GT(rising, 100u);
    EXPECT_NEAR(double(rising - 1) * rate / double(last - first), 440.0, 440.0 * 0.02);
}
