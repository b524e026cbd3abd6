// The Debian package as `make package` builds it: what it holds, what it depends on, its
// desktop entry as desktop-file-validate sees it, its program's binding and lintian's verdict.
// Nothing is installed on the machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"

namespace {

namespace fs = std::filesystem;

// Standard output and the exit status of a fixed command line.
std::pair<std::string, int> capture(const std::string& cmd) {
    std::string out;
    FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!f) return {"", -1};
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    int st = ::pclose(f);
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

TEST(UpdaterPackage, DebHoldsTheProgramItsFilesAndAValidDesktopEntry) {
    support::TempDir dir("bc_package");
    ASSERT_EQ(support::run_program({"cpack", "--config",
                                    std::string(BC_BINARY_DIR) + "/CPackConfig.cmake", "-G", "DEB",
                                    "-B", dir.path.string()}),
              0);
    fs::path deb;
    for (auto& e : fs::directory_iterator(dir.path))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty());
    EXPECT_EQ(deb.filename().string(), "brindlecast_0.1.56_amd64.deb");

    auto [contents, rc] = capture("dpkg-deb --contents " + deb.string());
    ASSERT_EQ(rc, 0) << contents;
    const char* id = "app.brindlecast.desktop";
    for (std::string path : {
             std::string("-rwxr-xr-x root/root ./usr/bin/brindlecast"),
             std::string(" ./usr/lib/brindlecast/onnxruntime/libonnxruntime.so.1"),
             std::string(" ./usr/share/brindlecast/voices/"),
             " ./usr/share/applications/" + std::string(id) + ".desktop",
             " ./usr/share/icons/hicolor/32x32/apps/" + std::string(id) + ".png",
             " ./usr/share/icons/hicolor/128x128/apps/" + std::string(id) + ".png",
             " ./usr/share/icons/hicolor/256x256/apps/" + std::string(id) + ".png",
             std::string(" ./usr/share/doc/brindlecast/copyright"),
             // The updater's mark of a packaged copy, and lintian's explained overrides.
             std::string("-rw-r--r-- root/root ./usr/share/brindlecast/packaged-as"),
             std::string("-rw-r--r-- root/root ./usr/share/lintian/overrides/brindlecast"),
         }) {
        // Permissions and owner lead a line; the path ends it.
        auto at = path.find(" ./");
        std::string tail = path.substr(at + 1);
        size_t pos = contents.find(tail);
        EXPECT_NE(pos, std::string::npos) << tail;
        if (at > 0 && pos != std::string::npos) {
            size_t line = contents.rfind('\n', pos) + 1;
            EXPECT_TRUE(contents.substr(line).starts_with(path.substr(0, 10))) << tail;
        }
    }

    auto [fields, frc] = capture("dpkg-deb --field " + deb.string() + " Package Version Depends");
    ASSERT_EQ(frc, 0) << fields;
    EXPECT_NE(fields.find("Package: brindlecast\n"), std::string::npos) << fields;
    EXPECT_NE(fields.find("Version: 0.1.56\n"), std::string::npos) << fields;
    for (const char* lib : {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libpulse0", "libcurl4"})
        EXPECT_NE(fields.find(lib), std::string::npos) << lib << " in " << fields;

    fs::path root = dir / "root";
    ASSERT_EQ(support::run_program({"dpkg-deb", "-x", deb.string(), root.string()}), 0);
    fs::path entry = root / "usr/share/applications" / (std::string(id) + ".desktop");
    auto [report, vrc] = capture("desktop-file-validate " + entry.string());
    EXPECT_EQ(vrc, 0) << report;
    EXPECT_EQ(report, "");
    std::string text = support::read_file(entry);
    EXPECT_NE(text.find("\nExec=brindlecast\n"), std::string::npos);
    EXPECT_NE(text.find("\nIcon=" + std::string(id) + "\n"), std::string::npos);
    EXPECT_EQ(support::read_file(root / "usr/share/brindlecast/packaged-as"), "deb\n");

    // Every symbol bound at start, and nothing lintian reports that the overrides don't explain.
    auto [dynamic, drc] = capture("readelf -d " + (root / "usr/bin/brindlecast").string());
    EXPECT_NE(dynamic.find("BIND_NOW"), std::string::npos) << dynamic;
    auto [lint, lrc] =
        capture("lintian --fail-on error,warning,info --display-info " + deb.string());
    EXPECT_EQ(lrc, 0) << lint;
}

} // namespace
