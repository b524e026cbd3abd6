#include "app/commands.hpp"

#include <map>
#include <mutex>

namespace app {

namespace {
std::mutex table_mu;
std::map<std::string, Command, std::less<>>& table() {
    static std::map<std::string, Command, std::less<>> t;
    return t;
}
} // namespace

Args::Args(const Request& req) : req_(req) {}

const Json* Args::find(std::string_view key) const {
    if (!req_.args || !req_.args->is_object()) return nullptr;
    auto it = req_.args->find(key);
    return it == req_.args->end() ? nullptr : &*it;
}

void Args::missing(std::string_view key) const {
    throw ArgError("command " + req_.name + " missing required key " + std::string(key));
}

void Args::invalid(std::string_view key, std::string_view why) const {
    throw ArgError("invalid args `" + std::string(key) + "` for command `" + req_.name +
                   "`: " + std::string(why));
}

std::expected<std::string, std::string> header(const Request& req, std::string_view name) {
    auto it = req.headers.find(std::string(name));
    if (it != req.headers.end()) {
        bool plain = true;
        for (unsigned char c : it->second)
            if (!(c == 0x09 || (c >= 0x20 && c <= 0x7E))) plain = false;
        if (plain) return it->second;
    }
    return std::unexpected("missing " + std::string(name));
}

std::expected<Bytes, std::string> raw_body(const Request& req) {
    if (req.body) return *req.body;
    return std::unexpected(std::string("expected raw bytes"));
}

void add_command(Command c) {
    std::lock_guard lk(table_mu);
    std::string name = c.name;
    table().insert_or_assign(std::move(name), std::move(c));
}

const Command* find_command(std::string_view name) {
    std::lock_guard lk(table_mu);
    auto it = table().find(name);
    return it == table().end() ? nullptr : &it->second;
}

std::vector<std::string> command_names() {
    std::lock_guard lk(table_mu);
    std::vector<std::string> out;
    for (const auto& [k, v] : table()) out.push_back(k);
    return out;
}

} // namespace app
