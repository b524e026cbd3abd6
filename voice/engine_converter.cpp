/*
 * Adapts a voice converter to the interface the engine runs. The adapter owns the converter and
 * passes calls straight through, so chunk sizes, errors and the lifetime of the output view are
 * those of the converter inside. Its kind is worked out once, when it is wrapped.
 */
#include "voice/engine_converter.hpp"

namespace voice {

namespace {

class VoiceConverter final : public engine::Converter {
public:
    explicit VoiceConverter(voice::Converter c)
        : c_(std::move(c)), kind_(c_.is_neural()  ? Kind::neural
                                  : c_.is_model() ? Kind::model
                                                  : Kind::effects) {}

    Kind kind() const noexcept override { return kind_; }
    size_t chunk() const noexcept override { return c_.chunk(); }
    uint32_t output_rate() const noexcept override { return c_.output_rate(); }
    std::expected<void, std::string> process(std::span<const float> in) override {
        return c_.process(in);
    }
    void reset() override { c_.reset(); }
    std::span<const float> output() const noexcept override { return c_.output(); }
    size_t delay() const noexcept override { return c_.delay(); }

private:
    // Must stay declared before kind_: members are initialised in this order, and kind_ is read
    // from c_ after the argument has been moved into it.
    voice::Converter c_;
    Kind kind_;
};

} // namespace

engine::ConverterBox wrap(Converter c) { return std::make_unique<VoiceConverter>(std::move(c)); }

engine::ConverterBox effects_converter(fx::FxChain chain) {
    return wrap(Converter(Converter::Effects{std::move(chain)}));
}

engine::ConverterBox wrap(std::optional<Converter> c) { return c ? wrap(std::move(*c)) : nullptr; }

} // namespace voice
