#include "api/http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ApiPaths, AssetFilesAndImageSlots) {
    const std::string hash(64, 'a');
    struct Case {
        std::string path;
        bool asset;
        bool slot;
    };
    const Case cases[] = {
        {"/branding/icon/" + hash + ".webp", true, false},
        {"/branding/banner/" + hash + ".webp", true, false},
        {"/expressions/" + hash + ".webp", true, false},
        {"/branding/icon/" + hash.substr(1) + ".webp", false, false},
        {"/branding/icon/" + std::string(64, 'A') + ".webp", false, false},
        {"/expressions/" + hash + ".png", false, false},
        {"/branding/logo/" + hash + ".webp", false, false},
        {"/branding/icon", false, true},
        {"/branding/banner", false, true},
        {"/branding/icon/", false, false},
        {"/expressions/emoji/ok", false, true},
        {"/expressions/gif/" + std::string(32, 'z'), false, true},
        {"/expressions/gif/" + std::string(33, 'z'), false, false},
        {"/expressions/emoji/a", false, false},
        {"/expressions/emoji/Ok", false, false},
        {"/expressions/sticker/ok", false, false},
        {"/expressions/search", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tw::is_asset_file_path(c.path), c.asset) << c.path;
        EXPECT_EQ(tw::is_image_slot_path(c.path), c.slot) << c.path;
    }
}

}  // namespace
