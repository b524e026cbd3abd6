#include "platform/ipc/ipc.hpp"

#include <memory>

namespace platform::ipc {

void Commands::add(Command c) {
    std::lock_guard lk(mu_);
    std::string name = c.name;
    table_.insert_or_assign(std::move(name), std::move(c));
}

std::optional<Command> Commands::lookup(std::string_view name) const {
    std::lock_guard lk(mu_);
    auto it = table_.find(name);
    if (it == table_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Commands::names() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : table_)
        out.push_back(k);
    return out;
}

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

namespace {
std::mutex emit_mu;
std::shared_ptr<const Emit> EMITTER;
} // namespace

void emit(const std::string& event, const Json& payload) {
    std::shared_ptr<const Emit> e;
    {
        std::lock_guard lk(emit_mu);
        e = EMITTER;
    }
    if (e && *e) (*e)(event, payload);
}

void set_emitter(Emit e) {
    auto p = std::make_shared<const Emit>(std::move(e));
    std::lock_guard lk(emit_mu);
    EMITTER = std::move(p);
}

} // namespace platform::ipc
