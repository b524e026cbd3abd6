/*
 * Turns a voice file and its folder into a ready converter, plus an optional effect chain to run
 * after it. load_voice picks the route by what the voice describes: its own effects, an AI voice's
 * networks or a streaming model. The two network routes check the description first, then the file
 * names and their presence, and only then read and load the networks. Decoding errors are caught
 * there and come back as a LoadError with a text that names the voice.
 */
#include "voice/load.hpp"

#include <cmath>
#include <cstdlib>

#include "voice/model_file.hpp"

namespace voice {

namespace pj = platform::json;
using pj::Json;

namespace {

std::string broken(const voice::VoiceFile& v, const std::string& why) {
    return v.name + " couldn't be loaded: " + why;
}

LoadError model_load(std::string text) {
    return LoadError{engine::StartReason::model_load, std::move(text)};
}

// No tweaks means no chain at all, rather than an empty one that would still have to run.
std::optional<fx::FxChain> post_chain(const fx::FxList& tweaks) {
    if (tweaks.empty()) return std::nullopt;
    return fx::FxChain::create(tweaks);
}

// Checks that every file is a plain name and present, before anything is read.
std::expected<void, LoadError> check_files(const voice::VoiceFile& v,
                                           const std::filesystem::path& folder,
                                           const std::vector<std::string>& names) {
    // All names are checked before the first is joined to the folder, so a name with a path in it
    // never reaches the file system from here.
    for (const auto& n : names)
        if (!is_plain_file_name(n))
            return std::unexpected(model_load(broken(v, "bad model file name")));
    for (const auto& n : names) {
        // With the error code, a failing look-up counts as a missing file instead of throwing. A
        // missing file gets its own reason, not_downloaded, so it can be told apart from a broken
        // voice.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(folder / n, ec))
            return std::unexpected(
                LoadError{engine::StartReason::not_downloaded, v.name + " isn't downloaded yet."});
    }
    return {};
}

std::expected<Bytes, std::string>
read_net(const voice::VoiceFile& v, const std::filesystem::path& folder, const std::string& name) {
    auto b = read_model(folder.string(), name);
    if (!b) return std::unexpected(broken(v, b.error()));
    return b;
}

// A missing key and a null are the same: both give the default, or an error if there is none. A
// value outside lo to hi is an error and isn't pulled into range.
unsigned as_count(const Json& j, const char* key, unsigned lo, unsigned hi,
                  std::optional<unsigned> dflt) {
    const Json* m = j.is_object() && j.contains(key) ? &j.at(key) : nullptr;
    if (!m || m->is_null()) {
        if (dflt) return *dflt;
        throw pj::DecodeError(std::string("missing ") + key);
    }
    uint32_t n = pj::as_u32(*m);
    if (n < lo || n > hi) throw pj::DecodeError(std::string("bad ") + key);
    return n;
}

// Missing or null means the network has no recurrent states. Sizes run from 1 to 1048576, and the
// order matters, since a size's position becomes the number in the state's name.
std::vector<unsigned> as_sizes(const Json* j) {
    std::vector<unsigned> out;
    if (!j || j->is_null()) return out;
    if (!j->is_array()) throw pj::DecodeError("bad states");
    for (const auto& n : *j) {
        uint32_t v = pj::as_u32(n);
        if (v == 0 || v > 1u << 20) throw pj::DecodeError("bad states");
        out.push_back(v);
    }
    return out;
}

std::expected<Loaded, LoadError> load_neural(const voice::VoiceFile& v,
                                             const std::filesystem::path& folder, const Json& n,
                                             const fx::FxList& tweaks, bool live) {
    NeuralSpec spec;
    float target = 0;
    std::string files[3];
    try {
        if (!n.is_object()) throw pj::DecodeError("not an object");
        // The order phone, pitch, decoder is shared by files, tensors and slots below, which are
        // matched by index alone.
        const char* keys[3] = {"phone", "pitch", "decoder"};
        for (int k = 0; k < 3; ++k) {
            if (!n.contains(keys[k])) throw pj::DecodeError(std::string("missing ") + keys[k]);
            files[k] = pj::as_string(n.at(keys[k]));
        }
        if (!n.contains("target_f0")) throw pj::DecodeError("missing target_f0");
        target = pj::as_f32(n.at("target_f0"));
        // Written as not above zero so that NaN is refused too; isfinite then catches infinity.
        if (!(target > 0) || !std::isfinite(target)) throw pj::DecodeError("bad target_f0");
        if (!n.contains("spec")) throw pj::DecodeError("missing spec");
        const Json& s = n.at("spec");
        if (!s.is_object()) throw pj::DecodeError("bad spec");
        spec.phone_dim = as_count(s, "phone_dim", 1, 4096, std::nullopt);
        spec.pitch_bins = as_count(s, "pitch_bins", 2, 4096, std::nullopt);
        if (!s.contains("pitch_bins_per_octave"))
            throw pj::DecodeError("missing pitch_bins_per_octave");
        spec.pitch_bins_per_octave = pj::as_f32(s.at("pitch_bins_per_octave"));
        if (!(spec.pitch_bins_per_octave > 0) || !std::isfinite(spec.pitch_bins_per_octave))
            throw pj::DecodeError("bad pitch_bins_per_octave");
        spec.bands = as_count(s, "bands", 2, kMaxBands, std::nullopt);
        // A window can't be shorter than a hop, or new samples would be lost between runs. Left
        // out, it is exactly one hop, with no older samples.
        spec.phone_window = as_count(s, "phone_window", kInHop, 16000, kInHop);
        spec.pitch_window = as_count(s, "pitch_window", kInHop, 16000, kInHop);
        if (s.contains("states") && !s.at("states").is_null()) {
            const Json& st = s.at("states");
            if (!st.is_object()) throw pj::DecodeError("bad states");
            auto get = [&](const char* k) { return st.contains(k) ? &st.at(k) : nullptr; };
            spec.phone_states = as_sizes(get("phone"));
            spec.pitch_states = as_sizes(get("pitch"));
            spec.decoder_states = as_sizes(get("decoder"));
        }
    } catch (const pj::DecodeError& e) {
        return std::unexpected(
            model_load(broken(v, std::string("bad network layout (") + e.what() + ")")));
    }
    if (auto c = check_files(v, folder, {files[0], files[1], files[2]}); !c)
        return std::unexpected(c.error());

    NeuralVoice::Networks nets;
    // The expected tensors follow from the description, so spec must be completely filled in
    // before this line.
    NetTensors tensors[3] = {phone_tensors(spec), pitch_tensors(spec), decoder_tensors(spec)};
    std::unique_ptr<Network>* slots[3] = {&nets.phone, &nets.pitch, &nets.decoder};
    for (int k = 0; k < 3; ++k) {
        // Read and loaded one at a time, so the bytes of one file are freed before the next is
        // read.
        auto bytes = read_net(v, folder, files[k]);
        if (!bytes) return std::unexpected(model_load(bytes.error()));
        auto net = load_network(*bytes, tensors[k].inputs, tensors[k].outputs);
        if (!net) return std::unexpected(model_load(broken(v, files[k] + ": " + net.error())));
        *slots[k] = std::move(*net);
    }
    // Only a live voice asks for the thread budget; an offline one always gets one thread.
    unsigned threads = live ? thread_budget() : 1;
    auto voice = NeuralVoice::create(std::move(nets), spec, target, live, threads);
    if (!voice) return std::unexpected(model_load(broken(v, voice.error())));
    // The flags describe the live voice, so an offline load must not change them. THREADED takes
    // what the created voice reports, not what was asked for.
    if (live) {
        THREADED = (*voice)->threaded();
        FAST = false;
    }
    Loaded out;
    out.converter.emplace(Converter::Neural{std::move(*voice)});
    out.post = post_chain(tweaks);
    return out;
}

// Loads the one model file listed for the wanted quality. The keys are numbers written as text, so
// quality 2 looks for "2", and there is no fallback to another setting.
std::expected<Loaded, LoadError> load_stream(const voice::VoiceFile& v,
                                             const std::filesystem::path& folder, const Json* meta,
                                             const Json& models, uint32_t quality,
                                             const fx::FxList& tweaks) {
    std::string key = std::to_string(quality);
    if (!models.is_object() || !models.contains(key) || !models.at(key).is_string())
        return std::unexpected(model_load(v.name + " has no model for this latency setting"));
    std::string file = models.at(key).get<std::string>();
    unsigned hop = 0, window = 0, out_rate = 0;
    double latency = 0;
    std::vector<unsigned> states;
    try {
        // A missing description becomes an empty object, so the reads below report it as a missing
        // hop.
        Json m = meta && meta->is_object() ? *meta : Json::object();
        hop = as_count(m, "hop", 1, 16000, std::nullopt);
        // The hop just read is both the lower limit and the default here, so it has to be read
        // first.
        window = as_count(m, "window", hop, 64000, hop);
        out_rate = as_count(m, "out_rate", 8000, 192000, std::nullopt);
        // One hop must give a whole number of output samples. 160 at 24000 Hz gives 240 and
        // passes; 100 at 22050 Hz would give 137.8 and is refused.
        if (uint64_t{hop} * out_rate % kInputRate != 0) throw pj::DecodeError("hop and out_rate");
        if (m.contains("latency_ms") && !m.at("latency_ms").is_null()) {
            latency = pj::as_f64(m.at("latency_ms"));
            // Negative values and NaN fail the first test; more than ten seconds fails the second.
            if (!(latency >= 0) || latency > 10000) throw pj::DecodeError("bad latency_ms");
        }
        states = as_sizes(m.contains("states") ? &m.at("states") : nullptr);
    } catch (const pj::DecodeError& e) {
        return std::unexpected(
            model_load(broken(v, std::string("bad model description (") + e.what() + ")")));
    }
    if (auto c = check_files(v, folder, {file}); !c) return std::unexpected(c.error());
    auto bytes = read_net(v, folder, file);
    if (!bytes) return std::unexpected(model_load(bytes.error()));
    auto conv = make_model(*bytes, hop, window, out_rate, latency, states);
    if (!conv) return std::unexpected(model_load(broken(v, file + ": " + conv.error())));
    Loaded out;
    out.converter.emplace(std::move(*conv));
    out.post = post_chain(tweaks);
    return out;
}

// Treats a null like a missing key, so a voice file may hold "neural": null and still be loaded
// from its models.
const Json* member(const Json& j, const char* key) {
    if (!j.is_object() || !j.contains(key) || j.at(key).is_null()) return nullptr;
    return &j.at(key);
}

} // namespace

std::expected<Loaded, LoadError> load_voice(const voice::VoiceFile& v,
                                            const std::filesystem::path& folder, uint32_t quality,
                                            const fx::FxList& tweaks, bool live) {
    // Effects win over networks if a voice has both. The voice's own effects run first and the
    // tweaks after them, in one chain. post stays empty, as the tweaks would otherwise be applied
    // twice.
    if (v.effects) {
        auto own = fx::read_list(*v.effects);
        if (!own) return std::unexpected(model_load(broken(v, own.error())));
        fx::FxList all = std::move(*own);
        all.insert(all.end(), tweaks.begin(), tweaks.end());
        Loaded out;
        out.converter.emplace(Converter::Effects{fx::FxChain::create(all)});
        return out;
    }
    // The neural section is tried before models, and quality isn't used for it.
    if (const Json* n = member(v.raw, "neural")) return load_neural(v, folder, *n, tweaks, live);
    if (const Json* m = member(v.raw, "models"))
        return load_stream(v, folder, member(v.raw, "meta"), *m, quality, tweaks);
    return std::unexpected(model_load(v.name + " has no model"));
}

// Without tweaks there is no converter, which the engine side takes as the microphone passing
// through.
Loaded load_natural(const fx::FxList& tweaks) {
    Loaded out;
    if (!tweaks.empty()) out.converter.emplace(Converter::Effects{fx::FxChain::create(tweaks)});
    return out;
}

// No answer, rather than false, for a voice without a usable target_f0, such as an effect voice or
// a streaming model with no neural section.
std::optional<bool> is_high(const VoiceFile& voice) {
    const Json* n = member(voice.raw, "neural");
    if (!n || !n->is_object() || !n->contains("target_f0") || !n->at("target_f0").is_number())
        return std::nullopt;
    double f0 = n->at("target_f0").get<double>();
    if (std::isnan(f0)) return std::nullopt;
    // The limit itself isn't high: 165 gives false and 165.5 gives true.
    return f0 > 165.0;
}

namespace {
// Read once so the setting shows in a debugger; every value means ONNX Runtime.
[[maybe_unused]] const char* const RUNTIME_SETTING = std::getenv("BRINDLECAST_RUNTIME");
} // namespace

} // namespace voice
