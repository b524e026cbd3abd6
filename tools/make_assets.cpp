// Builds the page's asset table: every file under a folder, Brotli-compressed, keyed by its
// path with a leading "/", with a minimal perfect hash and the script hashes.
//
//   make_assets <page folder> <output blob>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "frontend/assets.hpp"

namespace fs = std::filesystem;

// Stream-buffer iterators take every byte as it stands, whitespace included, which formatted
// extraction would skip.
static frontend::Bytes read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return frontend::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Already-compressed media gain next to nothing from the slowest setting.
static int quality_for(const std::string& key) {
    for (const char* ext : {".webp", ".mp3", ".woff2", ".png", ".jpg", ".ogg"})
        if (key.size() > std::strlen(ext) && key.ends_with(ext)) return 9;
    return 11;
}

// Returns 2 for wrong usage, 1 when an exception reaches the outer handler and 0 once the blob is
// in place.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_assets <page folder> <output blob>\n");
        return 2;
    }
    try {
        fs::path root = argv[1];
        std::vector<fs::path> paths;
        // A root that is not a folder leaves the list empty, and an empty table is built without
        // an error.
        if (fs::is_directory(root))
            for (const auto& e : fs::recursive_directory_iterator(root))
                if (e.is_regular_file()) paths.push_back(e.path());
        // Directory iteration has no fixed order; sorting gives build_blob the same order of files
        // each time.
        std::sort(paths.begin(), paths.end());

        // Both vectors get their full size before the threads start, so each worker writes only to
        // the slots of the indices it drew and needs no lock for them.
        std::vector<frontend::BlobFile> files(paths.size());
        std::vector<std::string> hashes(paths.size());
        std::atomic<size_t> next{0};
        std::atomic<bool> failed{false};
        std::string error;
        std::mutex error_mu;
        auto work = [&] {
            // The atomic increment hands each index to one worker, so a thread held up by a large
            // file does not hold back the rest.
            for (size_t i; (i = next++) < paths.size();) {
                try {
                    auto raw = read_all(paths[i]);
                    auto& f = files[i];
                    // With root "page", the file "page/js/app.js" gets the key "/js/app.js";
                    // generic_string keeps the slashes forward on any platform.
                    f.key = "/" + fs::relative(paths[i], root).generic_string();
                    f.raw_size = uint32_t(raw.size());
                    f.stored = frontend::brotli_compress(raw, quality_for(f.key));
                    // The hash covers the uncompressed bytes.
                    if (frontend::is_script_key(f.key)) hashes[i] = frontend::script_hash(raw);
                } catch (const std::exception& e) {
                    // An exception leaving a thread's function would end the program, so it is
                    // kept here as text. Other files still get processed, and the last error
                    // stored is the one reported.
                    std::lock_guard lk(error_mu);
                    error = e.what();
                    failed = true;
                }
            }
        };
        // hardware_concurrency may return 0, which becomes one thread; 64 becomes 16.
        unsigned n = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < n; ++t)
            pool.emplace_back(work);
        for (auto& t : pool)
            t.join();
        // `error` is read without the mutex, which holds only because all workers have been
        // joined.
        if (failed) throw std::runtime_error(error);

        std::vector<std::string> script_hashes;
        for (auto& h : hashes)
            if (!h.empty()) script_hashes.push_back(h);
        auto blob = frontend::build_blob(std::move(files), script_hashes);

        fs::path out = argv[2], tmp = out;
        // The temporary file sits beside the target, so the rename stays within one file system.
        // The inner block closes the stream before that rename.
        tmp += ".tmp";
        {
            std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
            o.write(reinterpret_cast<const char*>(blob.data()), std::streamsize(blob.size()));
            if (!o) throw std::runtime_error("cannot write " + tmp.string());
        }
        fs::rename(tmp, out);
        std::printf("asset table: %zu files, %zu bytes\n", paths.size(), blob.size());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_assets: %s\n", e.what());
        return 1;
    }
}
