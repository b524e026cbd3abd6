// The one narrow client of the voices service for community voices and custom-voice jobs: JSON
// calls, byte uploads and byte downloads, each blocking its (pool) thread for the whole
// exchange. Everything it needs comes from the library: the base, the agent, the install id
// and the bearer token.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "library/library.hpp"
#include "platform/http/http.hpp"
#include "platform/ipc/ipc.hpp"
#include "platform/json/json.hpp"

namespace community {

using Json = platform::json::Json;
using Bytes = platform::ipc::Bytes;

// The error of every operation and command here; the page gets {"code", "message"}.
struct ApiError {
    std::string code;
    std::string message;
    Json to_json() const;
    platform::ipc::Answer answer() const;
    bool operator==(const ApiError&) const = default;
};

template <class T> using Result = std::expected<T, ApiError>;

inline constexpr uint64_t MAX_REPLY = 10 * 1024 * 1024;
inline constexpr uint64_t MAX_BYTES = 20 * 1024 * 1024;
inline constexpr uint64_t MAX_PUBLIC = 2 * 1024 * 1024;

ApiError api_err(std::string_view code, std::string_view message);

// Refuses paths that could leave the family the command admitted: no leading "/", "..", its
// percent-encoded forms, a backslash, a fragment, a blank or any control byte.
bool path_ok(std::string_view path);

// none when not required; else "Bearer <token>", or the sign-in error.
Result<std::optional<std::string>> bearer(const library::Library& lib, bool required);
ApiError net(const platform::http::Error& e);
// A reply's JSON (null when empty, too long or not JSON) for a 2xx; else the service's error.
Result<Json> reply(platform::http::Response r);

Result<Json> call(const library::Library& lib, std::string_view method, std::string_view path,
                  std::optional<Json> body, bool auth, bool install);
Result<Json> put(const library::Library& lib, std::string_view path, Bytes bytes);
Result<Bytes> get_bytes(const library::Library& lib, std::string_view path);
Result<Bytes> get_public(const library::Library& lib, std::string_view path);

} // namespace community
