// Voice effects: effect specifications, the stages that run them and the chain that holds them.
//
// An effect list is read strictly from JSON (object form {"type": "gain", "db": 6} or positional
// form ["gain", 6]); `FxChain::create` turns it into one stage per effect, closed by a limiter.
// All audio is mono f32 at 48000 Hz, processed in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"

namespace fx {

inline constexpr float SAMPLE_RATE = 48000.0f;

enum class FilterKind : uint8_t { lowpass, highpass, bandpass, peak, lowshelf, highshelf };

// One effect specification. Equality is by value: floats as IEEE values (0 == -0, NaN equals
// nothing), so 6 and 6.0 read from JSON are the same effect.
struct FxSpec {
    struct Pitch {
        float semitones;
        float window_ms = 30.0f;
        bool operator==(const Pitch&) const = default;
    };
    struct Voice {
        float pitch = 0.0f;
        float formant = 1.0f;
        bool whisper = false;
        std::optional<float> buzz;
        float breath = 0.0f;
        float range = 1.0f;
        bool smooth = false;
        bool operator==(const Voice&) const = default;
    };
    struct Wah {
        float hz;
        float low = 400.0f;
        float high = 2200.0f;
        float q = 3.0f;
        bool operator==(const Wah&) const = default;
    };
    struct Reverse {
        float ms;
        bool operator==(const Reverse&) const = default;
    };
    struct Beeps {
        float level;
        bool operator==(const Beeps&) const = default;
    };
    struct Crackle {
        float level;
        bool operator==(const Crackle&) const = default;
    };
    struct Ring {
        float hz;
        float mix = 1.0f;
        bool operator==(const Ring&) const = default;
    };
    struct Filter {
        FilterKind kind;
        float hz;
        float q = 0.707f;
        float gain_db = 0.0f;
        bool operator==(const Filter&) const = default;
    };
    struct Drive {
        float amount;
        float mix = 1.0f;
        bool operator==(const Drive&) const = default;
    };
    struct Crush {
        uint32_t bits;
        uint32_t hold = 1;
        bool operator==(const Crush&) const = default;
    };
    struct Echo {
        float ms;
        float feedback;
        float mix;
        bool operator==(const Echo&) const = default;
    };
    struct Reverb {
        float size;
        float damp = 0.5f;
        float mix;
        bool operator==(const Reverb&) const = default;
    };
    struct Vibrato {
        float hz;
        float depth_ms;
        bool operator==(const Vibrato&) const = default;
    };
    struct Chorus {
        std::vector<float> semitones;
        float mix = 0.5f;
        bool operator==(const Chorus&) const = default;
    };
    struct Noise {
        float level;
        bool operator==(const Noise&) const = default;
    };
    struct Gain {
        float db;
        bool operator==(const Gain&) const = default;
    };

    // The alternatives in their declared order; index() is the kind's number.
    using Kind = std::variant<Pitch, Voice, Wah, Reverse, Beeps, Crackle, Ring, Filter, Drive,
                              Crush, Echo, Reverb, Vibrato, Chorus, Noise, Gain>;
    Kind kind;

    // Implicit from any kind, so that lists read naturally: {FxSpec::Gain{6}, FxSpec::Noise{0.1}}.
    template <class T>
    requires std::is_constructible_v<Kind, T> &&
        (!std::is_same_v<std::decay_t<T>, FxSpec>)FxSpec(T v)
        : kind(std::move(v)) {}
    std::size_t index() const { return kind.index(); }
    // The kind's "type" name.
    std::string_view type_name() const;
    bool operator==(const FxSpec&) const = default;
};

using FxList = std::vector<FxSpec>;

// What running an effect costs, in work units of about 1 µs per 256-sample block on a desktop
// core: the figures are upper bounds of what the effect bench measures, so a list's cost
// bounds the processor time of its chain. Pitch shifters (a pitch effect, each voice of a
// chorus) and the voice model weigh most.
uint32_t cost(const FxSpec& spec);
uint32_t cost(std::span<const FxSpec> list);
// The most a list may cost: about a tenth of a core. The readers refuse a list beyond it.
inline constexpr uint32_t COST_BUDGET = 480;

// The sixteen "type" names in declared order.
std::span<const std::string_view> kind_names();

// Readers. Errors are the JSON reader's sentence for the fault; text readers add the position
// (" at line L column C"). From text a repeated key is rejected; from a parsed value (command
// arguments) the parser already kept the last of repeated keys.
std::expected<FxSpec, std::string> read_spec(const platform::json::Json& v);
std::expected<FxList, std::string> read_list(const platform::json::Json& v);
// null gives no list; anything else reads as a list.
std::expected<std::optional<FxList>, std::string> read_optional_list(const platform::json::Json& v);
std::expected<FxSpec, std::string> spec_from_text(std::string_view text);
std::expected<FxList, std::string> list_from_text(std::string_view text);

// Throwing forms for use inside other strict readers (platform::json::DecodeError).
FxSpec decode_spec(const platform::json::Json& v);
FxList decode_list(const platform::json::Json& v);

// platform::json::parse (repeated keys rejected at any depth), with the position of a repeated
// key added to its error.
std::expected<platform::json::Json, std::string> parse_text(std::string_view text);

// Positions of the values of a document read from text, so that a reader of a larger record
// (a voice description) can report where inside the text an effect is wrong.
class TextPositions {
public:
    // `root` must be the value parsed from exactly this text.
    TextPositions(std::string_view text, const platform::json::Json& root);
    ~TextPositions();
    TextPositions(const TextPositions&) = delete;
    TextPositions& operator=(const TextPositions&) = delete;
    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};
std::expected<FxSpec, std::string> read_spec(const platform::json::Json& v,
                                             const TextPositions& where);
std::expected<FxList, std::string> read_list(const platform::json::Json& v,
                                             const TextPositions& where);
std::expected<std::optional<FxList>, std::string> read_optional_list(const platform::json::Json& v,
                                                                     const TextPositions& where);

// One effect stage of a chain: process in place, clear the running state, report the delay
// the stage adds. Stages are built once and then run by one thread; process never allocates,
// locks or blocks, and a non-finite sample never stays in a stage's state.
class Stage {
public:
    virtual ~Stage() = default;
    virtual void process(std::span<float> samples) noexcept = 0;
    virtual void reset() noexcept = 0;
    virtual std::size_t latency() const { return 0; }
    // Room for blocks of up to `largest_block` samples; called before the stage runs.
    virtual void prepare(std::size_t largest_block) { (void)largest_block; }
};

// Builds the stage of one effect; every parameter is clamped into a workable range.
std::unique_ptr<Stage> build(const FxSpec& spec, uint32_t seed);

// The runnable form of an effect list: one stage per effect, closed by a limiter.
struct FxChain {
    // The largest block the stages are run on; process cuts longer spans into such blocks.
    static constexpr std::size_t block = 256;
    // Input samples are held to this magnitude (full scale is 1) and a non-finite one reads
    // as 0. From the bound the limiter is back to full level within 80 ms.
    static constexpr float INPUT_BOUND = 1.5f;
    // Longest list, and most shifted voices of one chorus, that the reader accepts.
    static constexpr std::size_t MAX_EFFECTS = 32;
    static constexpr std::size_t MAX_CHORUS_VOICES = 8;

    std::vector<std::unique_ptr<Stage>> stages;

    // Builds and prepares the chain for 48 kHz blocks of any length.
    static FxChain create(std::span<const FxSpec> specs);
    // The stages run at 48000 Hz only (anything else throws std::invalid_argument); spans of
    // any length are accepted afterwards, so this only sizes the stages' block buffers.
    void prepare(uint32_t rate, std::size_t largest_block);
    // Clears every stage's running state.
    void reset() noexcept;
    // Runs the samples through every stage in place, in blocks of at most `block`; a sample that
    // comes out non-finite leaves as silence.
    void process(std::span<float> samples) noexcept;
    // The sum of the stages' latencies, in samples.
    std::size_t latency() const;
};

} // namespace fx
