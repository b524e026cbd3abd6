// Strict reading of effect specifications.
#include <array>
#include <unordered_map>

#include "fx/fx.hpp"
#include "fx/text_positions.hpp"

namespace fx {

using platform::json::DecodeError;
using platform::json::Json;

namespace {

// Turns JSON into typed effect specs and refuses whatever doesn't fit, with a message saying what
// was expected. An effect's name becomes an index, which selects its row in field_table, its case
// in make and its entry in BY_KIND, and which must also match the order of the variant in FxSpec.
// read_one collects pointers to the given values, has check_fields judge them and only then calls
// make. Problems travel as a thrown Fault up to guarded, which turns them into the error string of
// a std::expected; the decode functions throw that string again as DecodeError.
constexpr std::array<std::string_view, 16> KIND_NAMES = {
    "pitch", "voice", "wah",  "reverse", "beeps",   "crackle", "ring",  "filter",
    "drive", "crush", "echo", "reverb",  "vibrato", "chorus",  "noise", "gain"};

// read_filter_kind casts the index found here straight to FilterKind, so the order has to be that
// of the enum.
constexpr std::array<std::string_view, 6> FILTER_NAMES = {"lowpass", "highpass", "bandpass",
                                                          "peak",    "lowshelf", "highshelf"};

// check_fields uses these values as indices into its list of type names, so a new type needs a
// name at the same place there.
enum class Type { f32, u32, boolean, opt_f32, f32_list, filter_kind };

// `required` only decides whether a field may be left out; the value used in its absence is
// written in make.
struct FieldDef {
    std::string_view name;
    Type type;
    bool required;
};

// The fields of each kind, in declared order (the positional form follows it).
const std::array<std::vector<FieldDef>, 16>& field_table() {
    // Built once, on the first call, and alive until the program ends, so callers may hold
    // references to its rows. A field's place in its row is also its slot in Values.
    static const std::array<std::vector<FieldDef>, 16> table = {{
        {{"semitones", Type::f32, true}, {"window_ms", Type::f32, false}},
        {{"pitch", Type::f32, false},
         {"formant", Type::f32, false},
         {"whisper", Type::boolean, false},
         {"buzz", Type::opt_f32, false},
         {"breath", Type::f32, false},
         {"range", Type::f32, false},
         {"smooth", Type::boolean, false}},
        {{"hz", Type::f32, true},
         {"low", Type::f32, false},
         {"high", Type::f32, false},
         {"q", Type::f32, false}},
        {{"ms", Type::f32, true}},
        {{"level", Type::f32, true}},
        {{"level", Type::f32, true}},
        {{"hz", Type::f32, true}, {"mix", Type::f32, false}},
        {{"kind", Type::filter_kind, true},
         {"hz", Type::f32, true},
         {"q", Type::f32, false},
         {"gain_db", Type::f32, false}},
        {{"amount", Type::f32, true}, {"mix", Type::f32, false}},
        {{"bits", Type::u32, true}, {"hold", Type::u32, false}},
        {{"ms", Type::f32, true}, {"feedback", Type::f32, true}, {"mix", Type::f32, true}},
        {{"size", Type::f32, true}, {"damp", Type::f32, false}, {"mix", Type::f32, true}},
        {{"hz", Type::f32, true}, {"depth_ms", Type::f32, true}},
        {{"semitones", Type::f32_list, true}, {"mix", Type::f32, false}},
        {{"level", Type::f32, true}},
        {{"db", Type::f32, true}},
    }};
    return table;
}

std::string quoted_list(std::span<const std::string_view> names) {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += ", ";
        s += "`" + std::string(names[i]) + "`";
    }
    return s;
}

// Gives "`ms`" for one field, "`hz` or `mix`" for two, and "one of `hz`, `low`, `high`, `q`" for
// more.
std::string expected_fields(const std::vector<FieldDef>& fields) {
    if (fields.size() == 1) return "`" + std::string(fields[0].name) + "`";
    if (fields.size() == 2)
        return "`" + std::string(fields[0].name) + "` or `" + std::string(fields[1].name) + "`";
    std::vector<std::string_view> names;
    for (const auto& f : fields)
        names.push_back(f.name);
    return "one of " + quoted_list(names);
}

// A fault, with the value it is about so that a text reader can say where it is.
struct Fault {
    std::string message;
    // Borrowed from the caller's document, which is still alive when guarded describes the
    // position.
    const Json* at;
    Where where;
};

// The position defaults to the end of the offending value; an unknown field points at its key
// instead, since there the name is wrong and not the value.
[[noreturn]] void fail(std::string message, const Json* at, Where where = Where::value_end) {
    throw Fault{std::move(message), at, where};
}

[[noreturn]] void wrong_type(const Json& v, std::string_view expected) {
    fail("invalid type: " + platform::json::unexpected(v) + ", expected " + std::string(expected),
         &v);
}

// Whole numbers are accepted as well as fractions. Each is read in the form it is stored in,
// because an unsigned value above the int64 range would not survive a read as int64. Large
// integers round to the nearest float: 16777217 becomes 16777216.
float read_f32(const Json& v) {
    switch (v.type()) {
    case Json::value_t::number_integer:
        return static_cast<float>(v.get<int64_t>());
    case Json::value_t::number_unsigned:
        return static_cast<float>(v.get<uint64_t>());
    case Json::value_t::number_float:
        return static_cast<float>(v.get<double>());
    default:
        wrong_type(v, "f32");
    }
}

uint32_t read_u32(const Json& v) {
    if (v.is_number_unsigned() || v.is_number_integer()) {
        // Negative numbers must be caught before the cast below, which would turn -1 into
        // 18446744073709551615 and put that in the message.
        if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0)
            fail("invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected u32",
                 &v);
        uint64_t u =
            v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
        // The largest u32 still passes; 4294967296 is the first value refused. A number stored as
        // a float, such as 8.0, never gets here and fails as a wrong type.
        if (u > 4294967295u)
            fail("invalid value: integer `" + std::to_string(u) + "`, expected u32", &v);
        return static_cast<uint32_t>(u);
    }
    wrong_type(v, "u32");
}

bool read_bool(const Json& v) {
    if (!v.is_boolean()) wrong_type(v, "a boolean");
    return v.get<bool>();
}

FilterKind read_filter_kind(const Json& v) {
    if (!v.is_string()) wrong_type(v, "a filter kind");
    const auto& s = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < FILTER_NAMES.size(); ++i)
        if (s == FILTER_NAMES[i]) return static_cast<FilterKind>(i);
    fail("unknown variant `" + s + "`, expected one of " + quoted_list(FILTER_NAMES), &v);
}

// Only a chorus takes a list: its shifted voices, each a whole delay-line shifter.
std::vector<float> read_f32_list(const Json& v) {
    if (!v.is_array()) wrong_type(v, "a sequence");
    // Checked before the reserve, so an overlong list is refused without allocating for it. An
    // empty list passes.
    if (v.size() > FxChain::MAX_CHORUS_VOICES)
        fail("invalid length " + std::to_string(v.size()) + ", expected at most " +
                 std::to_string(FxChain::MAX_CHORUS_VOICES) + " voices",
             &v);
    std::vector<float> out;
    out.reserve(v.size());
    // check_fields sees only the list as a whole, so a null or a string among its elements is
    // refused here, by read_f32.
    for (const auto& e : v)
        out.push_back(read_f32(e));
    return out;
}

// The present values of one effect's fields, by declared position.
struct Values {
    // Seven slots are enough for the longest row, that of voice; a longer row in field_table needs
    // a larger array. A null pointer means the field was not given, which differs from a JSON null
    // that was given.
    std::array<const Json*, 7> v{};

    float f32(std::size_t i, float dflt) const { return v[i] ? read_f32(*v[i]) : dflt; }
    uint32_t u32(std::size_t i, uint32_t dflt) const { return v[i] ? read_u32(*v[i]) : dflt; }
    bool boolean(std::size_t i) const { return v[i] ? read_bool(*v[i]) : false; }
    // A missing field and an explicit null mean the same here: no value.
    std::optional<float> opt_f32(std::size_t i) const {
        if (!v[i] || v[i]->is_null()) return std::nullopt;
        return read_f32(*v[i]);
    }
};

// Call only after check_fields has passed. The zeros given as defaults for required fields are
// then never used, and the slots dereferenced directly are known to be filled.
FxSpec make(std::size_t kind, const Values& x) {
    switch (kind) {
    case 0:
        return FxSpec::Pitch{x.f32(0, 0), x.f32(1, 30.0f)};
    case 1:
        // No field of a voice is required, so its name alone is a valid effect: pitch 0, formant
        // 1, range 1, no breath, no buzz, neither whispered nor smooth.
        return FxSpec::Voice{x.f32(0, 0.0f), x.f32(1, 1.0f), x.boolean(2), x.opt_f32(3),
                             x.f32(4, 0.0f), x.f32(5, 1.0f), x.boolean(6)};
    case 2:
        return FxSpec::Wah{x.f32(0, 0), x.f32(1, 400.0f), x.f32(2, 2200.0f), x.f32(3, 3.0f)};
    case 3:
        return FxSpec::Reverse{x.f32(0, 0)};
    case 4:
        return FxSpec::Beeps{x.f32(0, 0)};
    case 5:
        return FxSpec::Crackle{x.f32(0, 0)};
    case 6:
        return FxSpec::Ring{x.f32(0, 0), x.f32(1, 1.0f)};
    case 7:
        // Slot 0 can be dereferenced untested because `kind` is a required field; the chorus
        // relies on the same rule for its list.
        return FxSpec::Filter{read_filter_kind(*x.v[0]), x.f32(1, 0), x.f32(2, 0.707f),
                              x.f32(3, 0.0f)};
    case 8:
        return FxSpec::Drive{x.f32(0, 0), x.f32(1, 1.0f)};
    case 9:
        return FxSpec::Crush{x.u32(0, 0), x.u32(1, 1)};
    case 10:
        return FxSpec::Echo{x.f32(0, 0), x.f32(1, 0), x.f32(2, 0)};
    case 11:
        return FxSpec::Reverb{x.f32(0, 0), x.f32(1, 0.5f), x.f32(2, 0)};
    case 12:
        return FxSpec::Vibrato{x.f32(0, 0), x.f32(1, 0)};
    case 13:
        return FxSpec::Chorus{read_f32_list(*x.v[0]), x.f32(1, 0.5f)};
    case 14:
        return FxSpec::Noise{x.f32(0, 0)};
    // Stands for index 15, gain, the only one left, as kind_of returns nothing above it.
    default:
        return FxSpec::Gain{x.f32(0, 0)};
    }
}

std::size_t kind_of(const Json& name) {
    if (!name.is_string()) wrong_type(name, "an effect type");
    const auto& s = name.get_ref<const std::string&>();
    for (std::size_t i = 0; i < KIND_NAMES.size(); ++i)
        if (s == KIND_NAMES[i]) return i;
    fail("unknown variant `" + s + "`, expected one of " + quoted_list(KIND_NAMES), &name);
}

// Nulls are refused for every field but the optional one; required fields must be present.
void check_fields(const std::vector<FieldDef>& fields, const Values& x, const Json& whole) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Json* v = x.v[i];
        if (!v) {
            // An absent optional field is fine and falls back to its default in make. A null
            // counts as present, so a null in a required field is reported as a wrong type and not
            // as missing.
            if (fields[i].required)
                fail("missing field `" + std::string(fields[i].name) + "`", &whole);
            continue;
        }
        if (v->is_null() && fields[i].type != Type::opt_f32) {
            // In the order of Type. The entry for opt_f32 only keeps the later ones in place,
            // since the condition above excludes that type.
            static constexpr std::string_view names[] = {"f32", "u32",        "a boolean",
                                                         "f32", "a sequence", "a filter kind"};
            wrong_type(*v, names[static_cast<int>(fields[i].type)]);
        }
    }
}

// Accepts two forms with the same result: {"type": "ring", "hz": 30} and ["ring", 30]. Both fill
// the same slots, so the checks and the construction are shared.
FxSpec read_one(const Json& v) {
    Values x;
    if (v.is_object()) {
        // The type is looked up before the other keys, wherever it stands in the object, because
        // the kind decides which field names are valid.
        auto t = v.find("type");
        if (t == v.end()) fail("missing field `type`", &v);
        std::size_t kind = kind_of(*t);
        const auto& fields = field_table()[kind];
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "type") continue;
            std::size_t i = 0;
            while (i < fields.size() && fields[i].name != it.key())
                ++i;
            if (i == fields.size())
                fail("unknown field `" + it.key() + "`, expected " + expected_fields(fields),
                     &it.value(), Where::key_end);
            x.v[i] = &it.value();
        }
        check_fields(fields, x, v);
        return make(kind, x);
    }
    if (v.is_array()) {
        if (v.empty()) fail("invalid length 0, expected an effect type and its fields", &v);
        std::size_t kind = kind_of(v[0]);
        const auto& fields = field_table()[kind];
        // The extra one is the name itself: an echo has three fields, so four elements at most.
        // This also keeps the loop below within the slots of Values.
        if (v.size() > fields.size() + 1)
            fail("invalid length " + std::to_string(v.size()) + ", expected at most " +
                     std::to_string(fields.size() + 1) + " elements for `" +
                     std::string(KIND_NAMES[kind]) + "`",
                 &v);
        // A shorter array leaves its last fields absent: ["ring", 30] gets the default mix of 1. A
        // field in the middle can't be skipped with null, except for `buzz`.
        for (std::size_t i = 1; i < v.size(); ++i)
            x.v[i - 1] = &v[i];
        check_fields(fields, x, v);
        return make(kind, x);
    }
    wrong_type(v, "an effect object or array");
}

// Every effect holds its lines for good, so the length of a list is what bounds a chain's memory;
// its cost bounds the chain's processor time.
FxList read_many(const Json& v) {
    if (!v.is_array()) wrong_type(v, "a sequence");
    if (v.size() > FxChain::MAX_EFFECTS)
        fail("invalid length " + std::to_string(v.size()) + ", expected at most " +
                 std::to_string(FxChain::MAX_EFFECTS) + " effects",
             &v);
    FxList out;
    out.reserve(v.size());
    for (const auto& e : v)
        out.push_back(read_one(e));
    // Summed after reading, because a chorus costs more with each voice. The figures in the
    // message repeat those of cost by hand and have to be changed together with them.
    if (uint32_t c = cost(out); c > COST_BUDGET)
        fail("invalid value: effects costing " + std::to_string(c) + ", expected at most " +
                 std::to_string(COST_BUDGET) +
                 " (a voice costs 80, a pitch 10, each chorus voice 10, any other effect 4 to 8)",
             &v);
    return out;
}

// Runs f and passes on its result, or the message of the Fault it threw, followed by the position
// if `where` is given. Other exceptions, such as a failed allocation, pass through.
template <class F>
auto guarded(F&& f, const TextPositions* where) -> std::expected<decltype(f()), std::string> {
    try {
        return f();
    } catch (const Fault& e) {
        if (!where) return std::unexpected(e.message);
        return std::unexpected(e.message + where->impl().describe(e.at, e.where));
    }
}

} // namespace

uint32_t cost(const FxSpec& spec) {
    // Index by kind, in declared order; a chorus adds PITCH per voice.
    constexpr uint32_t PITCH = 10;
    // A voice, a pitch and a chorus of three voices come to 80 + 10 + 32 = 122.
    constexpr std::array<uint32_t, 16> BY_KIND = {
        PITCH, 80, 4, 6, 4, 4, 4, 4, 6, 4, 4, 8, 6, 2, 4, 4,
    };
    uint32_t c = BY_KIND[spec.index()];
    // The table holds only the base of 2 for a chorus, so three voices make 2 + 3 * 10 = 32.
    if (const auto* ch = std::get_if<FxSpec::Chorus>(&spec.kind))
        c += PITCH * uint32_t(ch->semitones.size());
    return c;
}

uint32_t cost(std::span<const FxSpec> list) {
    uint32_t sum = 0;
    for (const auto& s : list)
        sum += cost(s);
    return sum;
}

std::span<const std::string_view> kind_names() { return KIND_NAMES; }

std::string_view FxSpec::type_name() const { return KIND_NAMES[kind.index()]; }

std::expected<FxSpec, std::string> read_spec(const Json& v) {
    return guarded([&] { return read_one(v); }, nullptr);
}
std::expected<FxList, std::string> read_list(const Json& v) {
    return guarded([&] { return read_many(v); }, nullptr);
}
// Null succeeds with an empty optional, while an empty array succeeds with an empty list, so
// callers can tell "not given" from "no effects".
std::expected<std::optional<FxList>, std::string> read_optional_list(const Json& v) {
    return guarded(
        [&]() -> std::optional<FxList> {
            if (v.is_null()) return std::nullopt;
            return read_many(v);
        },
        nullptr);
}

std::expected<FxSpec, std::string> read_spec(const Json& v, const TextPositions& where) {
    return guarded([&] { return read_one(v); }, &where);
}
std::expected<FxList, std::string> read_list(const Json& v, const TextPositions& where) {
    return guarded([&] { return read_many(v); }, &where);
}
std::expected<std::optional<FxList>, std::string> read_optional_list(const Json& v,
                                                                     const TextPositions& where) {
    return guarded(
        [&]() -> std::optional<FxList> {
            if (v.is_null()) return std::nullopt;
            return read_many(v);
        },
        &where);
}

std::expected<FxSpec, std::string> spec_from_text(std::string_view text) {
    auto doc = parse_text(text);
    if (!doc) return std::unexpected(doc.error());
    // The positions refer to this text and this document, so both must stay alive until read_spec
    // has returned; the error string it gives back is complete by then.
    TextPositions where(text, *doc);
    return read_spec(*doc, where);
}

std::expected<FxList, std::string> list_from_text(std::string_view text) {
    auto doc = parse_text(text);
    if (!doc) return std::unexpected(doc.error());
    TextPositions where(text, *doc);
    return read_list(*doc, where);
}

FxSpec decode_spec(const Json& v) {
    auto r = read_spec(v);
    if (!r) throw DecodeError(r.error());
    // *r is an lvalue, so without the move the spec would be copied out.
    return std::move(*r);
}

FxList decode_list(const Json& v) {
    auto r = read_list(v);
    if (!r) throw DecodeError(r.error());
    return std::move(*r);
}

} // namespace fx
