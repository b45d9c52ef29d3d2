/*
 * Checks the steps of a GIF search one by one: reading the search text from a query string,
 * building the service URL, judging media hosts, turning the service's reply into the client's,
 * and charging the shared budget. Each step is called directly on strings and values, so nothing
 * is sent over a network. Replies are built by item() and service_reply(), and the tests then
 * spoil one part of them at a time.
 */
#include "api/gif_search_proxy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tw::Json;

TEST(GifSearch, SearchTextFromTheQuery) {
    // Each %C3%A9 decodes to one two-byte character. The cut is at 100 characters, not bytes: 150
    // of them become 100, which is 200 bytes.
    std::string long_text;
    for (int i = 0; i < 150; ++i) long_text += "%C3%A9";
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "\xC3\xA9";
    // Only a parameter named exactly "q" counts, and the first one wins; the name is decoded too,
    // so %71 matches. A plus sign becomes a space and spaces are not trimmed. Bytes that are not
    // UTF-8 become U+FFFD, while an incomplete escape such as %zz stays as typed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"q=", ""},
        {"q", ""},
        {"x=cat", ""},
        {"qq=cat&Q=dog", ""},
        {"q=a+b", "a b"},
        {"q=+cat+", " cat "},
        {"x=1&q=cat&q=dog", "cat"},
        {"%71=hi", "hi"},
        {"q=a%26b%3Dc", "a&b=c"},
        {"q=%E2%82%AC", "\xE2\x82\xAC"},
        {"q=%FF%", "\xEF\xBF\xBD%"},
        {"q=%zz%4", "%zz%4"},
        {"q=" + long_text, hundred},
        {"q=" + std::string(150, 'a'), std::string(100, 'a')},
    };
    for (const auto& [query, text] : cases) EXPECT_EQ(tw::gif_search_text(query), text) << query;
}

TEST(GifSearch, ServiceUrlPicksTheEndpointAndEncodesParameters) {
    const tw::GifService service{"https://127.0.0.1:9", "example.test"};
    // An empty text selects the trending list but still sends an empty q. The & and = in the key
    // are escaped, or "y=1" would become a parameter of its own.
    EXPECT_EQ(tw::gif_service_url(service, "k&y=1", ""),
              "https://127.0.0.1:9/v1/gifs/trending?api_key=k%26y%3D1&limit=24&rating=pg&q=");
    EXPECT_EQ(tw::gif_service_url(service, "key", "a b/\xE2\x82\xAC*-._~"),
              "https://127.0.0.1:9/v1/gifs/search?api_key=key&limit=24&rating=pg&q=a+b%2F%E2%82%AC*-._%7E");
}

TEST(GifSearch, MediaHosts) {
    // Accepted is "media", then digits or nothing, then a dot and the exact domain. The refused
    // hosts each break one part of that, at the front, in the middle or at the end.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"media.giphy.com", true},     {"media0.giphy.com", true},          {"media42.giphy.com", true},
        {"giphy.com", false},          {"media.giphy.com.evil.test", false}, {"xmedia.giphy.com", false},
        {"media1a.giphy.com", false},  {"a.media.giphy.com", false},        {"media.sub.giphy.com", false},
        {"media-1.giphy.com", false},  {"mediagiphy.com", false},           {"media.giphyxcom", false},
        {"media.evilgiphy.com", false},
    };
    for (const auto& [host, ok] : cases) EXPECT_EQ(tw::is_gif_media_host(host, "giphy.com"), ok) << host;
}

Json item(std::string preview, std::string original) {
    return Json{{"id", "x"},
                {"images", {{"fixed_height", {{"url", std::move(preview)}}}, {"original", {{"url", std::move(original)}}}}}};
}

std::string service_reply(std::vector<Json> items) { return Json{{"data", std::move(items)}}.dump(); }

TEST(GifSearch, ReplyItemsAreProjectedInOrder) {
    Json first = item("https://media1.giphy.com/p.gif", "https://media.giphy.com/o.gif");
    // A numeric ID must come through as a number. The rating is not passed on, and the second item
    // shows that a missing ID or title becomes null.
    first["id"] = 7;
    first["title"] = "Cat";
    first["rating"] = "g";
    Json second = item("https://media2.giphy.com/p2.gif?cid=1", "https://media2.giphy.com/o2.gif");
    second.erase("id");
    auto reply = tw::gif_search_reply(service_reply({first, second}), "giphy.com");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->dump(), R"({"configured":true,"items":[)"
                             R"({"id":7,"preview":"https://media1.giphy.com/p.gif","title":"Cat","url":"https://media.giphy.com/o.gif"},)"
                             R"({"id":null,"preview":"https://media2.giphy.com/p2.gif?cid=1","title":null,"url":"https://media2.giphy.com/o2.gif"}]})");
    auto empty = tw::gif_search_reply(R"({"data":[],"meta":{}})", "giphy.com");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), R"({"configured":true,"items":[]})");
}

TEST(GifSearch, OneBadItemFailsTheSearch) {
    const std::string good = "https://media.giphy.com/a.gif";
    // The part before the letters is 24 characters long, so this address is exactly 2,048, the
    // longest accepted.
    const std::string path_2048 = "https://media.giphy.com/" + std::string(2048 - 24, 'a');
    ASSERT_TRUE(tw::gif_search_reply(service_reply({item(path_2048, good)}), "giphy.com"));
    Json no_preview = item(good, good);
    no_preview["images"].erase("fixed_height");
    struct Case {
        std::string body;
        std::string message;
    };
    // An empty message means the reply is accepted. 25 items are one more than the service is
    // asked for. Of the address with spaces, 24 + 10 + 2,000 = 2,034 characters arrive, but each
    // space is written as %20, which makes 2,054. Backslashes and upper-case hosts pass because
    // addresses are judged after parsing.
    const std::vector<Case> cases = {
        {service_reply(std::vector<Json>(25, item(good, good))), "Invalid GIF response"},
        {R"({"meta":{}})", "Invalid GIF response"},
        {R"({"data":{}})", "Invalid GIF response"},
        {service_reply({item(good, good), item("http://media.giphy.com/a.gif", good)}), "Invalid GIF media URL"},
        {service_reply({item(good, "https://user@media.giphy.com/a.gif")}), "Invalid GIF media URL"},
        {service_reply({item(good, "https://:pw@media.giphy.com/a.gif")}), "Invalid GIF media URL"},
        {service_reply({item(good, "https://media.giphy.com.evil.test/a.gif")}), "Invalid GIF media URL"},
        {service_reply({item("https://cdn.example.test/a.gif", good)}), "Invalid GIF media URL"},
        {service_reply({item(path_2048 + "a", good)}), "Invalid GIF media URL"},
        // Judged as written out: its spaces grow it past the limit.
        {service_reply({item("https://media.giphy.com/" + std::string(10, ' ') + std::string(2000, 'a'), good)}),
         "Invalid GIF media URL"},
        {service_reply({item(good, "https:\\\\media.giphy.com\\a.gif")}), ""},
        {service_reply({item(good, "https://MEDIA2.Giphy.COM/a.gif")}), ""},
        {service_reply({item(good, "https://media.giphy.com:99999/a.gif")}), "invalid port number"},
        {service_reply({item(good, "/a.gif")}), "relative URL without a base"},
    };
    for (const auto& c : cases) {
        auto reply = tw::gif_search_reply(c.body, "giphy.com");
        if (c.message.empty()) {
            EXPECT_TRUE(reply) << c.body.substr(0, 200) << ": " << reply.error().message;
            continue;
        }
        ASSERT_FALSE(reply) << c.body.substr(0, 200);
        EXPECT_EQ(reply.error().message, c.message) << c.body.substr(0, 200);
    }
    // A missing address is the empty text, which the URL parser refuses.
    for (const std::string& body : {service_reply({no_preview}), std::string("{\"data\":[1]}"), std::string("{\"data\"")}) {
        auto reply = tw::gif_search_reply(body, "giphy.com");
        ASSERT_FALSE(reply) << body;
        // The exact wording is left open; it only has to differ from the answer for an address
        // that was read but not allowed.
        EXPECT_NE(reply.error().message, "Invalid GIF media URL") << body;
    }
}

TEST(GifSearch, ServerBudgetIsAFixedWindowOf120) {
    tw::CountingWindow budget;
    // The charges fall between 1000 and 1029, and the window runs from the first. 1059 is
    // therefore refused and 1060 starts afresh, although the charges made at 1029 are only 31
    // seconds old.
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(tw::charge_gif_budget(budget, 1000 + i / 4)) << i;
    for (std::uint64_t now : {1030, 1059}) {
        auto refused = tw::charge_gif_budget(budget, now);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "GIF search budget exceeded");
    }
    EXPECT_TRUE(tw::charge_gif_budget(budget, 1060));
    EXPECT_EQ(budget.start, 1060u);
    EXPECT_EQ(budget.count, 1u);
}

}  // namespace
