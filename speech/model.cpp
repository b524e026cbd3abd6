#include "speech/model.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>

namespace speech::say {
namespace {

std::once_flag path_once;
std::string MODEL_PATH;
std::atomic<bool> path_set{false};

std::mutex log_mu;
ErrorLog error_log;

std::once_flag model_once;
std::optional<Tts> MODEL;

std::optional<std::vector<uint8_t>> read_file(const std::string& path, std::string& why) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        why = "couldn't open the file";
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    if (f.bad()) {
        why = "couldn't read the file";
        return std::nullopt;
    }
    return bytes;
}

std::string sibling(const std::string& path, const char* name) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(name) : path.substr(0, slash + 1) + name;
}

} // namespace

void set_model_path(const std::string& path) {
    std::call_once(path_once, [&] {
        MODEL_PATH = path;
        path_set.store(true, std::memory_order_release);
    });
}

void set_error_log(ErrorLog log) {
    std::lock_guard lock(log_mu);
    error_log = std::move(log);
}

std::vector<std::string> model_candidates() {
    std::vector<std::string> out;
    if (path_set.load(std::memory_order_acquire)) out.push_back(MODEL_PATH);
#ifdef BC_DEV_MODEL_PATH
    out.push_back(BC_DEV_MODEL_PATH);
#endif
    return out;
}

std::optional<Tts> load_first(const std::vector<std::string>& paths, const ErrorLog& log) {
    for (const std::string& path : paths) {
        std::string why;
        std::optional<std::vector<uint8_t>> g2p = read_file(sibling(path, "g2p.bin"), why);
        std::optional<std::vector<uint8_t>> tts = read_file(path, why);
        if (tts) {
            std::optional<std::span<const uint8_t>> g2p_span;
            if (g2p) g2p_span = std::span<const uint8_t>(*g2p);
            auto loaded = Tts::load(*tts, g2p_span);
            // A model that frames() cannot run is refused here, so the say pipeline takes its
            // other road instead of speaking nothing.
            auto usable = loaded ? loaded->check() : std::unexpected(loaded.error());
            if (usable) return std::move(*loaded);
            why = usable.error();
        }
        std::cerr << "text model at " << path << ": " << why << std::endl;
    }
    if (log)
        log("background", "tts_model", "the built-in reader couldn't load");
    else
        std::cerr << "background error in tts_model: the built-in reader couldn't load\n";
    return std::nullopt;
}

const Tts* model() {
    std::call_once(model_once, [] {
        ErrorLog log;
        {
            std::lock_guard lock(log_mu);
            log = error_log;
        }
        MODEL = load_first(model_candidates(), log);
    });
    return MODEL ? &*MODEL : nullptr;
}

} // namespace speech::say
