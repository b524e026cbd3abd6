/*
 * Checks the ONNX Runtime wrapper from loading the library to running a network. Before the first
 * test a Python script writes a small model into a temporary folder; the tests read its bytes,
 * open sessions on them and run them with tensors passed per call or bound to fixed buffers. The
 * model computes y = 2x + 1 and m = n + 3, which is where the expected numbers come from. Failures
 * are checked by their message text, some of them against small shared libraries compiled on the
 * spot, so the suite needs /usr/bin/python3 and /usr/bin/cc.
 */
#include "platform/onnx/onnx.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "tests/support/process.hpp"

namespace onnx = platform::onnx;
namespace fs = std::filesystem;

namespace {

using support::run_program;

// A file that cannot be opened gives an empty vector rather than an error, so a missing model
// shows up later, as a session that does not load.
std::vector<std::byte> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> c((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> b(c.size());
    std::memcpy(b.data(), c.data(), c.size());
    return b;
}

class Onnx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        dir_ = new fs::path(fs::temp_directory_path() / ("bc_onnx_" + std::to_string(::getpid())));
        fs::create_directories(*dir_);
        ASSERT_EQ(run_program({"/usr/bin/python3", BC_SOURCE_DIR "/tools/make_test_onnx.py",
                               dir_->string()}),
                  0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*dir_);
        delete dir_;
    }
    static std::vector<std::byte> model() { return read_bytes(*dir_ / "affine.onnx"); }
    // Set before the suite's first test and deleted after its last, so it may be dereferenced only
    // in between.
    static fs::path* dir_;
};
fs::path* Onnx::dir_ = nullptr;

// Shape and value count are not compared here, which lets a test pass a mismatch on purpose.
onnx::Input f32_input(std::string name, std::vector<int64_t> shape, std::vector<float> v) {
    onnx::Input in{std::move(name), {}};
    in.value.type = onnx::Type::f32;
    in.value.shape = std::move(shape);
    in.value.f32 = std::move(v);
    return in;
}

onnx::Input i64_input(std::string name, std::vector<int64_t> shape, std::vector<int64_t> v) {
    onnx::Input in{std::move(name), {}};
    in.value.type = onnx::Type::i64;
    in.value.shape = std::move(shape);
    in.value.i64 = std::move(v);
    return in;
}

} // namespace

TEST_F(Onnx, LoadsTheShippedLibrary) {
    ASSERT_TRUE(onnx::load()) << onnx::load().error();
    EXPECT_EQ(onnx::version().substr(0, 2), "1.");
    EXPECT_FALSE(onnx::library_path().empty());
}

TEST_F(Onnx, RunsAGeneratedNetworkExactly) {
    auto bytes = model();
    auto s = onnx::Session::from_bytes(bytes);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->input_names(), (std::vector<std::string>{"x", "n"}));
    EXPECT_EQ(s->output_names(), (std::vector<std::string>{"y", "m"}));

    // The outputs are asked for as m, y although the model lists y, m: results must come in the
    // order of the request.
    auto out =
        s->run({f32_input("x", {1, 4}, {0.5f, -1.25f, 3.0f, 1024.0f}), i64_input("n", {1}, {40})},
               {"m", "y"});
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].type, onnx::Type::i64);
    EXPECT_EQ((*out)[0].i64, (std::vector<int64_t>{43}));
    EXPECT_EQ((*out)[1].type, onnx::Type::f32);
    EXPECT_EQ((*out)[1].shape, (std::vector<int64_t>{1, 4}));
    // 2 × -1.25 + 1 = -1.5 and 2 × 1024 + 1 = 2049; a float holds all these values exactly, so
    // plain equality works.
    EXPECT_EQ((*out)[1].f32, (std::vector<float>{2.0f, -1.5f, 7.0f, 2049.0f}));
}

TEST_F(Onnx, BoundTensorsRunIntoOurOwnBuffers) {
    auto bytes = model();
    auto s = onnx::Session::from_bytes(bytes, {.intra_threads = 1});
    ASSERT_TRUE(s) << s.error();
    // The index calls below follow the order of these lists: input 1 is n, output 0 is y.
    auto b = onnx::Bound::make(*s, {{"x", onnx::Type::f32, {1, 4}}, {"n", onnx::Type::i64, {1}}},
                               {{"y", onnx::Type::f32, {1, 4}}, {"m", onnx::Type::i64, {1}}});
    ASSERT_TRUE(b) << b.error();
    onnx::Bound bound = std::move(*b); // moving keeps the tensors on the same buffers
    // New inputs each round show up results left over from the round before. In round 2, x is 20
    // to 23, so y runs from 41 to 47, and n = -2 gives m = 1.
    for (int round = 0; round < 3; ++round) {
        auto x = bound.input_f32(0);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = static_cast<float>(round * 10 + int(i));
        bound.input_i64(1)[0] = -round;
        ASSERT_TRUE(bound.run()) << bound.error();
        auto y = bound.output_f32(0);
        for (size_t i = 0; i < y.size(); ++i)
            EXPECT_EQ(y[i], static_cast<float>(round * 10 + int(i)) * 2.0f + 1.0f);
        EXPECT_EQ(bound.output_i64(1)[0], 3 - round);
    }
}

TEST_F(Onnx, ErrorsCarryTheLibrarysOwnText) {
    auto bytes = model();
    auto s = onnx::Session::from_bytes(bytes);
    ASSERT_TRUE(s) << s.error();

    auto wrong_name =
        s->run({f32_input("nope", {1, 4}, {0, 0, 0, 0}), i64_input("n", {1}, {0})}, {"y"});
    ASSERT_FALSE(wrong_name);
    EXPECT_NE(wrong_name.error().find("nope"), std::string::npos) << wrong_name.error();

    // The input n is absent too, but the expected text is about x: its value count, 1 × 4 against
    // 2, has to be checked before the missing input is noticed.
    auto short_data = s->run({f32_input("x", {1, 4}, {0, 0})}, {"y"});
    ASSERT_FALSE(short_data);
    EXPECT_EQ(short_data.error(), "input x of shape [1,4] needs 4 values, not 2");

    // Any fixed shape gets through make; that [1,3] does not suit the model comes out only in
    // run(), which returns false and leaves the text in error().
    auto b = onnx::Bound::make(*s, {{"x", onnx::Type::f32, {1, 3}}, {"n", onnx::Type::i64, {1}}},
                               {{"y", onnx::Type::f32, {1, 3}}});
    ASSERT_TRUE(b) << b.error();
    EXPECT_FALSE(b->run());
    EXPECT_FALSE(b->error().empty());

    // A dimension of -1 gives no buffer size, so make itself must refuse it.
    auto dynamic = onnx::Bound::make(*s, {{"x", onnx::Type::f32, {-1, 4}}}, {});
    ASSERT_FALSE(dynamic);
    EXPECT_EQ(dynamic.error(), "x needs a fixed shape, not [-1,4]");

    std::vector<std::byte> garbage(100, std::byte{0x5a});
    auto bad = onnx::Session::from_bytes(garbage, {}, "loading the test net: ");
    ASSERT_FALSE(bad);
    // rfind with position 0 tests for a prefix. The size check after it makes sure that a reason
    // follows the caller's prefix.
    EXPECT_EQ(bad.error().rfind("loading the test net: ", 0), 0u) << bad.error();
    EXPECT_GT(bad.error().size(), std::string("loading the test net: ").size());
}

TEST_F(Onnx, MissingWrongOrOldLibrariesAreErrors) {
    auto missing = onnx::probe("/nonexistent/libonnxruntime.so.1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("ONNX Runtime could not be loaded from "
                                    "/nonexistent/libonnxruntime.so.1: ",
                                    0),
              0u)
        << missing.error();

    // A library that is not ONNX Runtime, and one whose API table is too old.
    fs::path src = *dir_ / "fake.c";
    // The temporary stream closes at the end of the statement, so the source is complete on disk
    // before the compiler reads it. The struct has the layout of the runtime's API base, getter
    // first and version second, and its getter answers null for whatever version is asked.
    std::ofstream(src) << "#include <stddef.h>\n"
                          "static const void* get_api(unsigned v) { (void)v; return NULL; }\n"
                          "static const char* ver(void) { return \"1.2.0\"; }\n"
                          "static struct { const void* (*g)(unsigned); const char* (*v)(void); } "
                          "base = {get_api, ver};\n"
                          "const void* OrtGetApiBase(void) { return &base; }\n";
    std::ofstream(*dir_ / "other.c") << "int not_ort(void) { return 1; }\n";
    ASSERT_EQ(run_program({"/usr/bin/cc", "-shared", "-fPIC", "-o", (*dir_ / "libold.so").string(),
                           src.string()}),
              0);
    ASSERT_EQ(run_program({"/usr/bin/cc", "-shared", "-fPIC", "-o",
                           (*dir_ / "libother.so").string(), (*dir_ / "other.c").string()}),
              0);
    auto other = onnx::probe((*dir_ / "libother.so").string());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              (*dir_ / "libother.so").string() + " is not ONNX Runtime: it has no OrtGetApiBase");
    auto old = onnx::probe((*dir_ / "libold.so").string());
    ASSERT_FALSE(old);
    // The version text comes from the library's own function, which works even though the getter
    // gave no API table.
    EXPECT_EQ(old.error(), "ONNX Runtime 1.2.0 at " + (*dir_ / "libold.so").string() +
                               " is too old: C API version 5 is needed");
}

TEST_F(Onnx, AMissingLibraryNamedByTheEnvironmentFailsCleanly) {
    // In a fresh child process: the library state is per process, and a forked copy of a
    // process that already runs the library would inherit it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto bytes = model();
    // Exit code 7 stands for a failed load and 0 for a successful one. The error goes through
    // stderr because that is the stream the pattern is matched against, and _exit does not flush,
    // hence the explicit fflush.
    EXPECT_EXIT(
        {
            ::setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so.1", 1);
            auto s = onnx::Session::from_bytes(bytes);
            std::fputs(s ? "loaded" : s.error().c_str(), stderr);
            std::fflush(stderr);
            ::_exit(s ? 0 : 7);
        },
        ::testing::ExitedWithCode(7),
        "ONNX Runtime could not be loaded from /nonexistent/libonnxruntime.so.1");
}
