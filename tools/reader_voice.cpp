// The reader's companion tool for training and measuring the built-in reader with an AI voice
// (run by tools/train_reader.py; not part of the program).
//
//   reader_voice features <voice dir> <list>       each list line "in.wav out.f32": runs the
//       voice's phone and pitch networks over the 16 kHz recording, hop by hop as live conversion
//       does, and writes per hop phone_dim phone values, the pitch bin (argmax), three pitch-side
//       values and the base-10 log amplitude, as f32
//   reader_voice render <voice dir> <tts.bin> <lines> <out dir>   speaks each line of the text
//       file through the reader and the voice's decoder and vocoder into out/NNN.wav (24 kHz),
//       with the reader's pitch moved into the voice's range; prints the time of each stage
//   reader_voice convert <voice dir> <list>        each line "in.wav out.wav": the recording
//       converted offline through the voice (what live conversion of that speech sounds like)
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/json/json.hpp"
#include "speech/model.hpp"
#include "voice/converter.hpp"
#include "voice/load.hpp"
#include "voice/network.hpp"
#include "voice/neural.hpp"
#include "voice/voice_file.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Returns only the first channel, and the file's sample rate through rate. Frames come
// interleaved, so in a stereo file the kept samples sit at positions 0, 2, 4 and so on.
std::vector<float> read_wav(const std::string& path, int& rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw std::runtime_error("can't read " + path);
    std::vector<float> all(size_t(info.frames) * size_t(info.channels));
    // sf_readf_float counts frames, not single samples, which is why the buffer is sized by frames
    // times channels while the call gets frames alone.
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    rate = info.samplerate;
    std::vector<float> mono(size_t(info.frames));
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = all[i * size_t(info.channels)];
    return mono;
}

// Writes mono 16-bit PCM. libsndfile scales float samples by full scale, so 1.0 is the loudest
// value the file can hold.
void write_wav(const std::string& path, const std::vector<float>& x, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("can't write " + path);
    sf_writef_float(f, x.data(), sf_count_t(x.size()));
    sf_close(f);
}

// A file that can't be opened gives an empty vector, not an error, so a wrong path shows up later,
// in whatever parses the bytes.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Turns each failure on the way into an exception, which main prints before it exits with 1.
voice::Loaded load_voice(const fs::path& folder) {
    auto text = platform::json::read_file((folder / "voice.json").string());
    if (!text) throw std::runtime_error("no voice.json in " + folder.string());
    auto vf = voice::VoiceFile::deserialize(*text);
    if (!vf) throw std::runtime_error(vf.error());
    // Quality 1 picks the "1" entry of a streaming model and plays no part for an AI voice. With
    // live false, an AI voice gets one thread and the loader's global flags stay untouched.
    auto loaded = voice::load_voice(*vf, folder, 1, {}, false);
    if (!loaded) throw std::runtime_error(loaded.error().text);
    return std::move(*loaded);
}

// Loads just the phone and pitch networks straight from voice.json, without building a converter,
// because the raw outputs of both networks are what gets written.
int features(const fs::path& folder, const std::string& list) {
    const auto desc = platform::json::Json::parse(read_bytes((folder / "voice.json").string()));
    const auto& n = desc.at("neural");
    const auto& s = n.at("spec");
    voice::NeuralSpec spec;
    spec.phone_dim = s.at("phone_dim").get<unsigned>();
    spec.pitch_bins = s.at("pitch_bins").get<unsigned>();
    spec.pitch_bins_per_octave = s.at("pitch_bins_per_octave").get<float>();
    spec.bands = s.at("bands").get<unsigned>();
    spec.phone_window = s.at("phone_window").get<unsigned>();
    spec.pitch_window = s.at("pitch_window").get<unsigned>();
    // The key names both the entry in the neural section and, through it, the network file in the
    // voice folder. The tensor lists tell the loader which inputs and outputs to expect.
    auto load = [&](const char* key, voice::NetTensors t) {
        auto net = voice::load_network(read_bytes((folder / n.at(key).get<std::string>()).string()),
                                       t.inputs, t.outputs);
        if (!net) throw std::runtime_error(net.error());
        return std::move(*net);
    };
    auto phone = load("phone", voice::phone_tensors(spec));
    auto pitch = load("pitch", voice::pitch_tensors(spec));
    voice::Tensor* phone_in = &phone->inputs.at(0);
    voice::Tensor* phone_out = &phone->outputs.at(0);
    voice::Tensor* pitch_in = &pitch->inputs.at(0);
    voice::Tensor* logits = pitch->output("logits");
    voice::Tensor* feats = pitch->output("feats");
    // One buffer serves both networks. It is as long as the longer window, and each network reads
    // its own window from the buffer's end.
    const size_t hist = std::max(spec.phone_window, spec.pitch_window);

    std::ifstream in(list);
    // Paths are split at white space, so neither path on a line may contain a space.
    for (std::string wav, out; in >> wav >> out;) {
        int rate = 0;
        std::vector<float> x = read_wav(wav, rate);
        if (rate != 16000) throw std::runtime_error(wav + " is not at 16 kHz");
        // Recurrent states from the previous recording are cleared, so the result doesn't depend
        // on the order of the list.
        phone->reset_states();
        pitch->reset_states();
        std::vector<float> history(hist, 0.0f), rows;
        // Only whole hops are used. With 160-sample hops, 1650 samples give 10 rows and the last
        // 50 samples are dropped.
        for (size_t i = 0; i + voice::kInHop <= x.size(); i += voice::kInHop) {
            // Slides the buffer left by one hop and puts the new hop at its end. With a history of
            // 400 and a hop of 160, samples 160 to 399 move to 0 to 239 and the new ones fill 240
            // to 399.
            std::move(history.begin() + voice::kInHop, history.end(), history.begin());
            std::copy(x.begin() + long(i), x.begin() + long(i + voice::kInHop),
                      history.end() - voice::kInHop);
            double e = 0;
            for (unsigned k = 0; k < voice::kInHop; ++k)
                e += double(x[i + k]) * x[i + k];
            // The RMS of this hop alone, not of the window. The floor of 1e-5 keeps the logarithm
            // finite, so silence gives -5 and an RMS of 0.1 gives -1.
            const float la = float(std::log10(std::max(std::sqrt(e / voice::kInHop), 1e-5)));
            std::copy(history.end() - spec.phone_window, history.end(), phone_in->f.begin());
            std::copy(history.end() - spec.pitch_window, history.end(), pitch_in->f.begin());
            if (auto r = phone->run(); !r) throw std::runtime_error(r.error());
            if (auto r = pitch->run(); !r) throw std::runtime_error(r.error());
            // This has to follow run and come before the next hop: it makes the states just
            // computed the input of the next run. Without it each hop would start from the same
            // states.
            phone->carry_states();
            pitch->carry_states();
            rows.insert(rows.end(), phone_out->f.begin(), phone_out->f.end());
            const auto& lg = logits->f;
            // If several bins share the highest value, the lowest of them wins. The index is
            // stored as a float so that the row stays plain f32.
            rows.push_back(float(std::max_element(lg.begin(), lg.end()) - lg.begin()));
            rows.insert(rows.end(), feats->f.begin(), feats->f.end());
            rows.push_back(la);
        }
        // The rows go out without a header or a row count, in the machine's byte order. A reader
        // of the file must know phone_dim to find where a row ends.
        std::ofstream(out, std::ios::binary)
            .write(reinterpret_cast<const char*>(rows.data()), std::streamsize(rows.size() * 4));
    }
    return 0;
}

// The built-in road: frames, pitch moved to the voice, decoder and vocoder, frame by frame.
std::vector<float> speak(const speech::Tts& tts, voice::NeuralVoice& v, const std::string& line,
                         double& t_frames, double& t_voice) {
    const auto t0 = Clock::now();
    speech::Frames fr = tts.frames(line, "willow", 1.0f);
    // The reader and the voice may divide the octave differently, so the bins are converted first.
    // The shift and the limits below are all in the voice's bins.
    speech::tts::rescale_bins(fr.frame_bins, tts.bpo, v.pitch_bins_per_octave);
    const auto t1 = Clock::now();
    const size_t n = fr.frame_bins.size();
    std::vector<float> out;
    // Text that gives no frames returns here, before the division by n and the n - 1 indexes
    // below. Its time isn't added to the totals.
    if (n == 0) return out;
    // The same voice object speaks all the lines, so each one starts from a reset state.
    v.reset();
    auto hz = tts.speaker_hz.find("willow");
    const double base =
        hz != tts.speaker_hz.end() ? std::log2(double(hz->second)) : std::log2(190.0);
    // The distance in semitones from the reader's usual pitch to the voice's target, held within
    // two octaves either way. From 190 Hz to 380 Hz it is 12, which at 48 bins per octave makes a
    // shift of 48 bins.
    const double semis = std::clamp(12.0 * (std::log2(double(v.target_f0)) - base), -24.0, 24.0);
    const int64_t b = speech::tts::round_sat(float(semis) * v.pitch_bins_per_octave / 12.0f);
    std::vector<int64_t> bins(n);
    // The same shift applies to the whole line, so its melody is kept except where the limits cut
    // in. Shifted bins stay between 1 and pitch_bins - 1, and bin 0 is never produced.
    for (size_t i = 0; i < n; ++i)
        bins[i] = std::clamp<int64_t>(fr.frame_bins[i] + b, 1, int64_t(v.pitch_bins) - 1);
    // Turns bins back into hertz, with bin 0 at 55 Hz: at 48 bins per octave, bin 96 is 220 Hz.
    // The track gets n + 1 entries, the last bin being repeated for the extra one.
    for (size_t k = 0; k <= n; ++k)
        v.pitch_track.push_back(
            55.0f * std::exp2(float(bins[std::min(k, n - 1)]) / v.pitch_bins_per_octave));
    // The phone values lie in one flat array, so this is the width of one frame's part of it.
    const size_t w = fr.phone_feats.size() / n;
    out.reserve(240 * n);
    voice::DecJob job;
    for (size_t i = 0; i < n; ++i) {
        // The amplitude runs one frame and the pitch two frames behind the phone values. The first
        // frames mirror around the start: frame 0 takes amplitude 1 and pitch 2, frame 1 takes 0
        // and 1, frame 5 takes 4 and 3. The limit of n - 1 covers lines of one or two frames.
        const size_t a = std::min<size_t>(i >= 1 ? i - 1 : 1 - i, n - 1);
        const size_t c = std::min<size_t>(i >= 2 ? i - 2 : 2 - i, n - 1);
        job.phone.assign(fr.phone_feats.begin() + long(i * w),
                         fr.phone_feats.begin() + long((i + 1) * w));
        job.bin = bins[c];
        job.side = {fr.log_amp[a], fr.feats[3 * c], fr.feats[3 * c + 1], fr.feats[3 * c + 2]};
        auto r = v.decode(job);
        if (!r) throw std::runtime_error(r.error());
        // A decode can succeed and still hold no frame, in which case nothing is vocoded or
        // appended for this step.
        if (*r) {
            // Cleared first so that the append below takes this frame's samples and not earlier
            // ones again.
            v.out.clear();
            v.vocode_frame(**r);
            out.insert(out.end(), v.out.begin(), v.out.end());
        }
    }
    v.out.clear();
    const auto t2 = Clock::now();
    t_frames += std::chrono::duration<double>(t1 - t0).count();
    t_voice += std::chrono::duration<double>(t2 - t1).count();
    return out;
}

// Speaks the lines one by one with a single reader and a single voice, and adds up the time both
// take. g2p.bin is expected in the same folder as the model file.
int render(const fs::path& folder, const std::string& model, const std::string& lines,
           const fs::path& out_dir) {
    const auto g2p = read_bytes((fs::path(model).parent_path() / "g2p.bin").string());
    auto tts = speech::Tts::load(read_bytes(model), std::span<const uint8_t>(g2p));
    if (!tts) throw std::runtime_error(tts.error());
    if (auto ok = tts->check(); !ok) throw std::runtime_error(ok.error());
    voice::Loaded loaded = load_voice(folder);
    voice::NeuralVoice* v = loaded.converter->neural();
    fs::create_directories(out_dir);
    std::ifstream in(lines);
    double t_frames = 0, t_voice = 0, seconds = 0;
    int k = 0;
    // k counts from zero and includes blank lines, so 000.wav is the first line of the text file
    // and a file's number leads back to its line.
    for (std::string line; std::getline(in, line); ++k) {
        std::vector<float> x = speak(*tts, *v, line, t_frames, t_voice);
        float peak = 0;
        for (float s : x)
            peak = std::max(peak, std::fabs(s));
        // Brings the loudest sample to 0.89, so a peak of 0.5 is scaled by 1.78. Near silence is
        // left as it is, which avoids a division by zero and a huge gain on noise.
        if (peak > 0.0001f)
            for (float& s : x)
                s *= 0.89f / peak;
        seconds += double(x.size()) / 24000.0;
        char name[32];
        std::snprintf(name, sizeof name, "%03d.wav", k);
        write_wav((out_dir / name).string(), x, 24000);
    }
    // RTF is the time spent divided by the length of the speech, so values below 1 are faster than
    // real time.
    std::printf("%d lines, %.2f s of speech; frames %.3f s (RTF %.4f), decoder and vocoder %.3f s "
                "(RTF %.4f)\n",
                k, seconds, t_frames, t_frames / seconds, t_voice, t_voice / seconds);
    return 0;
}

// One loaded voice serves the whole list, since render_offline resets it at the start of each
// clip. Recordings may have any sample rate above zero, as render_offline resamples them.
int convert(const fs::path& folder, const std::string& list) {
    voice::Loaded loaded = load_voice(folder);
    std::ifstream in(list);
    for (std::string wav, out; in >> wav >> out;) {
        int rate = 0;
        std::vector<float> x = read_wav(wav, rate);
        auto y = voice::converter::render_offline(*loaded.converter, x, uint32_t(rate));
        if (!y) throw std::runtime_error(y.error());
        write_wav(out, *y, 24000);
    }
    return 0;
}

} // namespace

// Each mode needs its exact number of arguments; anything else prints the usage and exits with 2.
// Exceptions from the modes end up here and exit with 1.
int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "features" && argc == 4) return features(argv[2], argv[3]);
        if (mode == "render" && argc == 6) return render(argv[2], argv[3], argv[4], argv[5]);
        if (mode == "convert" && argc == 4) return convert(argv[2], argv[3]);
        std::cerr << "usage: reader_voice features|render|convert ...\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "reader_voice: " << e.what() << "\n";
        return 1;
    }
}
