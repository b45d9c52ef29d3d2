/*
 * Tests the normalizer of call quality settings by starting from the default document, changing or
 * removing a value by JSON pointer, and reducing the result to one string. The table probes values
 * at and just past the limits and fixes which fault is reported first. The second test compares
 * whole normalized documents to show which keys survive.
 */
#include "community/call_quality.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tw::Json;

// Works on a fresh default, so a row differs from a valid document in one value. Indexing by
// pointer creates a missing member, so the key need not be in the default.
Json quality_with(const std::string& pointer, const Json& value) {
    Json quality = tw::default_call_quality();
    quality[Json::json_pointer(pointer)] = value;
    return quality;
}

// For "/camera/fps" this erases "fps" from the object at "/camera"; for "/screen" the parent
// pointer is the root, so the whole block goes.
Json quality_without(const std::string& pointer) {
    Json quality = tw::default_call_quality();
    const Json::json_pointer at(pointer);
    quality[at.parent_pointer()].erase(at.back());
    return quality;
}

std::string outcome(const Json& input) {
    auto normalized = tw::normalize_call_quality(input);
    return normalized ? "ok" : normalized.error().message;
}

TEST(CallQuality, EveryBoundAndTheOrderOfChecks) {
    struct Case {
        const char* name;
        Json input;
        std::string expected;
    };
    // An absent mode passes but a null one does not: the empty array and the null document get as
    // far as the bitrate check. A missing screen block is reported as height, the first field
    // checked in a block, and the message does not say which block failed.
    const std::vector<Case> cases = {
        {"default", tw::default_call_quality(), "ok"},
        {"music", quality_with("/audioMode", "music"), "ok"},
        {"music in capitals", quality_with("/audioMode", "MUSIC"), "Invalid audio mode"},
        {"null mode", quality_with("/audioMode", nullptr), "Invalid audio mode"},
        {"bad mode before bad bitrate",
         [] {
             // Needs two faults at once, which quality_with cannot build; the mode's message must
             // win.
             Json q = tw::default_call_quality();
             q["audioMode"] = "loud";
             q["audioBitrate"] = 5;
             return q;
         }(),
         "Invalid audio mode"},
        {"bitrate 16", quality_with("/audioBitrate", 16), "ok"},
        {"bitrate 510", quality_with("/audioBitrate", 510), "ok"},
        {"bitrate 15", quality_with("/audioBitrate", 15), "Invalid call quality: audioBitrate"},
        {"bitrate 511", quality_with("/audioBitrate", 511), "Invalid call quality: audioBitrate"},
        {"fractional bitrate", quality_with("/audioBitrate", 64.5), "Invalid call quality: audioBitrate"},
        {"bitrate as text", quality_with("/audioBitrate", "64"), "Invalid call quality: audioBitrate"},
        {"not an object", Json::array(), "Invalid call quality: audioBitrate"},
        {"null", Json(), "Invalid call quality: audioBitrate"},
        {"camera height 2160", quality_with("/camera/height", 2160), "ok"},
        {"camera height 2161", quality_with("/camera/height", 2161), "Invalid call quality: height"},
        {"camera height 239", quality_with("/camera/height", 239), "Invalid call quality: height"},
        {"camera fps 61", quality_with("/camera/fps", 61), "Invalid call quality: fps"},
        {"camera fps 4", quality_with("/camera/fps", 4), "Invalid call quality: fps"},
        {"camera bitrate 99", quality_with("/camera/bitrate", 99), "Invalid call quality: bitrate"},
        {"screen bitrate 12001", quality_with("/screen/bitrate", 12001), "Invalid call quality: bitrate"},
        {"negative screen fps", quality_with("/screen/fps", -30), "Invalid call quality: fps"},
        {"screen missing", quality_without("/screen"), "Invalid call quality: height"},
        {"camera fps missing", quality_without("/camera/fps"), "Invalid call quality: fps"},
    };
    for (const auto& c : cases) {
        // Many rows expect the same message, so the name tells which one failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.input), c.expected);
    }
}

TEST(CallQuality, NormalisingDropsVoiceModeAndUnknownKeys) {
    // Normalizing a document that is already normal changes nothing.
    EXPECT_EQ(*tw::normalize_call_quality(tw::default_call_quality()), tw::default_call_quality());
    Json voice = quality_with("/audioMode", "voice");
    // Unknown keys are planted at the top and inside a block, so both levels must be filtered for
    // the result to equal the default.
    voice["extra"] = true;
    voice["camera"]["zoom"] = 2;
    EXPECT_EQ(*tw::normalize_call_quality(voice), tw::default_call_quality());
    Json music = quality_with("/audioMode", "music");
    EXPECT_EQ(*tw::normalize_call_quality(music), music);
}

}  // namespace
