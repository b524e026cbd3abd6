// Model files: a voice's networks as stored in its folder. A sealed file is
//   "BCMF" | version 1 | salt (16) | nonce (12) | AES-256-GCM ciphertext | tag (16)
// with the key derived by HKDF-SHA256 from the model key, the salt and the file's name, and the
// 33-byte header as associated data, so a file renamed to another network fails to open.
// A file without the magic is taken as a plain ONNX model.
//
// Any offline scheme keeps its key inside the program: this keeps casual copies of the
// networks from being reused, it does not protect them from a determined reader.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voice {

using Bytes = std::vector<uint8_t>;

// The key model files are sealed with: the build setting BRINDLECAST_MODEL_KEY, with a
// documented default. Never logged.
std::string_view model_key();

// The plain network bytes of a model file, or why it can't be read.
std::expected<Bytes, std::string> open_model(std::span<const uint8_t> file,
                                             std::string_view file_name,
                                             std::string_view key = model_key());
// Seals plain network bytes for the given file name (random salt and nonce).
Bytes seal_model(std::span<const uint8_t> plain, std::string_view file_name,
                 std::string_view key = model_key());

// Reads and opens folder/file_name; the name must be a plain file name, since it comes from
// voice descriptions written by the service and by community records.
std::expected<Bytes, std::string> read_model(const std::string& folder, std::string_view file_name,
                                             std::string_view key = model_key());

// The downloads' file-name rule: ASCII letters, digits, "-", "_" and "." only, not empty, and
// not "." or "..".
bool is_plain_file_name(std::string_view name);

} // namespace voice
