/*
 * Turns profiles and OAuth tokens into JSON text and back, makes changed copies of profiles and
 * pairs, and draws random identifiers. Writing builds the tree from the inner records outwards
 * with the toJson overloads and dumps it once. Reading walks the same keys through Fields, where a
 * key read with a default may be absent and one read without fails. The two sides must agree on
 * each key, and the order of the keys when writing is the order in the stored text.
 */
#include "src/core/models/models.h"

#include "src/core/crypto.h"
#include "src/core/json_fields.h"

namespace pellumar {

using json::Fields;
using json::Json;

std::string_view speedModeName(SpeedMode mode) { return mode == SpeedMode::max ? "max" : "balanced"; }

// Compares with speedModeName, so the names are spelled in one place. A new mode has to join this
// list too, or its stored name reads back as balanced.
SpeedMode speedModeFromName(std::string_view name) {
  for (SpeedMode m : {SpeedMode::balanced, SpeedMode::max})
    if (speedModeName(m) == name) return m;
  return SpeedMode::balanced;
}

// For lastRun and runStarted the outer optional says whether to change the field and the inner one
// is the new value, so an engaged outer with an empty inner clears the field.
SyncPair SyncPair::copyWith(Changes c) const {
  SyncPair p = *this;
  if (c.name) p.name = std::move(*c.name);
  if (c.mediaOnly) p.mediaOnly = *c.mediaOnly;
  if (c.mirrorDeletes) p.mirrorDeletes = *c.mirrorDeletes;
  if (c.lastRun) p.lastRun = std::move(*c.lastRun);
  if (c.runStarted) p.runStarted = *c.runStarted;
  return p;
}

// An unfinished run hides the earlier summary, and its files and bytes stay at 0.
std::optional<RunSummary> SyncPair::lastRunShown() const {
  if (runStarted) return RunSummary{.finished = *runStarted, .ok = false, .message = kRunInterrupted};
  return lastRun;
}

ProfileData ProfileData::copyWith(Changes c) const {
  ProfileData p = *this;
  if (c.accounts) p.accounts = std::move(*c.accounts);
  if (c.pairs) p.pairs = std::move(*c.pairs);
  if (c.speed) p.speed = *c.speed;
  if (c.deleteSafetyLimit) p.deleteSafetyLimit = *c.deleteSafetyLimit;
  return p;
}

std::optional<Account> ProfileData::account(std::string_view accountId) const {
  for (const Account& a : accounts)
    if (a.id == accountId) return a;
  return std::nullopt;
}

// ---- JSON forms ----

namespace {

Json toJson(const RunSummary& r) {
  return Json{{"finished", toIsoUtc(r.finished)}, {"ok", r.ok}, {"message", r.message},
              {"files", r.files}, {"bytes", r.bytes}};
}

Json toJson(const Account& a) { return Json{{"id", a.id}, {"type", a.type}, {"label", a.label}}; }

Json toJson(const SyncPair& p) {
  Json j{{"id", p.id},
         {"name", p.name},
         {"localPath", p.localPath},
         {"accountId", p.accountId},
         {"cloudPath", p.cloudPath},
         {"encrypt", p.encrypt},
         {"mediaOnly", p.mediaOnly},
         {"mirrorDeletes", p.mirrorDeletes}};
  // An unset field leaves no key behind, not a null.
  if (p.lastRun) j["lastRun"] = toJson(*p.lastRun);
  if (p.runStarted) j["runStarted"] = toIsoUtc(*p.runStarted);
  return j;
}

RunSummary runSummaryFrom(const Fields& f) {
  return RunSummary{.finished = f.dateTime("finished"),
                    .ok = f.boolean("ok"),
                    .message = f.text("message"),
                    .files = f.integer("files", 0),
                    .bytes = f.integer("bytes", 0)};
}

Account accountFrom(const Fields& f) {
  return Account{.id = f.text("id"), .type = f.text("type"), .label = f.text("label")};
}

SyncPair syncPairFrom(const Fields& f) {
  SyncPair p{.id = f.text("id"),
             .name = f.text("name"),
             .localPath = f.text("localPath"),
             .accountId = f.text("accountId"),
             .cloudPath = f.text("cloudPath"),
             .encrypt = f.boolean("encrypt"),
             .mediaOnly = f.boolean("mediaOnly", true),
             .mirrorDeletes = f.boolean("mirrorDeletes", false)};
  // An absent or null key leaves the field unset, but a summary that is there must have finished,
  // ok and message.
  if (f.find("lastRun")) p.lastRun = runSummaryFrom(f.object("lastRun"));
  if (f.find("runStarted")) p.runStarted = f.dateTime("runStarted");
  return p;
}

}  // namespace

std::string ProfileData::toJsonString() const {
  Json accountsJson = Json::array();
  for (const Account& a : accounts) accountsJson.push_back(toJson(a));
  Json pairsJson = Json::array();
  for (const SyncPair& p : pairs) pairsJson.push_back(toJson(p));
  Json j{{"id", id},
         {"name", name},
         {"accounts", std::move(accountsJson)},
         {"pairs", std::move(pairsJson)},
         {"speed", std::string(speedModeName(speed))},
         {"deleteSafetyLimit", deleteSafetyLimit}};
  return j.dump(2);
}

ProfileData ProfileData::fromJsonString(std::string_view text) {
  Json j = json::parseObject(text, "Profile file");
  Fields f(j, "Profile file");
  ProfileData p{.id = f.text("id"), .name = f.text("name")};
  f.eachObject("accounts", [&](const Fields& a) { p.accounts.push_back(accountFrom(a)); });
  f.eachObject("pairs", [&](const Fields& s) { p.pairs.push_back(syncPairFrom(s)); });
  // An unknown name gives balanced, as an absent key does, but a value that is not a text fails.
  if (auto speed = f.optText("speed")) p.speed = speedModeFromName(*speed);
  // The 25 repeats the member's default in ProfileData, so change both together.
  p.deleteSafetyLimit = f.integer("deleteSafetyLimit", 25);
  return p;
}

std::string OAuthToken::toJsonString() const {
  return Json{{"access_token", accessToken}, {"refresh_token", refreshToken}, {"expiry", toIsoUtc(expiry)}}.dump();
}

OAuthToken OAuthToken::fromJsonString(std::string_view text) {
  Json j = json::parseObject(text, "Token entry");
  Fields f(j, "Token entry");
  // Only the access token may be absent and then reads as empty. The refresh token and the expiry
  // are required.
  return OAuthToken{.accessToken = f.optText("access_token").value_or(""),
                    .refreshToken = f.text("refresh_token"),
                    .expiry = f.dateTime("expiry")};
}

// ---- identifiers ----

std::string shortId(int length) {
  static constexpr std::string_view alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  // The remainder below is even only for a size that divides 256. With 33 symbols the first 25
  // would come up more often, since 256 is 7 times 33 plus 25.
  static_assert(alphabet.size() == 32);
  std::string bytes = crypto::randomBytes(size_t(length));
  std::string id;
  // 256 is a multiple of 32: the low five bits of a byte are uniform.
  for (unsigned char b : bytes) id += alphabet[b % 32];
  crypto::wipe(bytes);
  return id;
}

// Eight symbols of five bits give 40 random bits, the six of an account id 30.
std::string newProfileId() { return "p-" + shortId(8); }
std::string newPairId() { return "pair-" + shortId(8); }
std::string newAccountId() { return "acct" + shortId(6); }

}  // namespace pellumar
