#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ipc/ipc.hpp"

namespace community {

// Registers this folder's front-end commands in the command table.
void register_commands(platform::ipc::Commands& table);

// The service path of an upload part, or the refusal's message ("Bad part."). For chunks the
// number, file and upload id come from their headers.
struct ChunkHeaders {
    std::string file, upload, n;
};
std::optional<std::string> upload_path(std::string_view job, std::string_view part,
                                       const std::optional<ChunkHeaders>& chunk);
// An unsigned 32-bit number: decimal digits, optionally after one "+".
std::optional<uint32_t> parse_u32(std::string_view s);
// Percent-encodes every byte outside the unreserved set, upper-case hex.
std::string encode(std::string_view s);

} // namespace community
