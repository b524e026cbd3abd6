/*
 * Ties parsed JSON values to byte offsets in their text, so that a message can name a line and
 * column. Scanner lists the values of the text in document order, and assign walks the parsed tree
 * alongside, pairing the two purely by position; this works only while the tree iterates object
 * members in text order. The results are keyed by the address of each Json, so the document must
 * not be moved or rebuilt while positions are looked up. parse_text uses Scanner alone, to place a
 * duplicate key.
 */
#include "fx/text_positions.hpp"

#include <set>

namespace fx {

using platform::json::Json;

namespace {

struct Node {
    std::size_t end = 0;
    // 0 means the value has no key (the root or an array element); a real key ends at offset 3 at
    // the earliest, as in {"":1}.
    std::size_t key_end = 0;
};

// Walks text that the JSON parser accepted and lists, in document order, where each value
// ends. With `find_duplicate` it stops at the first key repeated within one object. It recurses
// once per level, so it stops below the depth the parser accepts: a deeper text (which the
// parser refuses) is never walked to its bottom.
class Scanner {
public:
    Scanner(std::string_view t, bool find_duplicate) : t_(t), dup_(find_duplicate) {}
    std::vector<Node> nodes;
    std::optional<std::size_t> duplicate_at;

    void run() {
        ws();
        value(0, 0);
    }

private:
    std::string_view t_;
    bool dup_;
    std::size_t p_ = 0;

    void ws() {
        while (p_ < t_.size() &&
               (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r'))
            ++p_;
    }
    std::string string() {
        std::string s;
        ++p_; // opening quote
        while (p_ < t_.size() && t_[p_] != '"') {
            // A backslash is copied along with the character after it, so an escaped quote does
            // not end the string.
            if (t_[p_] == '\\' && p_ + 1 < t_.size()) s += t_[p_++];
            s += t_[p_++];
        }
        ++p_;
        return s;
    }
    bool value(std::size_t key_end, std::size_t depth) {
        // An index, not a reference: the recursive calls push to nodes and may reallocate it. The
        // node is added before its children so that parents come first, and its end is filled in
        // once they are done.
        std::size_t me = nodes.size();
        nodes.push_back(Node{0, key_end});
        if (p_ >= t_.size()) return false;
        if (depth > platform::json::MAX_DEPTH) return false;
        char c = t_[p_];
        if (c == '{') {
            ++p_;
            std::set<std::string> seen;
            ws();
            while (p_ < t_.size() && t_[p_] != '}') {
                std::string key = string();
                std::size_t kend = p_;
                // In {"a":1,"a":2} the second insert fails and duplicate_at becomes 10, just past
                // the second key.
                if (dup_ && !seen.insert(key).second) {
                    duplicate_at = kend;
                    return false;
                }
                ws();
                ++p_; // ':'
                ws();
                if (!value(kend, depth + 1)) return false;
                ws();
                if (p_ < t_.size() && t_[p_] == ',') ++p_;
                ws();
            }
            ++p_;
        } else if (c == '[') {
            ++p_;
            ws();
            while (p_ < t_.size() && t_[p_] != ']') {
                if (!value(0, depth + 1)) return false;
                ws();
                if (p_ < t_.size() && t_[p_] == ',') ++p_;
                ws();
            }
            ++p_;
        } else if (c == '"') {
            string();
        } else {
            while (p_ < t_.size() && t_[p_] != ',' && t_[p_] != '}' && t_[p_] != ']' &&
                   t_[p_] != ' ' && t_[p_] != '\n' && t_[p_] != '\t' && t_[p_] != '\r')
                ++p_;
        }
        nodes[me].end = p_;
        return true;
    }
};

// Lines count from 1. The column is the number of bytes from the line start to the offset, which
// for an end offset is the 1-based column of the last byte: offset 10 on the first line gives
// column 10.
std::string position(std::string_view text, std::size_t offset) {
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n') {
            ++line;
            start = i + 1;
        }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - start);
}

// i is shared by the whole recursion, so each value takes the next node: for [1,2] the array takes
// node 0 and its elements nodes 1 and 2.
void assign(const Json& v, const std::vector<Node>& nodes, std::size_t& i, TextPositions::Impl& out,
            std::size_t depth = 0) {
    if (i >= nodes.size() || depth > platform::json::MAX_DEPTH) return;
    const Node& n = nodes[i++];
    out.value_end[&v] = n.end;
    if (n.key_end) out.key_end[&v] = n.key_end;
    if (v.is_object() || v.is_array())
        for (const auto& child : v)
            assign(child, nodes, i, out, depth + 1);
}

} // namespace

std::string TextPositions::Impl::describe(const Json* at, Where where) const {
    const auto& table = where == Where::key_end ? key_end : value_end;
    auto it = table.find(at);
    if (it == table.end()) return {};
    return position(text, it->second);
}

TextPositions::TextPositions(std::string_view text, const Json& root) : impl_(new Impl) {
    // Only a view is kept, so the caller's text must outlive this object.
    impl_->text = text;
    Scanner s(text, false);
    s.run();
    std::size_t i = 0;
    assign(root, s.nodes, i, *impl_);
}

TextPositions::~TextPositions() = default;

std::expected<Json, std::string> parse_text(std::string_view text) {
    auto doc = platform::json::parse(text);
    // Only a duplicate-key error, recognised by the start of its message, is worth a second pass;
    // success and other errors return as they are.
    if (doc || doc.error().rfind("duplicate field", 0) != 0) return doc;
    Scanner s(text, true);
    s.run();
    if (s.duplicate_at) return std::unexpected(doc.error() + position(text, *s.duplicate_at));
    return doc;
}

} // namespace fx
