#include "activities/video_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

constexpr const char* kCanonical = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";
constexpr const char* kHttps = "Use an HTTPS video link without credentials or a custom port";
constexpr const char* kPublic = "Use a public video host";
constexpr const char* kSite = "Use a YouTube video link";
constexpr const char* kDirectOnly = "Use a YouTube video or a direct MP4/WebM video link";

struct Case {
    std::string input;
    std::string url_or_error;
    std::string kind;  // empty: refused
};

TEST(VideoAddress, Table) {
    const Case cases[] = {
        // The same video through every site host and path form.
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=42&list=x#frag", kCanonical, "youtube"},
        {"https://youtu.be/dQw4w9WgXcQ?t=3", kCanonical, "youtube"},
        {"https://youtu.be//dQw4w9WgXcQ", kCanonical, "youtube"},
        {"https://youtube.com/embed/dQw4w9WgXcQ", kCanonical, "youtube"},
        {"https://m.youtube.com/shorts/dQw4w9WgXcQ", kCanonical, "youtube"},
        {"https://www.youtube.com/live/dQw4w9WgXcQ", kCanonical, "youtube"},
        {"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ", kCanonical, "youtube"},
        {"https://WWW.YouTube.COM./watch?x=1&v=dQw4w9WgXcQ&v=zzzzzzzzzzz", kCanonical, "youtube"},
        {"https://www.youtube.com:443/watch?v=dQw4w9WgXcQ", kCanonical, "youtube"},
        {"https://www.youtube.com/watch?v=dQw4w9WgXc%51", kCanonical, "youtube"},
        // Site addresses that name no video.
        {"https://www.youtube.com/watch/?v=dQw4w9WgXcQ", kSite, ""},
        {"https://www.youtube.com/embed/dQw4w9WgXcQ/extra", kSite, ""},
        {"https://www.youtube.com/watch?v=dQw4w9WgXc", kSite, ""},
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQQ", kSite, ""},
        {"https://www.youtube.com/watch?v=dQw4w9.gXcQ", kSite, ""},
        {"https://www.youtube.com/watch?vv=dQw4w9WgXcQ", kSite, ""},
        {"https://www.youtube.com/", kSite, ""},
        {"https://youtu.be/", kSite, ""},
        {"https://www.youtube.com/videos/dQw4w9WgXcQ", kSite, ""},
        // Scheme, credentials and ports.
        {"http://www.youtube.com/watch?v=dQw4w9WgXcQ", kHttps, ""},
        {"https://user@www.youtube.com/watch?v=dQw4w9WgXcQ", kHttps, ""},
        {"https://:secret@www.youtube.com/watch?v=dQw4w9WgXcQ", kHttps, ""},
        {"https://user:secret@cdn.example.com/a.mp4", kHttps, ""},
        {"https://www.youtube.com:8443/watch?v=dQw4w9WgXcQ", kHttps, ""},
        {"https://cdn.example.com:80/a.mp4", kHttps, ""},
        {"ftp://cdn.example.com/a.mp4", kHttps, ""},
        // Hosts that are not public.
        {"https://127.0.0.1/a.mp4", kPublic, ""},
        {"https://0x7f.1/a.mp4", kPublic, ""},
        {"https://2130706433/a.mp4", kPublic, ""},
        {"https://10.0.0.300/a.mp4", "invalid IPv4 address", ""},
        {"https://[::1]/a.mp4", kPublic, ""},
        {"https://[::ffff:127.0.0.1]/a.mp4", kPublic, ""},
        {"https://localhost/a.mp4", kPublic, ""},
        {"https://LOCALHOST./a.mp4", kPublic, ""},
        {"https://video.localhost/a.mp4", kPublic, ""},
        {"https://evillocalhost/a.mp4", kPublic, ""},
        {"https://nas.local/a.mp4", kPublic, ""},
        {"https://svc.internal/a.mp4", kPublic, ""},
        {"https://a.test/a.mp4", kPublic, ""},
        {"https://a.invalid/a.mp4", kPublic, ""},
        {"https://intranet/a.mp4", kPublic, ""},
        {"https://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93"
         "\xEF\xBD\x94/a.mp4",
         kPublic, ""},  // "localhost" in full-width letters
        {"https://nas\xEF\xBC\x8Elocal/a.mp4", kPublic, ""},  // a full-width full stop
        // Direct files.
        {"https://cdn.example.com/path/Clip.MP4?sig=abc#t=5", "https://cdn.example.com/path/Clip.MP4?sig=abc",
         "direct"},
        {"https://CDN.Example.com./v.webm", "https://cdn.example.com./v.webm", "direct"},
        {"https://cdn.example.com/a.m4v", "https://cdn.example.com/a.m4v", "direct"},
        {"https://cdn.example.com/a.mov", "https://cdn.example.com/a.mov", "direct"},
        {"https://b\xC3\xBC" "cher.example/a.mp4", "https://xn--bcher-kva.example/a.mp4", "direct"},
        {"https://cdn.example.com/\xC3\xA9t\xC3\xA9.mp4?q=\xC3\xA9", "https://cdn.example.com/%C3%A9t%C3%A9.mp4?q=%C3%A9",
         "direct"},
        {"https://cdn.example.com/a.mkv", kDirectOnly, ""},
        {"https://cdn.example.com/a.mp4/", kDirectOnly, ""},
        {"https://cdn.example.com/page?file=a.mp4", kDirectOnly, ""},
        // Not absolute.
        {"", "relative URL without a base", ""},
        {"/watch?v=dQw4w9WgXcQ", "relative URL without a base", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = normalize_video_url(Json(c.input));
        if (c.kind.empty()) {
            ASSERT_FALSE(got.has_value()) << got->url;
            EXPECT_EQ(got.error().message, c.url_or_error);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(got->url, c.url_or_error);
            EXPECT_EQ(got->kind, c.kind);
        }
    }
}

TEST(VideoAddress, LengthAndTypes) {
    std::string at_limit = "https://cdn.example.com/";
    at_limit += std::string(kVideoUrlMaxBytes - at_limit.size() - 4, 'a') + ".mp4";
    ASSERT_EQ(at_limit.size(), kVideoUrlMaxBytes);
    EXPECT_TRUE(normalize_video_url(Json(at_limit)).has_value());
    auto over = normalize_video_url(Json(at_limit + "4"));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, "Video link is too long");
    // Written out, a path grows by its escapes past the limit.
    std::string grows = "https://cdn.example.com/";
    for (int i = 0; i < 500; ++i) grows += "\xC3\xA9";
    grows += ".mp4";
    auto grown = normalize_video_url(Json(grows));
    ASSERT_FALSE(grown.has_value()) << grown->url;
    EXPECT_EQ(grown.error().message, "Video link is too long");
    for (const Json& wrong : {Json(), Json(42), Json::array({"https://youtu.be/dQw4w9WgXcQ"})}) {
        auto got = normalize_video_url(wrong);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "relative URL without a base");
    }
}

}  // namespace
}  // namespace tw
