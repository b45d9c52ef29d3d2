// GET "/expressions/search" against the real server, with a GIF service
// served over TLS on the loopback and trusted through a test authority.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "canned_host.hpp"
#include "realtime_support.hpp"
#include "support/net.hpp"

namespace {

using namespace twtest;
using tw::Json;

// The same body is expected for bad media and for a spent server budget, so the tests tell the two
// causes apart by their setup, not by the answer.
constexpr const char* kGeneric = R"({"error":"Request rejected. Check access and request details."})";

struct GifCommunity : RealtimeCommunity {
    std::vector<dev::SigningKeyPair> members;

    // The keys are made before seed runs because its callback reads them. The count must be at
    // least 1, as the first key becomes the owner.
    explicit GifCommunity(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) members.push_back(dev::new_signing_key_pair());
        seed([&](Json& state) {
            state["ownerId"] = dev::key_id(members[0]);
            state["members"] = Json::array();
            for (const auto& m : members) state["members"].push_back({{"id", dev::key_id(m)}});
        });
    }
};

// The status and the body.
using Answer = std::pair<std::string, std::string>;

Answer search(const Server& server, const std::string& ticket, const std::string& query) {
    auto r = curl({"-s", "-H", "Authorization: Bearer " + ticket, "-w", "\n%{http_code}",
                   server.url("/expressions/search" + query)});
    // The last newline is the one added by -w, so newlines inside the body stay with it. When curl
    // gets no answer the status is 000.
    const auto cut = r.out.rfind('\n');
    return {r.out.substr(cut + 1), r.out.substr(0, cut)};
}

// `count` searches one after the other by one curl, whose start is paid
// once: the server's budget counts a minute, and a curl started for each
// search could take longer than that on a loaded machine.
std::vector<Answer> searches(const Server& server, const std::string& ticket, const std::string& query,
                             int count) {
    // The newline after the status keeps each answer on two lines, which works only while a body
    // is a single line.
    std::vector<std::string> args = {"-s", "-H", "Authorization: Bearer " + ticket, "-w", "\n%{http_code}\n"};
    for (int i = 0; i < count; ++i) args.push_back(server.url("/expressions/search" + query));
    std::istringstream lines(curl(args, std::chrono::seconds(60)).out);
    std::vector<Answer> answers;
    // A body without its status line ends the loop and is dropped, so callers check the number of
    // answers first.
    for (std::string body, status; std::getline(lines, body) && std::getline(lines, status);)
        answers.emplace_back(status, body);
    return answers;
}

Json item(const std::string& id, const std::string& preview, const std::string& original) {
    // The two URLs are separate arguments so that a test can spoil one and leave the other good.
    return {{"id", id}, {"title", "t" + id}, {"images", {{"fixed_height", {{"url", preview}}}, {"original", {{"url", original}}}}}};
}

Json route(const std::vector<Json>& items) {
    return {{"status", 200}, {"body_b64", tw::base64_encode(Json{{"data", items}}.dump())}};
}

TEST(GifSearch, ResultsComeFromTheServiceAndBadMediaFailsTheSearch) {
    GifCommunity community(1);
    const auto& dir = community.dir.path();
    write_test_ca(dir);
    const auto routes = dir / "routes.json";
    const std::string good = "https://media1.gifs.test/a.gif";
    // The key is set to k+y below, so this URL matches only if the plus is escaped; left raw in a
    // query it would read as a space.
    const std::string search_url = "/v1/gifs/search?api_key=k%2By&limit=24&rating=pg&q=";
    const std::string trending_url = "/v1/gifs/trending?api_key=k%2By&limit=24&rating=pg&q=";
    // Each bad item is served first in a good reply, so a refusal cannot
    // come from a request the host did not expect.
    const auto serve = [&](const Json& trending, const Json& far) {
        Json table = Json::object();
        table[search_url + "a+b"] = route({item("1", good, "https://media.gifs.test/b.gif"), item("2", good, good)});
        // The varied item follows a good one, so a refusal shows that one bad item fails the whole
        // search and is not just left out.
        table[trending_url] = route({item("1", good, good), trending});
        table[search_url + "far"] = route({far});
        // The temporary stream is closed at the end of the statement, so the table is complete on
        // disk before the next search.
        std::ofstream(routes) << table.dump();
    };
    serve(item("2", good, good), item("3", good, good));
    // Declared before the server, so the host is destroyed after it.
    std::unique_ptr<ChildProcess> host;
    const std::string base = start_canned_host(dir, routes, host);
    ASSERT_FALSE(base.empty());

    ServeOptions options;
    // The proxy variables get no value in either spelling, since an inherited proxy could draw the
    // requests away from the loopback.
    options.env = {{"GIPHY_API_KEY", "k+y"},
                   {"TESSELLWIND_GIF_API_URL", base},
                   {"TESSELLWIND_GIF_MEDIA_DOMAIN", "gifs.test"},
                   {"SSL_CERT_FILE", (dir / "ca.pem").string()},
                   {"https_proxy", std::nullopt},
                   {"HTTPS_PROXY", std::nullopt},
                   {"all_proxy", std::nullopt},
                   {"ALL_PROXY", std::nullopt}};
    Server server(community, options);
    ASSERT_TRUE(server.start());
    const std::string ticket = community.ticket(community.members[0]);
    const Answer mapped(
                  "200", R"({"configured":true,"items":[)"
                         R"({"id":"1","preview":"https://media1.gifs.test/a.gif","title":"t1","url":"https://media.gifs.test/b.gif"},)"
                         R"({"id":"2","preview":"https://media1.gifs.test/a.gif","title":"t2","url":"https://media1.gifs.test/a.gif"}]})");
    // The unknown x is ignored and the first q wins: "a%20b" is sent on as "a+b", the only form in
    // the table, while "c" has no route.
    EXPECT_EQ(search(server, ticket, "?x=1&q=a%20b&q=c"), mapped);
    // A missing q and an empty one both lead to the trending route; "far" leads to a search.
    const std::vector<std::string> queries = {"", "?q=", "?q=far"};
    for (const auto& q : queries) EXPECT_EQ(search(server, ticket, q).first, "200") << q;
    // Trending now has a preview without TLS. The "far" item has a host that contains gifs.test
    // but ends in far.test, which a prefix or substring check would let through.
    serve(item("2", "http://media.gifs.test/a.gif", good), item("3", good, "https://media.gifs.test.far.test/a.gif"));
    const Answer refused("400", kGeneric);
    for (const auto& q : queries) EXPECT_EQ(search(server, ticket, q), refused) << q;
}

TEST(GifSearch, UnconfiguredAnswerAndTheServerBudget) {
    GifCommunity community(7);
    ServeOptions options;
    options.env = {{"GIPHY_API_KEY", std::nullopt}};
    Server server(community, options);
    ASSERT_TRUE(server.start());
    const Answer unconfigured("200", R"({"configured":false,"items":[]})");
    // Only members are counted.
    EXPECT_EQ(search(server, community.ticket(dev::new_signing_key_pair()), "").first, "400");
    // Each account has a burst of 20 searches (refilled slowly); a throttled
    // one never reaches the server's budget.
    const auto first = searches(server, community.ticket(community.members[0]), "?q=cat", 40);
    // Forty is twice the burst, which leaves room for the slow refill and still expects a refusal.
    ASSERT_EQ(first.size(), 40u);
    int counted = 0;
    bool throttled = false;
    for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i] == unconfigured) {
            ++counted;
        } else {
            // Index 20 is the 21st search, the first that may be throttled. Refill can let later
            // ones through, so counted may pass 20.
            EXPECT_GE(i, 20u);
            EXPECT_EQ(first[i].first, "429") << first[i].second;
            throttled = true;
        }
    }
    EXPECT_TRUE(throttled);
    ASSERT_GE(counted, 20);
    for (std::size_t m = 1; m < 6 && counted < 120; ++m) {
        // With 23 counted at first, four members add 20 each to reach 103 and the fifth takes 17.
        // No member goes past its own burst, so none is throttled here.
        const int take = std::min(20, 120 - counted);
        const auto answers = searches(server, community.ticket(community.members[m]), "", take);
        ASSERT_EQ(answers.size(), static_cast<std::size_t>(take));
        for (const auto& answer : answers) ASSERT_EQ(answer, unconfigured) << m;
        counted += take;
    }
    // The count must be exact: the next search is the 121st. Had the stranger's search been
    // counted, an answer in the loop would already have differed.
    ASSERT_EQ(counted, 120);
    const Answer refused("400", kGeneric);
    // This member has not searched yet, so its own burst is full and only the server's budget can
    // refuse it.
    EXPECT_EQ(search(server, community.ticket(community.members[6]), "?q=cat"), refused);
}

}  // namespace
