/*
 * Checks has_permission and community_snapshot against a second, plainer implementation that works
 * straight on the JSON. ref_has answers one permission question, with ref_eff choosing the
 * overwrites that govern a channel and parent_of resolving temporary rooms. The test builds 20000
 * random documents, compares the permission answers first and then what the snapshot shows to
 * three viewers. The first difference prints the whole document and ends the run.
 */
#include <gtest/gtest.h>
#include <random>
#include "community/roles.hpp"
#include "community/snapshot.hpp"
#include "fixture.hpp"
namespace tw { namespace {
// A missing or non-text value reads as the empty string, so a role with the numeric id 1 looks the
// same here as one without an id.
std::string T(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
// Falls back to one shared null value, which lets lookups be chained on damaged or incomplete
// documents without a check at each step.
const Json& F(const Json& v, const char* k) { static Json n; if (!v.is_object() || !v.contains(k)) return n; return v.at(k); }
// A key that is missing or holds something other than an array counts as an empty list.
std::vector<Json> A(const Json& v, const char* k) { const Json& a = F(v, k); return a.is_array() ? a.get<std::vector<Json>>() : std::vector<Json>{}; }
bool JE(const Json& a, const Json& b) { return json_strict_equal(a, b); }
const std::string EV(EVERYONE_ROLE_ID);
// A room that has the temporaryParentId key itself is passed over, so a temporary room can't hang
// below another temporary room.
const Json* parent_of(const Json& doc, const Json& ch) {
  for (const Json& r : F(doc,"rooms").is_array()? F(doc,"rooms") : Json::array())
    if (!(r.is_object() && r.contains("temporaryParentId")) && JE(F(r,"id"), F(ch,"temporaryParentId"))) return &r;
  return nullptr;
}
// Follows three routes: a temporary room takes its parent's list, a synced channel takes that of
// the first category with its categoryId, and any other channel uses its own. No parent means no
// overwrites at all.
std::vector<Json> ref_eff(const Json& doc, const Json& ch0) {
  if (!ch0.is_object()) return {};
  const Json* ch = &ch0;
  // The presence of the key decides, not its value, so a null temporaryParentId still doesn't make
  // this an ordinary room.
  if (ch0.contains("temporaryParentId")) { if (!F(doc,"rooms").is_array()) return {}; ch = parent_of(doc, ch0); if (!ch) return {}; }
  // Only the boolean true counts as synced. The generator also writes false and the number 1, and
  // both leave the room on its own list.
  if (F(*ch,"permissionsSynced") == Json(true))
    for (const Json& c : A(doc,"categories")) if (JE(F(c,"id"), F(*ch,"categoryId"))) return A(c,"overwrites");
  return A(*ch,"overwrites");
}
// The channel is resolved before the owner is considered, so even the owner is refused in a
// channel that can't be found. Without chid the answer is for the whole community and the
// overwrites play no part.
bool ref_has(const Json& doc, const std::string& user, const std::string& perm, std::optional<std::string> chid) {
  const Json* ch = nullptr;
  if (chid) {
    for (const Json& r : A(doc,"rooms")) if (T(F(r,"id")) == *chid) { ch = &r; break; }
    static std::vector<Json> cats; cats = A(doc,"categories");
    // A room wins over a category with the same id. Such clashes do come up, since r1 is among the
    // category ids and c1 among the room ids.
    if (!ch) for (const Json& c : cats) if (T(F(c,"id")) == *chid) { ch = &c; break; }
    if (!ch) return false;
    if (ch->is_object() && ch->contains("temporaryParentId")) { ch = parent_of(doc, *ch); if (!ch) return false; }
    // A synced channel without its category refuses everybody, so ref_eff is never asked for such
    // a channel from here.
    if (F(*ch,"permissionsSynced") == Json(true)) { bool ok=false; for (const Json& c : A(doc,"categories")) if (JE(F(c,"id"), F(*ch,"categoryId"))) ok=true; if(!ok) return false; }
  }
  // The empty user is no owner, even when ownerId is empty, null or the number 5, which T all
  // turns into the empty string.
  if (!user.empty() && user == T(F(doc,"ownerId"))) return true;
  if (user.empty()) return false;
  const Json* m = nullptr; for (const Json& x : A(doc,"members")) if (T(F(x,"id")) == user) { m = &x; break; }
  if (!m) return false;
  auto rids = A(*m,"roleIds");
  std::set<std::string> set; bool hasE=false;
  for (const Json& r : A(doc,"roles")) if (T(F(r,"id"))==EV) hasE=true;
  // These defaults apply only when no EVERYONE role exists. An EVERYONE role with an empty list
  // therefore gives less than having none.
  if (!hasE) set = {"viewChannel","sendMessages","connect"};
  for (const Json& r : A(doc,"roles")) { bool in=false; for (auto& x: rids) if (JE(x,F(r,"id"))) in=true;
    if (T(F(r,"id"))==EV || in) for (const Json& p : A(r,"permissions")) if (p.is_string()) set.insert(p.get<std::string>()); }
  // Returning before the overwrites are read means that no channel deny can take anything from an
  // administrator.
  if (set.count("administrator")) return true;
  if (chid) {
    auto ow = ref_eff(doc, *ch);
    // The tiers run from EVERYONE over the held roles to the member, and a later tier overrides an
    // earlier one. If EVERYONE is denied connect and role a allows it, a holder of a can connect
    // unless a member entry denies it again.
    for (int tier=0; tier<3; ++tier) {
      std::vector<Json> col;
      for (const Json& e : ow) { if (!e.is_object()) continue; bool b=false;
        if (tier==0) b = T(F(e,"type"))=="role" && T(F(e,"targetId"))==EV;
        // EVERYONE can also stand in roleIds. Leaving it out here keeps its entry from being
        // applied a second time after tier 0.
        if (tier==1) { bool in=false; for (auto& x: rids) if (JE(x,F(e,"targetId"))) in=true; b = T(F(e,"type"))=="role" && T(F(e,"targetId"))!=EV && in; }
        if (tier==2) b = T(F(e,"type"))=="member" && T(F(e,"targetId"))==user;
        if (b) col.push_back(e); }
      // All denies of a tier go before all of its allows, so an allow from one held role beats a
      // deny from another, whatever their order in the list.
      for (auto& e: col) for (auto& p : A(e,"deny")) if (p.is_string()) set.erase(p.get<std::string>());
      // An overwrite can't hand out administrator.
      for (auto& e: col) for (auto& p : A(e,"allow")) if (p.is_string() && p!="administrator") set.insert(p.get<std::string>());
    }
  }
  // Inside a channel, any other permission is worthless without viewChannel.
  return set.count(perm) && (!chid || perm=="viewChannel" || set.count("viewChannel"));
}
TEST(R3Diff, HasPermission) {
  // The fixed seed gives the same numbers on each run, so a failing document comes up again.
  std::mt19937 rng(7);
  auto pick = [&](std::vector<Json> v) { return v[rng() % v.size()]; };
  std::vector<Json> ids{"a","b","c",Json(1),nullptr, EV};
  std::vector<Json> users{"u1","u2","u3",""};
  std::vector<Json> perms{"viewChannel","sendMessages","connect","administrator","x"};
  for (int iter=0; iter<20000; ++iter) {
    Json doc = Json::object();
    if (rng()%3) doc["ownerId"] = pick({"u1", "", nullptr, 5});
    Json roles = Json::array(); int nr = rng()%4;
    // Keys are left out at random too: about one role in five has no id and one in six has no
    // permissions.
    for (int i=0;i<nr;++i){ Json r=Json::object(); if(rng()%5) r["id"]=pick(ids); Json ps=Json::array(); int k=rng()%3; for(int j=0;j<k;++j) ps.push_back(pick(perms)); if(rng()%6) r["permissions"]=ps; roles.push_back(r);} 
    doc["roles"]=roles;
    Json members=Json::array(); for (int i=0;i<3;++i){ Json m=Json::object(); if(rng()%6) m["id"]=pick(users); Json ri=Json::array(); int k=rng()%3; for(int j=0;j<k;++j) ri.push_back(pick(ids)); if(rng()%5) m["roleIds"]=ri; members.push_back(m);} doc["members"]=members;
    auto mkow=[&]{ Json ow=Json::array(); int k=rng()%4; for(int j=0;j<k;++j){ Json e=Json::object(); e["type"]=pick({"role","member","x"}); e["targetId"]=pick({"a","b",EV,"u1","u2",Json(1)}); Json al=Json::array(), de=Json::array(); int q=rng()%3; for(int z=0;z<q;++z) al.push_back(pick(perms)); q=rng()%3; for(int z=0;z<q;++z) de.push_back(pick(perms)); e["allow"]=al; e["deny"]=de; ow.push_back(e);} return ow; };
    Json cats=Json::array(); int nc=rng()%3; for(int i=0;i<nc;++i){ Json c=Json::object(); if(rng()%5) c["id"]=pick({"c1","c2","r1",Json(2)}); c["overwrites"]=mkow(); if(rng()%4==0) c["permissionsSynced"]=true; if(rng()%5==0) c["temporaryParentId"]="r1"; cats.push_back(c);} doc["categories"]=cats;
    Json rooms=Json::array(); int nrm=rng()%4; for(int i=0;i<nrm;++i){ Json r=Json::object(); if(rng()%6) r["id"]=pick({"r1","r2","r3","c1",Json(2)}); r["overwrites"]=mkow(); if(rng()%3==0) r["permissionsSynced"]=pick({true,false,1}); if(rng()%3==0) r["categoryId"]=pick({"c1","c2",nullptr,Json(2)}); if(rng()%4==0) r["temporaryParentId"]=pick({"r1","r2",nullptr}); rooms.push_back(r);} doc["rooms"]=rooms;
    // The empty channel id is a real question as well: it asks for the first room whose id is
    // missing or not text.
    for (auto u : {"u1","u2","u3",""}) for (auto p : {"viewChannel","sendMessages","x"}) for (std::optional<std::string> ch : {std::optional<std::string>{}, std::optional<std::string>("r1"), std::optional<std::string>("r2"), std::optional<std::string>("c1"), std::optional<std::string>("c2"), std::optional<std::string>(""), std::optional<std::string>("r3")}) {
      bool got = has_permission(doc, u, p, ch ? std::optional<std::string_view>(*ch) : std::nullopt);
      bool want = ref_has(doc, u, p, ch);
      if (got != want) { ADD_FAILURE() << doc.dump() << " u=" << u << " p=" << p << " ch=" << (ch?*ch:"-") << " got " << got; return; }
    }
    // snapshot visible rooms & categories
    for (auto u : {"u1","u2",""}) {
      auto d = CommunityDocument::from_json(doc); auto idx = build_event_index(d);
      Json s = community_snapshot(d, idx, u, true, OnlineUsers{});
      // Visibility is asked by id, so rooms that share an id also share one answer.
      std::vector<Json> wantRooms; for (const Json& r : A(doc,"rooms")) if (ref_has(doc,u,"viewChannel",T(F(r,"id")))) wantRooms.push_back(r);
      // A category is also listed when a visible room points to it, even if the user can't view
      // the category itself.
      std::vector<Json> wantCats; for (const Json& c : A(doc,"categories")) { bool v = ref_has(doc,u,"viewChannel",T(F(c,"id"))); for (auto& r: wantRooms) if (JE(F(r,"categoryId"),F(c,"id"))) v=true; if (v) wantCats.push_back(c);} 
      if (s["rooms"].size()!=wantRooms.size() || s["categories"]!=Json(wantCats)) { ADD_FAILURE() << "snap " << doc.dump() << " u=" << u << " " << s["rooms"].dump() << " " << s["categories"].dump(); return; }
      // overwrites of rooms
      // (rooms are sorted; all positions 0 so order kept)
      for (std::size_t i=0;i<wantRooms.size();++i) { Json want = Json(ref_eff(doc, wantRooms[i])); if (s["rooms"][i]["overwrites"] != want) { ADD_FAILURE() << "ow " << doc.dump() << " " << s["rooms"][i].dump(); return; } }
    }
  }
}
}}
