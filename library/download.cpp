// Signed links, the resumable verified fetch, the voice install and samples.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include <openssl/evp.h>

#include "library/library.hpp"
#include "platform/json/json.hpp"
#include "voice/voice_text.hpp"

#ifndef BC_APP_VERSION
#define BC_APP_VERSION "0.1.56"
#endif

namespace library {

namespace fs = std::filesystem;
namespace pj = platform::json;
namespace http = platform::http;

std::string_view app_version() { return BC_APP_VERSION; }

namespace {

constexpr size_t CHUNK = 65536;

std::error_code last_errno() { return std::error_code(errno, std::generic_category()); }

// An incremental SHA-256 that owns its OpenSSL context, hence no copies: two owners would free it
// twice. finish() closes the digest, so reset() has to come before any further update().
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
    std::string finish() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, md, &n);
        return hex(md, n);
    }

private:
    EVP_MD_CTX* ctx_;
};

// Hashes a body on a thread of its own, in 256 KiB blocks, so that verifying overlaps the
// transfer; at most 4 blocks (1 MiB) wait at once. Blocks this size wake the hasher a quarter
// as often as 64 KiB ones would.
constexpr size_t PIPE_BLOCK = 262144;
// Borrows the digest, which has to outlive it and belongs to the worker while blocks are queued;
// the caller may touch it only before the first update() or after drain(). The public methods are
// meant for one calling thread, since block_ is filled without the lock.
class PipedSha {
public:
    explicit PipedSha(Sha256& sha) : sha_(sha), worker_([this] { run(); }) {
        block_.reserve(PIPE_BLOCK);
    }
    ~PipedSha() { stop(); }
    PipedSha(const PipedSha&) = delete;
    PipedSha& operator=(const PipedSha&) = delete;

    // Cuts the stream into full blocks whatever the size of the pieces. 600000 bytes into an empty
    // block hand over two blocks of 262144 and leave 75712 in block_ for the next call or for
    // drain().
    void update(const char* p, size_t n) {
        while (n > 0) {
            size_t take = std::min(n, PIPE_BLOCK - block_.size());
            block_.append(p, take);
            p += take;
            n -= take;
            if (block_.size() == PIPE_BLOCK) hand_over();
        }
    }
    // Starts over with an empty digest (the server sent the whole file again).
    void reset() {
        drain();
        sha_.reset();
    }
    std::string finish() {
        drain();
        return sha_.finish();
    }

private:
    // Holds the transfer back while four blocks wait, so a slow hasher can't make the queue grow.
    // With one more block being hashed and one being filled, about 1.5 MiB is in use.
    void hand_over() {
        std::unique_lock lk(mu_);
        room_.wait(lk, [&] { return queue_.size() < 4; });
        queue_.push_back(std::move(block_));
        // Hashed blocks come back for reuse: fresh ones would each cost page faults.
        if (!spare_.empty()) {
            block_ = std::move(spare_.back());
            spare_.pop_back();
        } else {
            block_ = std::string();
        }
        block_.clear();
        block_.reserve(PIPE_BLOCK);
        ready_.notify_one();
    }
    // Waits until every byte handed over so far is hashed.
    void drain() {
        // The partial last block has to go too, or finish() would miss the tail of the file.
        if (!block_.empty()) hand_over();
        std::unique_lock lk(mu_);
        // An empty queue isn't enough: the worker may have taken the last block and still be
        // hashing it.
        room_.wait(lk, [&] { return queue_.empty() && !busy_; });
    }
    // Lets the worker finish the queue and joins it; a std::thread destroyed while joinable would
    // end the program. Bytes still in block_ are not hashed, as nobody asks for the digest any
    // more.
    void stop() {
        {
            std::lock_guard lk(mu_);
            done_ = true;
        }
        ready_.notify_one();
        if (worker_.joinable()) worker_.join();
    }
    void run() {
        for (;;) {
            std::string b;
            {
                std::unique_lock lk(mu_);
                ready_.wait(lk, [&] { return done_ || !queue_.empty(); });
                // Leaves only when the queue is empty as well, so blocks queued before stop()
                // still get hashed.
                if (queue_.empty()) return;
                b = std::move(queue_.front());
                queue_.pop_front();
                // Set under the same lock as the pop, so drain() can't find an empty queue and
                // busy_ false while a block is in hand.
                busy_ = true;
            }
            sha_.update(b.data(), b.size());
            {
                std::lock_guard lk(mu_);
                busy_ = false;
                spare_.push_back(std::move(b));
            }
            room_.notify_all();
        }
    }

    Sha256& sha_;
    std::string block_;
    std::mutex mu_;
    std::condition_variable ready_, room_;
    std::deque<std::string> queue_;
    std::vector<std::string> spare_;
    bool busy_ = false;
    bool done_ = false;
    // Declared last: the thread starts in the constructor and uses the members above, which have
    // to exist by then.
    std::thread worker_;
};

// Owns one descriptor and closes it on every way out of a scope. close() sets -1, so closing twice
// does nothing.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    void reset(int f) {
        close();
        fd = f;
    }
};

// write() may take fewer bytes than asked or be interrupted by a signal, so this goes on until all
// are written. On false, errno still tells why, and part of the data may be in the file.
bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void remove_file(const fs::path& p) { ::unlink(p.c_str()); }

// Names from the service become paths: only letters, digits, "-", "_" and ".", never "." or
// ".." or a hidden name.
bool safe_file_name(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    // Dots become underscores in a copy, so that Library::safe can judge the rest: "a.b.onnx" is
    // tested as "a_b_onnx". The real name stays as it was.
    std::string u = name;
    for (char& c : u)
        if (c == '.') c = '_';
    return Library::safe(u).has_value();
}

// When reading fails, the file is opened once more to get the system's reason from errno; if that
// open works, the reader's own error is returned.
std::expected<std::string, std::string> read_bytes(const fs::path& p) {
    auto r = pj::read_file(p.string());
    if (r) return std::move(*r);
    Fd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return std::unexpected(r.error());
}

Links public_links(const Library& lib, const CatalogVoice& v) {
    Links l;
    for (const auto& f : v.files)
        l.urls[f.name] = lib.base() + "/" + v.id + "/" + f.name;
    return l;
}

} // namespace

// Asks the service for links to the voice's files in one request. Once signing is known to be
// unavailable it builds plain addresses without a request. The answer may lack a file, so callers
// have to look each name up and handle a miss.
std::expected<Links, DownloadError> Library::links(const CatalogVoice& voice) const {
    if (signing() == Signing::Unavailable) return public_links(*this, voice);
    Json body = Json::object();
    body["install"] = install_id_;
    body["version"] = std::string(app_version());
    body["voice"] = voice.id;
    auto req = request("POST", base_ + "/sign");
    req.body = pj::dump(body);
    req.headers.emplace_back("Content-Type", "application/json");
    req.max_body = MAX_LIST_BODY;
    // A private voice needs the account's token, and without one nothing is sent. Redirects stay
    // off so that the Authorization header isn't carried to another address.
    if (voice.is_private()) {
        auto tok = token();
        if (!tok) return std::unexpected(failed("sign_in", "Sign in to download your own voices."));
        req.headers.emplace_back("Authorization", "Bearer " + *tok);
        req.follow_redirects = false;
    }
    auto resp = http::send(req);
    if (!resp) return std::unexpected(net_err(resp.error(), domain_));
    long st = resp->status;
    auto parsed = pj::parse(resp->body);
    // A 404 has two meanings. With the JSON code "unavailable" the voice itself is gone; otherwise
    // the service is taken to have no signing, which is remembered so that later calls go straight
    // to plain links.
    if (st == 404 || st == 405) {
        if (parsed && parsed->is_object()) {
            auto c = parsed->find("code");
            if (c != parsed->end() && c->is_string() && c->get<std::string>() == "unavailable")
                return std::unexpected(failed("unavailable",
                                              "That voice isn't available any more. "
                                              "Restart Brindlecast to refresh the list."));
        }
        set_signing(Signing::Unavailable);
        return public_links(*this, voice);
    }
    if (!parsed)
        return std::unexpected(
            failed("sign_failed", "The voice server sent a bad answer. (" + parsed.error() + ")"));
    const Json& j = *parsed;
    if (st == 200) {
        set_signing(Signing::Available);
        Links l;
        if (j.is_object()) {
            auto fs_ = j.find("files");
            if (fs_ != j.end() && fs_->is_array()) {
                for (const auto& e : *fs_) {
                    // Entries without a text name and url are skipped rather than failing the
                    // whole answer; download() reports the missing link when it comes to that
                    // file.
                    if (!e.is_object()) continue;
                    auto n = e.find("name");
                    auto u = e.find("url");
                    if (n == e.end() || u == e.end() || !n->is_string() || !u->is_string())
                        continue;
                    l.urls[n->get<std::string>()] = absolute(u->get<std::string>());
                }
            }
            auto exp = j.find("exp");
            if (exp != j.end() && exp->is_number_unsigned()) l.exp = exp->get<uint64_t>();
        }
        return l;
    }
    if (st == 429) {
        std::string msg = "Too many downloads at once. Wait a minute and try again.";
        if (j.is_object()) {
            auto m = j.find("message");
            if (m != j.end() && m->is_string()) msg = m->get<std::string>();
        }
        return std::unexpected(failed("rate_limited", msg));
    }
    if (st >= 500 && st <= 599)
        return std::unexpected(
            failed("server", "The voice server is busy or having trouble (HTTP " +
                                 std::to_string(st) + ")."));
    return std::unexpected(
        failed("sign_failed", "Couldn't get a download link (HTTP " + std::to_string(st) + ")."));
}

// Brings one file to dest and checks its size and SHA-256, resuming from what dest already holds.
// With 400 of 1000 bytes on disk it hashes those 400, asks for "bytes=400-" and appends the other
// 600. A broken connection leaves the partial file for the next call; too many bytes, a wrong
// checksum or status 416 delete it, since going on from it couldn't succeed.
std::expected<void, DownloadError>
Library::fetch(const std::string& address, const RemoteFile& file, const fs::path& dest,
               const std::atomic<bool>& cancel,
               const std::function<void(uint64_t)>& progress) const {
    auto report = [&](uint64_t n) {
        if (progress) progress(n);
    };
    uint64_t have = 0;
    {
        struct stat st {};
        if (::stat(dest.c_str(), &st) == 0) have = static_cast<uint64_t>(st.st_size);
    }
    Sha256 digest;
    bool complete_check = false;
    if (have > file.size) {
        remove_file(dest);
        have = 0;
        complete_check = file.size == 0;
    } else if (have > 0) {
        // The bytes on disk go through the digest first, because the final checksum covers the
        // whole file and not only the part fetched now.
        Fd in(::open(dest.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.fd < 0) return std::unexpected(disk_err(last_errno()));
        std::vector<char> buf(CHUNK);
        for (;;) {
            ssize_t n = ::read(in.fd, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(disk_err(last_errno()));
            }
            if (n == 0) break;
            digest.update(buf.data(), static_cast<size_t>(n));
        }
        complete_check = have == file.size;
    } else {
        complete_check = file.size == 0;
    }
    // Reached with the full length on disk, or for a file listed as empty. A matching checksum
    // ends the call without a request; a wrong one throws the file away and fetches it whole.
    if (complete_check) {
        if (digest.finish() == file.sha256) {
            if (file.size == 0) {
                // An empty listed file still exists on disk, so the voice never lacks it.
                Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
                if (out.fd < 0) return std::unexpected(disk_err(last_errno()));
            }
            report(have);
            return {};
        }
        remove_file(dest);
        have = 0;
        digest.reset();
    }

    // Write stores the body, Ignore drops it, and None means that no answer head has arrived yet.
    // The code after send() tells the failures apart by it.
    enum class Mode { None, Write, Ignore } mode = Mode::None;
    long status = 0;
    Fd out;
    std::optional<DownloadError> stop; // why the body was refused

    // Declared after digest, so the worker is joined before the digest it uses is destroyed. It
    // takes over with the bytes on disk already hashed.
    PipedSha piped(digest);
    auto req = request("GET", address);
    if (have > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    req.cancel = &cancel;
    req.on_head = [&](long st, const http::Headers&) {
        status = st;
        // 200 means the whole file comes, even if a range was asked for, so the old bytes are cut
        // off and the digest starts again. Appending here would put the file after its own
        // beginning.
        if (st == 200) {
            have = 0;
            piped.reset();
            out.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            if (out.fd < 0) {
                stop = disk_err(last_errno());
                mode = Mode::Ignore;
                return;
            }
            mode = Mode::Write;
        } else if (st == 206 && have > 0) {
            // 206 goes on where the partial file ends. Without O_CREAT the open fails if that file
            // has vanished, instead of starting a new one in the middle.
            out.reset(::open(dest.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            if (out.fd < 0) {
                stop = disk_err(last_errno());
                mode = Mode::Ignore;
                return;
            }
            mode = Mode::Write;
            report(have);
        } else {
            mode = Mode::Ignore;
        }
    };
    req.on_data = [&](const char* data, size_t n) {
        if (mode != Mode::Write) return false;
        if (cancel.load()) {
            stop = DownloadError::cancel();
            return false;
        }
        // Checked before the bytes are hashed or written, so the body can't grow dest past its
        // listed size.
        if (have + n > file.size) {
            have += n;
            stop = failed("too_large", file.name + " is larger than expected.");
            return false;
        }
        have += n;
        piped.update(data, n);
        if (!write_all(out.fd, data, n)) {
            stop = disk_err(last_errno());
            return false;
        }
        report(have);
        return true;
    };
    auto resp = http::send(req);
    out.close();
    // A reason set by the callbacks comes first, since it is what made them end the transfer.
    if (stop) {
        if (stop->is("too_large")) remove_file(dest);
        return std::unexpected(*stop);
    }
    if (mode == Mode::Ignore || (resp && mode == Mode::None)) {
        long st = status ? status : resp->status;
        // 416 says the range lies outside the file, so the partial copy goes and the next try asks
        // for all of it.
        if (st == 416) remove_file(dest);
        return std::unexpected(http_err(st, file.name));
    }
    if (!resp) {
        if (resp.error().kind == http::ErrorKind::Cancelled)
            return std::unexpected(DownloadError::cancel());
        return std::unexpected(mode == Mode::None ? net_err(resp.error(), domain_)
                                                  : io_net(resp.error(), domain_));
    }
    if (have < file.size)
        return std::unexpected(failed("incomplete", "The connection closed before " + file.name +
                                                        " finished (" + std::to_string(have) +
                                                        " of " + std::to_string(file.size) +
                                                        " bytes)."));
    if (piped.finish() != file.sha256) {
        remove_file(dest);
        return std::unexpected(
            failed("hash_mismatch",
                   file.name + " didn't download correctly (its checksum doesn't match)."));
    }
    return {};
}

// Installs a voice: the files gather in a hidden staging folder, voice.json is added after them,
// and a rename puts the finished folder in place. After a network failure the staging folder stays
// for a later resume; a cancel or a full disk removes it.
std::expected<fs::path, DownloadError>
Library::download(const std::string& id, const std::atomic<bool>& cancel,
                  const std::function<void(uint64_t, uint64_t)>& progress,
                  const std::function<void(uint32_t, const DownloadError&)>& retry) const {
    if (!safe(id)) return std::unexpected(failed("bad_id", "bad voice id"));
    auto voice = find(id);
    if (!voice) return std::unexpected(failed("unavailable", "That voice isn't available."));
    // Every name is checked before anything is made, so a refused record leaves no folder.
    for (const auto& f : voice->files)
        if (!safe_file_name(f.name)) return std::unexpected(failed("bad_id", "bad voice id"));
    const uint64_t total = voice->total_size();
    const fs::path staging = voices_ / ("." + id + ".part");
    const fs::path final_dir = voices_ / id;
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(disk_err(ec, total));
    {
        // Leftovers of an earlier try that the record doesn't list, such as an old voice.json,
        // would otherwise be moved into the installed voice.
        std::error_code le;
        for (fs::directory_iterator it(staging, le), end; !le && it != end; it.increment(le)) {
            std::string name = it->path().filename().string();
            bool listed = false;
            for (const auto& f : voice->files)
                listed |= f.name == name;
            if (!listed) ::unlink(it->path().c_str());
        }
    }
    auto cancelled = [&]() -> std::unexpected<DownloadError> {
        std::error_code re;
        fs::remove_all(staging, re);
        return std::unexpected(DownloadError::cancel());
    };
    // A full disk stays full while the partial files are kept for a resume: they go, and the
    // message says how much room the whole voice takes.
    auto failed_with = [&](DownloadError err) -> std::unexpected<DownloadError> {
        if (err.is("disk_full")) {
            std::error_code re;
            fs::remove_all(staging, re);
            err.message = disk_full_text(total);
        }
        return std::unexpected(std::move(err));
    };
    // One second in the past, so the first throttled report isn't held back by the 50 ms limit.
    auto last = options_.steady_now() - std::chrono::seconds(1);
    if (progress) progress(0, total);
    uint64_t done = 0;
    std::optional<Links> cache;
    for (const auto& f : voice->files) {
        uint32_t attempt = 1;
        int resigned = 0;
        for (;;) {
            std::expected<void, DownloadError> outcome;
            // Links with less than 120 seconds left are replaced before use: with exp 1000 and the
            // clock at 900, 1000 < 1020 drops them. An exp of 0 means no known end. The clamp
            // keeps a negative clock from turning into a huge unsigned number.
            if (cache && cache->exp != 0) {
                int64_t now = std::max<int64_t>(0, options_.unix_now());
                if (cache->exp < static_cast<uint64_t>(now) + 120) cache.reset();
            }
            if (!cache) {
                auto l = links(*voice);
                if (l)
                    cache = std::move(*l);
                else
                    outcome = std::unexpected(l.error());
            }
            if (cache) {
                auto u = cache->urls.find(f.name);
                if (u == cache->urls.end()) {
                    outcome = std::unexpected(
                        failed("sign_failed", "No download link for " + f.name + "."));
                } else {
                    auto throttled = [&](uint64_t have) {
                        auto now = options_.steady_now();
                        if (now - last < std::chrono::milliseconds(50)) return;
                        last = now;
                        if (progress) progress(done + have, total);
                    };
                    outcome = fetch(u->second, f, staging / f.name, cancel, throttled);
                }
            }
            if (outcome) {
                done += f.size;
                break;
            }
            const DownloadError& err = outcome.error();
            if (err.cancelled) return cancelled();
            // A 403 on a link that expires is taken as a stale signature. New links are fetched
            // without counting an attempt, at most twice per file, so a lasting refusal still
            // ends.
            if (err.is("http_403") && cache && cache->exp != 0 && resigned < 2) {
                cache.reset();
                ++resigned;
                continue;
            }
            // Up to four attempts per file, with waits of 1, 3 and 9 seconds: 10, 30 and 90 steps
            // of 100 ms. The short steps let a cancel take effect during the wait.
            if (retried(err) && attempt < 4) {
                if (retry) retry(attempt, err);
                int steps = 10;
                for (uint32_t k = 1; k < attempt; ++k)
                    steps *= 3;
                for (int s = 0; s < steps; ++s) {
                    if (cancel.load()) return cancelled();
                    options_.sleep(std::chrono::milliseconds(100));
                }
                if (cancel.load()) return cancelled();
                ++attempt;
                continue;
            }
            return failed_with(err);
        }
    }
    if (progress) progress(total, total);
    {
        std::string text = voice->indented();
        fs::path vj = staging / "voice.json";
        Fd out(::open(vj.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (out.fd < 0) return failed_with(disk_err(last_errno()));
        if (!write_all(out.fd, text.data(), text.size()))
            return failed_with(disk_err(last_errno()));
        // EINVAL means that fsync isn't supported for this file, which says nothing against the
        // data written.
        if (::fsync(out.fd) != 0 && errno != EINVAL) return failed_with(disk_err(last_errno()));
    }
    std::error_code re;
    // rename() can't replace a folder that has contents, so an earlier install has to go first.
    fs::remove_all(final_dir, re);
    if (::rename(staging.c_str(), final_dir.c_str()) != 0)
        return failed_with(disk_err(last_errno()));
    return final_dir;
}

// Returns the sample's bytes from the first place that has them: the installed voice, the cache,
// then the service. The id and the names are checked before they become parts of a path.
std::expected<std::string, std::string> Library::sample(const std::string& id) const {
    if (!safe(id)) return std::unexpected(std::string("bad voice id"));
    auto voice = find(id);
    if (!voice) return std::unexpected(std::string("no such voice"));
    if (!voice->sample) return std::unexpected(std::string("this voice has no sample"));
    const std::string name = *voice->sample;
    if (bad_sample_name(name)) return std::unexpected(std::string("bad sample name"));
    fs::path installed = voices_ / id / name;
    std::error_code ec;
    if (fs::is_regular_file(installed, ec)) return read_bytes(installed);
    const RemoteFile* file = voice->file(name);
    if (!file) return std::unexpected(std::string("sample missing from catalog"));
    // Part of the checksum goes into the cache name, so a changed sample gets a file of its own
    // and the old one isn't returned for it.
    std::string sha12 = file->sha256.substr(0, 12);
    if (bad_sample_name(sha12)) return std::unexpected(std::string("bad sample name"));
    const fs::path cache = samples_ / (id + "-" + sha12 + ".wav");
    const fs::path part = samples_ / (id + "-" + sha12 + ".part");
    if (auto b = pj::read_file(cache.string())) return std::move(*b);
    fs::create_directories(samples_, ec);
    if (ec) return std::unexpected(ec.message());

    // One fetch per cache file at a time; a request that waited finds the file cached.
    std::shared_ptr<std::mutex> lock;
    {
        std::lock_guard lk(samples_mu_);
        // The map holds weak pointers, so a mutex lives only as long as some request uses it, and
        // an expired entry gets a new one. samples_mu_ covers just this lookup, which leaves
        // different samples free to load at once.
        auto& w = sample_locks_[cache.string()];
        lock = w.lock();
        if (!lock) {
            lock = std::make_shared<std::mutex>();
            w = lock;
        }
    }
    std::lock_guard one(*lock);
    if (auto b = pj::read_file(cache.string())) return std::move(*b);

    const std::string plain = base_ + "/" + id + "/" + name;
    std::string address;
    if (voice->is_private()) {
        auto l = links(*voice);
        if (!l) return std::unexpected(l.error().page().message);
        auto u = l->urls.find(name);
        if (u == l->urls.end()) return std::unexpected(std::string("sample missing"));
        address = u->second;
    } else {
        address = signing() == Signing::Unavailable ? plain : base_ + "/p/" + id + "/" + name;
    }
    std::atomic<bool> never{false};
    auto r = fetch(address, *file, part, never, {});
    // A 404 may mean that the service has only plain addresses. If the plain one works, signing is
    // marked unavailable and later calls for public samples use it at once.
    if (!r && r.error().is("http_404") && address != plain) {
        r = fetch(plain, *file, part, never, {});
        if (r) set_signing(Signing::Unavailable);
    }
    if (!r) return std::unexpected(r.error().page().message);
    // Only a verified file gets the cache name, so a reader doesn't find half a sample there.
    if (::rename(part.c_str(), cache.c_str()) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return read_bytes(cache);
}

} // namespace library
