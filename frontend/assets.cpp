#include "frontend/assets.hpp"

// The blob that the build links in (see frontend/CMakeLists.txt).
extern "C" const uint8_t bc_asset_blob[];
extern "C" const uint8_t bc_asset_blob_end[];

namespace frontend {

const AssetTable& assets() {
    static const AssetTable table = AssetTable::from_blob(
        std::span<const uint8_t>(bc_asset_blob, size_t(bc_asset_blob_end - bc_asset_blob)));
    return table;
}

bool assets_are_placeholder() { return BC_ASSETS_PLACEHOLDER != 0; }

} // namespace frontend
