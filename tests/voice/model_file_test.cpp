/*
 * Checks how model files are sealed, opened and read from a folder. The first test seals a made-up
 * network, opens it again, then alters the file, name or key one at a time and expects a matching
 * error. The second reads an unsealed file through read_model() and tries names that must be
 * refused.
 */
#include "voice/model_file.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

using voice::Bytes;

namespace {
// The bytes vary with position, starting 3, 10, 17 and wrapping at 256, so shifted or reordered
// content would not compare equal.
Bytes network() {
    Bytes b(3000);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}
} // namespace

TEST(ModelFile, SealedFileOpensOnlyUnderItsNameAndKey) {
    Bytes plain = network();
    Bytes sealed = voice::seal_model(plain, "decoder_step.onnx", "k1");
    ASSERT_EQ(sealed.size(), plain.size() + 33 + 16);
    // Sealing adds 33 bytes in front and 16 behind. The 3000 between them must differ from the
    // input, which shows the network isn't stored in the clear.
    EXPECT_NE(Bytes(sealed.begin() + 33, sealed.end() - 16), plain);

    auto ok = voice::open_model(sealed, "decoder_step.onnx", "k1");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, plain);

    Bytes flipped = sealed;
    flipped[100] ^= 1;
    Bytes flipped_header = sealed;
    flipped_header[10] ^= 1;
    // 40 bytes is less than the 49 that sealing adds, so this must be reported as cut short rather
    // than damaged.
    Bytes cut(sealed.begin(), sealed.begin() + 40);
    Bytes version = sealed;
    version[4] = 9;
    struct Case {
        const char* what;
        Bytes file;
        const char* name;
        const char* key;
        const char* error;
    } cases[] = {
        {"flipped body byte", flipped, "decoder_step.onnx", "k1", "damaged"},
        {"flipped salt byte", flipped_header, "decoder_step.onnx", "k1", "damaged"},
        {"truncated", cut, "decoder_step.onnx", "k1", "cut short"},
        {"wrong name", sealed, "pitch_step.onnx", "k1", "sealed for another name"},
        {"wrong key", sealed, "decoder_step.onnx", "k2", "damaged"},
        {"unknown version", version, "decoder_step.onnx", "k1", "version"},
    };
    for (const auto& c : cases) {
        auto r = voice::open_model(c.file, c.name, c.key);
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    }
}

TEST(ModelFile, PlainOnnxLoadsAndNamesCannotLeaveTheFolder) {
    auto dir = std::filesystem::temp_directory_path() / "bc_model_file_test";
    std::filesystem::create_directories(dir);
    Bytes plain = network();
    plain[0] = 0x08; // an ONNX protobuf starts with a field tag, never with the seal's magic
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // read_model() opens it.
    std::ofstream(dir / "plain.onnx", std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()),
               static_cast<std::streamsize>(plain.size()));
    auto r = voice::read_model(dir.string(), "plain.onnx");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, plain);

    EXPECT_FALSE(voice::read_model(dir.string(), "missing.onnx"));
    for (const char* bad : {"../plain.onnx", "/etc/passwd", "a/b.onnx", "..", ".", "", "a\\b.onnx",
                            "a b.onnx", "ph\xc3\xb6ne.onnx"}) {
        auto e = voice::read_model(dir.string(), bad);
        ASSERT_FALSE(e) << bad;
        // Checking the message tells a refused name from a file that merely isn't there, which
        // would also fail.
        EXPECT_NE(e.error().find("bad model file name"), std::string::npos) << bad;
    }
    std::filesystem::remove_all(dir);
}
