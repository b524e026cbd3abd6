// The update manifest's reading and the version order: no I/O, so that a fuzzer can reach it.
#include "desktop/updater.hpp"

#include <cctype>
#include <charconv>

#include "platform/json/json.hpp"

namespace desktop::updater {

namespace pj = platform::json;
using Json = platform::ipc::Json;

namespace {

#if defined(__x86_64__)
// The middle part of the manifest's platform keys, as in "linux-x86_64-deb"; a changed spelling
// would no longer match the published entries.
constexpr const char* ARCH = "x86_64";
#elif defined(__aarch64__)
constexpr const char* ARCH = "aarch64";
#else
constexpr const char* ARCH = "unknown";
#endif

// True for an empty text as well. The unsigned char matters: isspace is undefined for negative
// values, which bytes above 127 may be as plain char.
bool is_blank(std::string_view s) {
    for (unsigned char c : s)
        if (!std::isspace(c)) return false;
    return true;
}

bool is_digits(std::string_view s) {
    // Without this an empty text would pass as a number, since the loop would find nothing wrong.
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!std::isdigit(c)) return false;
    return true;
}

// One part of major.minor.patch. "0" passes and "01" doesn't; a value past 64 bits, such as
// 18446744073709551616, is refused by from_chars rather than wrapped.
std::optional<uint64_t> number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Walks the parts between dots. An empty part fails, so "a..b", ".a" and "a." are all refused.
bool identifiers_ok(std::string_view s, bool numeric_no_zero) {
    if (s.empty()) return false;
    size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        auto id =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        for (unsigned char c : id)
            if (!std::isalnum(c) && c != '-') return false;
        // Applies to the pre-release only: "rc.01" is refused there, while the same text passes as
        // build metadata. "0a" passes in both, as it isn't all digits.
        if (numeric_no_zero && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Compares part by part until one differs: for "beta.2" and "beta.11" the first parts are equal,
// then 2 is below 11 and the result is -1.
int compare_identifiers(std::string_view a, std::string_view b) {
    size_t ia = 0, ib = 0;
    while (ia <= a.size() && ib <= b.size()) {
        auto da = a.find('.', ia), db = b.find('.', ib);
        auto x = a.substr(ia, da == std::string_view::npos ? std::string_view::npos : da - ia);
        auto y = b.substr(ib, db == std::string_view::npos ? std::string_view::npos : db - ib);
        bool nx = is_digits(x), ny = is_digits(y);
        int c = 0;
        if (nx && ny) {
            // Compares digits as text, so that a number of any length works without overflow.
            // Fewer digits means smaller; with equal lengths, text order is number order.
            c = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
        } else if (nx != ny) {
            c = nx ? -1 : 1; // numeric identifiers sort before alphanumeric ones
        } else {
            c = x.compare(y);
        }
        if (c != 0) return c < 0 ? -1 : 1;
        bool end_a = da == std::string_view::npos, end_b = db == std::string_view::npos;
        // All parts so far were equal, so the text that ends first is the lower one: "alpha" comes
        // before "alpha.1".
        if (end_a || end_b) return end_a == end_b ? 0 : (end_a ? -1 : 1);
        ia = da + 1;
        ib = db + 1;
    }
    return 0;
}

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)" -> "YYYY-MM-DD".
std::optional<std::string> rfc3339_date(std::string_view t) {
    // Takes absolute positions in t and answers false past its end, so the zone check below can
    // probe without a length test of its own.
    auto digits = [&](size_t at, size_t n) {
        if (at + n > t.size()) return false;
        for (size_t i = at; i < at + n; ++i)
            if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
        return true;
    };
    // Does no checks: digits must have accepted the same range first.
    auto val = [&](size_t at, size_t n) {
        int v = 0;
        for (size_t i = at; i < at + n; ++i)
            v = v * 10 + (t[i] - '0');
        return v;
    };
    // The shortest valid time, such as "2024-05-01T12:00:00Z", has 20 characters. The length is
    // tested first, which keeps the fixed positions after it within the text.
    if (t.size() < 20 || !digits(0, 4) || t[4] != '-' || !digits(5, 2) || t[7] != '-' ||
        !digits(8, 2) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2) ||
        t[13] != ':' || !digits(14, 2) || t[16] != ':' || !digits(17, 2))
        return std::nullopt;
    int year = val(0, 4), month = val(5, 2), day = val(8, 2);
    // February has 29 here; the leap-year test that follows turns the 29th down in other years, so
    // 2023-02-29 fails and 2024-02-29 passes.
    static constexpr int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > DAYS[month - 1]) return std::nullopt;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return std::nullopt;
    // 60 is allowed for seconds because RFC 3339 has leap seconds.
    if (val(11, 2) > 23 || val(14, 2) > 59 || val(17, 2) > 60) return std::nullopt;
    size_t i = 19;
    if (i < t.size() && t[i] == '.') {
        ++i;
        size_t from = i;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
            ++i;
        // A dot must be followed by at least one digit.
        if (i == from) return std::nullopt;
    }
    std::string_view zone = t.substr(i);
    // i stands on the zone's first character. In "+05:30" the hours begin at i + 1 and the minutes
    // at i + 4.
    bool zone_ok =
        zone == "Z" || zone == "z" ||
        (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(i + 1, 2) &&
         zone[3] == ':' && digits(i + 4, 2) && val(i + 1, 2) <= 23 && val(i + 4, 2) <= 59);
    if (!zone_ok) return std::nullopt;
    // The date isn't shifted to UTC: "2024-05-01T23:30:00-05:00" gives 2024-05-01, although it is
    // 2 May in UTC by then.
    return std::string(t.substr(0, 10));
}

} // namespace

std::optional<Version> parse_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    Version v;
    // The build part is cut off before the dash is looked for, because it may contain dashes
    // itself: "1.2.3+a-b" has the build "a-b" and no pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!identifiers_ok(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!identifiers_ok(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    auto d2 = text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto a = number(text.substr(0, d1)), b = number(text.substr(d1 + 1, d2 - d1 - 1)),
         c = number(text.substr(d2 + 1));
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

int compare(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // So 1.0.0-rc.1 is below 1.0.0, and someone running the candidate is offered the release.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1; // a release is higher
    if (int c = compare_identifiers(a.pre, b.pre); !a.pre.empty() && c != 0) return c;
    // A build part ranks above none: 1.0.0+5 is higher than 1.0.0, so read_manifest offers it as
    // an update.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    if (a.build.empty()) return 0;
    return compare_identifiers(a.build, b.build);
}

// read_manifest appends this text to the platform key, so it must match the manifest's spelling.
std::string_view kind_name(Kind k) {
    switch (k) {
    case Kind::AppImage:
        return "appimage";
    case Kind::Deb:
        return "deb";
    case Kind::None:
        break;
    }
    return "";
}

std::expected<std::optional<Update>, std::string>
read_manifest(std::string_view body, std::string_view current, Kind kind) {
    auto running = parse_version(current);
    if (!running)
        return std::unexpected("the running version " + std::string(current) + " isn't valid");
    auto doc = pj::parse(body);
    if (!doc) return std::unexpected("the update manifest isn't JSON: " + doc.error());
    if (!doc->is_object())
        return std::unexpected(std::string("the update manifest isn't an object"));
    // Has three outcomes: the text, nothing for a missing or null key, and an error for any other
    // type. Callers therefore test first for an error, then for a value.
    auto text = [&](const Json& o,
                    const char* key) -> std::expected<std::optional<std::string>, std::string> {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) return std::optional<std::string>();
        if (!it->is_string())
            return std::unexpected("the update manifest's " + std::string(key) + " isn't text");
        return std::optional<std::string>(it->get<std::string>());
    };
    auto version = text(*doc, "version");
    if (!version) return std::unexpected(version.error());
    if (!*version) return std::unexpected(std::string("the update manifest has no version"));
    auto offered = parse_version(**version);
    if (!offered)
        return std::unexpected("the update manifest's version " + **version +
                               " isn't a semantic version");
    auto notes = text(*doc, "notes");
    if (!notes) return std::unexpected(notes.error());
    auto pub = text(*doc, "pub_date");
    if (!pub) return std::unexpected(pub.error());

    Update u;
    std::string v = **version;
    // Strips what parse_version skips, so "v1.4.0" is kept and shown as "1.4.0".
    while (!v.empty() && v.front() == 'v')
        v.erase(0, 1);
    u.version = v;
    u.current = std::string(current);
    // Blank notes are treated as missing, which update_info passes on as null.
    if (*notes && !is_blank(**notes)) u.notes = **notes;
    if (*pub) {
        u.date = rfc3339_date(**pub);
        // The date may be absent, but a malformed one fails the whole manifest.
        if (!u.date)
            return std::unexpected("the update manifest's pub_date " + **pub +
                                   " isn't an RFC 3339 time");
    }

    // Without a platforms object, the address and signature are read from the top level of the
    // manifest.
    const Json* entry = &*doc;
    if (auto p = doc->find("platforms"); p != doc->end() && !p->is_null()) {
        if (!p->is_object())
            return std::unexpected(std::string("the update manifest's platforms isn't an object"));
        std::string base = std::string("linux-") + ARCH;
        std::vector<std::string> keys;
        // The most specific key goes first: a Debian install on x86_64 tries "linux-x86_64-deb",
        // then "linux-x86_64". The error for a missing package names the first one.
        if (kind != Kind::None) keys.push_back(base + "-" + std::string(kind_name(kind)));
        keys.push_back(base);
        entry = nullptr;
        for (auto& k : keys)
            if (auto e = p->find(k); e != p->end()) {
                // The first key present decides, whatever its value: a null under the specific key
                // leads to the error below, not to the general entry.
                entry = &*e;
                break;
            }
        if (!entry)
            return std::unexpected("the update manifest has no package for " + keys.front());
        if (!entry->is_object())
            return std::unexpected(
                std::string("the update manifest's platform entry isn't an object"));
    }
    auto url = text(*entry, "url");
    auto sig = text(*entry, "signature");
    if (!url) return std::unexpected(url.error());
    if (!sig) return std::unexpected(sig.error());
    if (!*url || !*sig)
        return std::unexpected(
            std::string("the update manifest has no package address or signature"));
    u.url = **url;
    u.signature = **sig;

    // Compared last, so a manifest with a missing address or a wrong type is reported even when it
    // offers nothing newer. An equal or older version gives nullopt, so this path never
    // downgrades.
    if (compare(*offered, *running) <= 0) return std::optional<Update>();
    return std::optional<Update>(std::move(u));
}

} // namespace desktop::updater
