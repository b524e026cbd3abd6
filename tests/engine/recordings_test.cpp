/*
 * Checks how the recordings folder is chosen, stored and shown, and how the files in it are
 * listed, checked by name, read, deleted and revealed, all on real files in throwaway folders
 * under /tmp. The User fixture points HOME and the XDG variables at a fresh tree, so the lookup
 * chain finds what a test has written there. Listing skips that chain and hands its own folder
 * straight to the recorder calls. Environment variables belong to the whole process, so User sets
 * them again before each of its tests.
 */
#include "engine/recordings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
namespace recorder = engine::recorder;

namespace {

// Parent folders are made first because ofstream does not create them. Opening truncates, so a
// test can write the same settings file again and again with new content.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Sets access and modification time alike. The ASSERT inside leaves this helper and not the
// calling test, which goes on with the failure recorded.
void set_mtime(const fs::path& p, time_t sec, long nsec = 0) {
    timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// A user with a home, data and config folders under a fresh root.
class User : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/bc_recordings_XXXXXX";
        root_ = ::mkdtemp(tmpl);
        home_ = root_ / "home" / "ann";
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        // Spelled out by hand from the XDG_DATA_HOME set above, so the tests can place
        // recordings_folder.txt where the code under test looks for it.
        data_ = home_ / ".local/share/app.brindlecast.desktop";
    }
    void TearDown() override { fs::remove_all(root_); }
    void user_dirs(const std::string& text) { write(home_ / ".config/user-dirs.dirs", text); }
    // Folds path, origin and error into one string, so a single comparison also catches a right
    // path with the wrong custom flag.
    std::string display() {
        auto f = engine::recordings_folder_info();
        return f ? f->display + (f->custom ? " custom" : " default") : "error: " + f.error();
    }
    fs::path root_, home_, data_;
};

TEST_F(User, TheFolderInUseFollowsTheSettingThenTheDefaultChain) {
    EXPECT_EQ(display(), "~/.local/share/app.brindlecast.desktop/recordings default");
    user_dirs("XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    EXPECT_EQ(display(), "~/Docs/Brindlecast default");
    // Music wins although Documents comes first in the file. The comment line is skipped, and the
    // slash ending "$HOME/Music/" does not turn into a double one in the result.
    user_dirs("# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
              "XDG_MUSIC_DIR=\"$HOME/Music/\"\n");
    EXPECT_EQ(display(), "~/Music/Brindlecast default");
    EXPECT_EQ(engine::recordings_dir().value(), home_ / "Music/Brindlecast");

    // Spaces before the path and the line end after it are trimmed, so a file edited by hand still
    // works.
    write(data_ / "recordings_folder.txt", "   /data/rec\n");
    EXPECT_EQ(display(), "/data/rec custom");
    EXPECT_EQ(engine::recordings_dir().value(), fs::path("/data/rec"));
    write(data_ / "recordings_folder.txt", "rec");
    EXPECT_EQ(display(), "~/Music/Brindlecast default") << "a relative path is ignored";
    // The byte 0xff cannot occur in valid UTF-8.
    write(data_ / "recordings_folder.txt", "/data/\xff");
    EXPECT_EQ(display(), "~/Music/Brindlecast default") << "invalid text is ignored";
    write(data_ / "recordings_folder.txt", "");
    EXPECT_EQ(display(), "~/Music/Brindlecast default");
}

TEST_F(User, TheHomePrefixIsShownAsATildeOnlyForALongEnoughHome) {
    write(data_ / "recordings_folder.txt", home_.string() + "/rec");
    EXPECT_EQ(display(), "~/rec custom");
    // With HOME at "/" each absolute path starts with the home folder, and shortening would garble
    // /srv/rec. The setting is still found because XDG_DATA_HOME keeps its value.
    write(data_ / "recordings_folder.txt", "/srv/rec");
    ::setenv("HOME", "/", 1);
    EXPECT_EQ(display(), "/srv/rec custom");
}

TEST_F(User, WithNoFolderAtAllTheShellsTextIsTheAnswer) {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(display(), "error: unknown path");
    EXPECT_EQ(engine::recordings_dir().error(), "unknown path");
}

TEST_F(User, APickedFolderIsTestedBeforeItIsKept) {
    // /proc is an existing directory that takes no new files, not even from root, so the refusal
    // does not depend on who runs the tests.
    auto refused = engine::use_picked_folder("/proc");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Recordings can't be saved there: "))
        << refused.error();
    // The trial write has to come before the setting is stored; the other way round, a refused
    // folder would stay chosen.
    EXPECT_FALSE(fs::exists(data_ / "recordings_folder.txt")) << "the setting is unchanged";

    fs::path picked = root_ / "picked";
    fs::create_directories(picked);
    auto kept = engine::use_picked_folder(picked);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ(kept->display, picked.string());
    EXPECT_TRUE(kept->custom);
    // The trial file must be gone again, or it would be left among the user's own files.
    EXPECT_FALSE(fs::exists(picked / ".brindlecast-write-test"));
    std::ifstream in(data_ / "recordings_folder.txt");
    std::string stored((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(stored, picked.string()) << "no line end";

    engine::forget_chosen_folder();
    EXPECT_EQ(display(), "~/.local/share/app.brindlecast.desktop/recordings default");
    engine::forget_chosen_folder(); // nothing to delete: ignored
}

class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bc_listing_XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Writes a header for 8000 Hz and two zero bytes per sample, so the length in seconds is
    // samples / 8000: 4000 samples last 0.5 s. The time is set last, because writing the file
    // would move it to now.
    fs::path wav(const std::string& name, uint32_t samples, time_t mtime) {
        auto h = recorder::header(8000, samples);
        std::string body(reinterpret_cast<const char*>(h.data()), h.size());
        body.append(2 * samples, '\0');
        write(dir_ / name, body);
        set_mtime(dir_ / name, mtime);
        return dir_ / name;
    }
    fs::path dir_;
};

TEST_F(Listing, ShowsWavFilesNewestFirstWithTheirLengths) {
    wav("old.WAV", 4000, 1000);
    wav("Take.wav", 8000, 3000);
    wav("mid.wav", 2000, 2000);
    write(dir_ / "raw.wav", "not a wav header at all, but long enough to be read......");
    set_mtime(dir_ / "raw.wav", 1500);
    // At time 9000 the two dot files would head the list if they were not skipped.
    wav(".hidden.wav", 10, 9000);
    wav(".wav", 10, 9000);
    write(dir_ / "notes.txt", "x");
    // A directory with the right ending is listed too, with a length of 0.
    fs::create_directories(dir_ / "folder.wav");
    set_mtime(dir_ / "folder.wav", 500);

    auto list = recorder::list(dir_);
    std::vector<std::string> names;
    for (const auto& f : list)
        names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Take.wav", "mid.wav", "raw.wav", "old.WAV",
                                               "folder.wav"}));
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].seconds, 1.0);
    // Times are given in milliseconds: 3000 s becomes 3000000.
    EXPECT_EQ(list[0].modified, 3000000.0);
    EXPECT_EQ(list[1].seconds, 0.25);
    EXPECT_EQ(list[2].seconds, 0.0) << "no length reads as 0";
    EXPECT_EQ(list[4].seconds, 0.0);
    EXPECT_TRUE(recorder::list(dir_ / "absent").empty());
}

TEST_F(Listing, KeepsTheNewestTwoThousand) {
    // Times rise by one second per file, so r0 to r499 are the oldest 500. Cutting to 2000 before
    // sorting could drop newer files instead.
    for (int i = 0; i < 2500; ++i) {
        fs::path p = dir_ / ("r" + std::to_string(i) + ".wav");
        write(p, "");
        set_mtime(p, 100000 + i, 250000000);
    }
    auto list = recorder::list(dir_);
    ASSERT_EQ(list.size(), 2000u);
    EXPECT_EQ(list.front().name, "r2499.wav");
    // 102499 s and 250000000 ns make 102499250 ms, so the fraction of a second is kept.
    EXPECT_EQ(list.front().modified, (100000.0 + 2499) * 1000 + 250);
    EXPECT_EQ(list.back().name, "r500.wav");
}

TEST_F(Listing, NamesAreCheckedBeforeAnyFileIsTouched) {
    wav("a.wav", 10, 1000);
    write(dir_ / "notes.txt", "keep");
    write(dir_ / "my..take.wav", "x");
    fs::create_directories(dir_ / "sub.wav");
    // This file and my..take.wav exist, so their refusal below comes from the name and not from a
    // missing file.
    write(dir_ / "a" / "b.wav", "x");
    // Holds the error expected from each call; an empty text means success.
    struct Case {
        std::string name, file_in, remove;
    } table[] = {
        {"", "bad recording name", "bad recording name"},
        {"../x.wav", "bad recording name", "bad recording name"},
        {"a/b.wav", "bad recording name", "bad recording name"},
        {"a\\b.wav", "bad recording name", "bad recording name"},
        {"my..take.wav", "bad recording name", "bad recording name"},
        {"sub.wav", "That recording isn't there anymore.", "That recording isn't there anymore."},
        {"gone.wav", "That recording isn't there anymore.", "That recording isn't there anymore."},
        // Only recordings are deleted, whatever else a chosen folder holds.
        {"notes.txt", "", "bad recording name"},
        {"a.wav", "", ""},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        // The lookup has to run before the removal, since the a.wav row deletes its file.
        auto p = recorder::file_in(dir_, c.name);
        EXPECT_EQ(p ? "" : p.error(), c.file_in);
        auto r = recorder::remove(dir_, c.name);
        EXPECT_EQ(r ? "" : r.error(), c.remove);
    }
    EXPECT_TRUE(fs::exists(dir_ / "notes.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "a.wav"));
}

TEST_F(Listing, AFileIsReadWholeUnlessItCannotBeHeld) {
    fs::path small = wav("a.wav", 100, 1000);
    auto bytes = recorder::read_file(small);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // 44 bytes of header and 2 * 100 bytes of samples.
    EXPECT_EQ(bytes->size(), 244u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 4), "RIFF");

    fs::path huge = dir_ / "huge.wav";
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the file takes almost no disk space. The
    // shift is done in off_t because 1 << 42 does not fit an int.
    ASSERT_EQ(::ftruncate(fd, off_t(1) << 42), 0) << "a sparse file of 4 TiB";
    ::close(fd);
    auto refused = recorder::read_file(huge);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "That recording is too large to open here. Open its folder to play it.");
}

TEST_F(Listing, RevealOpensTheFolderWithAnOutsideProgram) {
    // A stand-in file manager that notes its arguments.
    fs::path bin = dir_ / "bin";
    fs::path noted = dir_ / "noted";
    // Each argument is printed with a "|" after it, which shows how many there were. The note is
    // written under another name and then moved, so a reader never sees half of it. mv needs its
    // full path because PATH will hold just the bin folder.
    write(bin / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + noted.string() +
                                ".tmp'\n/bin/mv '" + noted.string() + ".tmp' '" + noted.string() +
                                "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // Copied into a string, since the pointer from getenv may not survive the setenv that follows.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);
    // The program runs on its own, so its note may appear after reveal has returned. Waits up to
    // 10 s, then removes the note so the next call cannot read an old one. On a timeout the text
    // is empty and the comparison fails.
    auto read_noted = [&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(noted) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        std::ifstream in(noted);
        std::string s((std::istreambuf_iterator<char>(in)), {});
        fs::remove(noted);
        return s;
    };
    fs::path folder = dir_ / "recs";
    ASSERT_TRUE(recorder::reveal(folder, std::nullopt).has_value());
    EXPECT_TRUE(fs::is_directory(folder)) << "created first";
    EXPECT_EQ(read_noted(), folder.string() + "|");
    // A shell would split this name at the semicolon and the spaces.
    write(folder / "a; rm -rf x.wav", "x");
    ASSERT_TRUE(recorder::reveal(folder, "a; rm -rf x.wav").has_value());
    EXPECT_EQ(read_noted(), folder.string() + "|") << "the folder, as one argument";
    // The file is looked up although just its folder is handed to the program.
    EXPECT_EQ(recorder::reveal(folder, "gone.wav").error(), "That recording isn't there anymore.");

    ::setenv("PATH", (dir_ / "nothing").c_str(), 1);
    // PATH now names a folder that does not exist, so xdg-open cannot be started and the system's
    // error text comes back.
    EXPECT_EQ(recorder::reveal(folder, std::nullopt).error(), "No such file or directory");
    ::setenv("PATH", old_path.c_str(), 1);
}

} // namespace
