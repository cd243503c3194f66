// The edge read store on a real database file: which pages it applies, that a refused page
// changes nothing, and which rows it serves under the confirmation lease.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/uClock.h"
#include "core/uJson.h"
#include "gateway/edge/uEdgeReadStore.h"
#include "tests/gateway/edge/EdgeTestSupport.h"
#include "tests/support/uTempDir.h"

namespace {

namespace fs = std::filesystem;
using edge_test::ErrorOf;
using namespace std::chrono_literals;

// The store name the fixture opens the store with and that every built page carries; a page naming
// another store is refused with a mismatch.
constexpr const char* kStore = "NB1001";
constexpr const char* kCatalog = "catalog";
// A private channel of member orders: the kind, a colon and 64 characters. The same shape with 'b'
// stands for a second member's channel in several tests.
const std::string kOrders = "member_orders:" + std::string(64, 'a');
// The wall-clock second the manual clock starts at. The maintenance test sets the clock relative
// to it to reach exactly 600 and 601 seconds.
constexpr int64_t kUnixStart = 1700000000;

// Builds one entity with every field the store checks. The body is parsed from text so a test can
// pass any JSON, such as "null" for a deleted entity.
TJsonValue Entity(const std::string& kind, const std::string& id, int64_t version, const std::string& bodyText,
                  bool deleted = false) {
  TJsonValue entity = TJsonValue::Object();
  entity.Add("kind", TJsonValue::String(kind));
  entity.Add("id", TJsonValue::String(id));
  entity.Add("version", TJsonValue::Int(version));
  entity.Add("deleted", TJsonValue::Boolean(deleted));
  entity.Add("body", ParseJson(bodyText));
  return entity;
}

// Kind "catalog" with id "store" is the only identity the catalog channel accepts; any other id
// there is refused as not permitted.
TJsonValue CatalogEntity(int64_t version, const std::string& bodyText = R"({"items":[1,2]})") {
  return Entity("catalog", "store", version, bodyText);
}

// A page of `channel` in the order the cloud writes it; tests change members with Set.
TJsonValue Page(const std::string& channel, int64_t previousCursor, int64_t cursor, bool reset,
                std::vector<TJsonValue> entities, const std::string& epoch = "e1", const std::string& version = "v1") {
  // Each field is added once here. A test that needs a duplicate key uses Add afterwards, because
  // Set replaces the existing member. The defaults are owner 7/1001, a complete page and a
  // 10-second lease.
  TJsonValue page = TJsonValue::Object();
  page.Add("ok", TJsonValue::Boolean(true));
  page.Add("protocol", TJsonValue::String("edge-read-v1"));
  page.Add("store", TJsonValue::String(kStore));
  page.Add("channel", TJsonValue::String(channel));
  page.Add("tenant_id", TJsonValue::Int(7));
  page.Add("store_id", TJsonValue::Int(1001));
  page.Add("epoch", TJsonValue::String(epoch));
  page.Add("version", TJsonValue::String(version));
  page.Add("previous_cursor", TJsonValue::Int(previousCursor));
  page.Add("cursor", TJsonValue::Int(cursor));
  page.Add("reset", TJsonValue::Boolean(reset));
  page.Add("complete", TJsonValue::Boolean(true));
  page.Add("lease_seconds", TJsonValue::Int(10));
  TJsonValue& items = page.Add("entities", TJsonValue::Array());
  for (TJsonValue& entity : entities) items.Push(std::move(entity));
  return page;
}

class EdgeReadStore : public ::testing::Test {
 protected:
  // The clock starts at a fixed wall time so lease arithmetic is exact. The store is opened at
  // once, so each test begins on a fresh file in its own temporary folder.
  EdgeReadStore() : Clock(5'000'000, std::chrono::system_clock::from_time_t(kUnixStart)) { Open(); }

  // The old store is destroyed before the new one opens the same path, so two stores never hold
  // the file at the same time.
  void Open(int64_t maxRows = 100) {
    Store.reset();
    // The third argument is the disk budget in MiB; the disk test checks the file against 16 MiB.
    // maxRows is the row budget: 100 is the default, and 99 is refused.
    Store = std::make_unique<TEdgeReadStore>(Path(), kStore, 16, maxRows);
  }
  fs::path Path() const { return Dir / "ns" / "read-model.db"; }

  // Returns the message the store throws, or an empty string if the page is accepted. ageMs is how
  // long the page spent in transit; it is taken off the page's lease.
  std::string Apply(const TJsonValue& page, const std::string& channel, uint64_t ageMs = 0) {
    return ErrorOf([&] { Store->Apply(page, channel, ageMs); });
  }
  // The reason of a read, "cache-hit" included.
  std::string ReasonOf(const std::string& channel, const std::string& kind, const std::string& id,
                       int64_t minVersion = 0) {
    // The row itself is dropped; only the reason the store wrote is returned.
    std::string reason;
    Store->Read(channel, kind, id, minVersion, reason);
    return reason;
  }
  std::string CatalogReason() { return ReasonOf(kCatalog, "catalog", "store"); }
  // A channel that has never been applied serialises as an empty epoch and version with cursor 0
  // and no owner fields.
  std::string StateText(const std::string& channel) { return WriteJson(Store->State(channel)); }
  // Counted on a connection of its own, outside the store.
  int64_t RowCount() {
    // Uses a fresh connection, so it sees only what the store has committed to the file. Results
    // of the SQLite calls are not checked here.
    sqlite3* db = nullptr;
    sqlite3_open(Path().c_str(), &db);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM edge_rows", -1, &count, nullptr);
    sqlite3_step(count);
    const int64_t rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    sqlite3_close(db);
    return rows;
  }

  // Declared first, so it is destroyed last: the store closes its database before the temporary
  // folder goes away.
  TTempDir Dir;
  // Advancing or setting this clock is what moves leases and expiry in these tests.
  TManualClock Clock;
  std::unique_ptr<TEdgeReadStore> Store;
};

TEST_F(EdgeReadStore, AnAppliedPageIsServedWithItsPositionWhileTheLeaseRuns) {
  // Before any page is applied, the channel reports the empty position.
  EXPECT_EQ(StateText(kCatalog), R"({"epoch":"","cursor":0,"version":""})");
  ASSERT_EQ(Apply(Page(kCatalog, 0, 3, true, {CatalogEntity(4)}, "e1", "p9"), kCatalog, 250), "");
  // Once applied, the position carries the page's epoch, cursor, owner ids and the payload version
  // "p9".
  EXPECT_EQ(StateText(kCatalog), R"({"epoch":"e1","cursor":3,"tenant_id":7,"store_id":1001,"version":"p9"})");

  // The lease is 10 000 ms. The page arrived 250 ms old and 1000 ms have passed since, so 10000 −
  // 250 − 1000 = 8750 ms remain, as the row reports.
  Clock.Advance(1000ms);
  std::string reason;
  // A minimum version equal to the stored version 4 is still served.
  const auto hit = Store->Read(kCatalog, "catalog", "store", 4, reason);
  ASSERT_TRUE(hit);
  EXPECT_EQ(reason, "cache-hit");
  EXPECT_EQ(WriteJson(*hit),
            R"({"ok":true,"confirmed":true,"source":"gateway-sqlite","protocol":"edge-read-v1","store":"NB1001",)"
            R"("channel":"catalog","version":4,"payload_version":"p9","cursor":3,"data":{"items":[1,2]},)"
            R"("remaining_lease_ms":8750})");
}

TEST_F(EdgeReadStore, ReadsSayWhyNothingIsServed) {
  ASSERT_EQ(Apply(Page(kOrders, 0, 1, true,
                       {Entity("member_orders", "page", 5, "[1]"), Entity("member_orders", "gone", 2, "null", true)}),
                  kOrders),
            "");
  // A higher minimum version reports "behind". A tombstone reports "deleted". An unknown id or
  // kind in a confirmed channel reports "missing". A channel never applied reports "unconfirmed",
  // which covers the other member's channel and the catalog.
  const struct {
    std::string Channel, Kind, Id;
    int64_t MinVersion;
    std::string Reason;
  } rows[] = {
      {kOrders, "member_orders", "page", 5, "cache-hit"},
      {kOrders, "member_orders", "page", 6, "cache-version-behind"},
      {kOrders, "member_orders", "gone", 0, "cache-deleted"},
      {kOrders, "member_orders", "other", 0, "cache-missing"},
      {kOrders, "member_games", "page", 0, "cache-missing"},
      {"member_orders:" + std::string(64, 'b'), "member_orders", "page", 0, "cache-unconfirmed"},
      {kCatalog, "catalog", "store", 0, "cache-unconfirmed"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(ReasonOf(row.Channel, row.Kind, row.Id, row.MinVersion), row.Reason) << row.Id << " " << row.MinVersion;
}

TEST_F(EdgeReadStore, ARowIsServedUntilTheLeaseEndsAndNotOneMillisecondLonger) {
  TJsonValue page = Page(kCatalog, 0, 1, true, {CatalogEntity(1)});
  // Lease 5 s, aged 1000 ms on arrival, so 4000 ms of confirmation remain.
  page.Set("lease_seconds", TJsonValue::Int(5));
  ASSERT_EQ(Apply(page, kCatalog, 1000), "");  // confirmed until 4000 ms from now
  // At 3999 ms one millisecond is left and the row is still served.
  Clock.Advance(3999ms);
  std::string reason;
  const auto last = Store->Read(kCatalog, "catalog", "store", 0, reason);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->GetInt64("remaining_lease_ms"), 1);
  // At exactly 4000 ms the lease is over: its end is exclusive.
  Clock.Advance(1ms);
  EXPECT_EQ(CatalogReason(), "cache-unconfirmed");
  Clock.Advance(1ms);
  EXPECT_EQ(CatalogReason(), "cache-unconfirmed");
}

TEST_F(EdgeReadStore, ALeaseThatEndedInTransitIsRefused) {
  TJsonValue page = Page(kCatalog, 0, 1, true, {CatalogEntity(1)});
  page.Set("lease_seconds", TJsonValue::Int(5));
  // A page aged the whole lease (5000 ms) or longer is refused before anything is written.
  EXPECT_EQ(Apply(page, kCatalog, 5001), "Edge confirmation lease expired in transit");
  EXPECT_EQ(Apply(page, kCatalog, 5000), "Edge confirmation lease expired in transit");
  // The refused applies left the channel at the empty position.
  EXPECT_EQ(StateText(kCatalog), R"({"epoch":"","cursor":0,"version":""})");
  // Aged 4999 ms, the page is accepted with 1 ms of lease, which the next millisecond ends.
  ASSERT_EQ(Apply(page, kCatalog, 4999), "");
  EXPECT_EQ(CatalogReason(), "cache-hit");
  Clock.Advance(1ms);
  EXPECT_EQ(CatalogReason(), "cache-unconfirmed");
}

// Every refusal of a page that continues a stored one: the message, and nothing changed.
TEST_F(EdgeReadStore, ARefusedPageChangesNothing) {
  // The stored base state: a snapshot from cursor 0 to 1 holding catalog version 1.
  ASSERT_EQ(Apply(Page(kCatalog, 0, 1, true, {CatalogEntity(1)}), kCatalog), "");
  const std::string stateBefore = StateText(kCatalog);
  // A valid continuation from cursor 1 to 2 with version 2. Each table row below breaks exactly
  // one thing in it.
  auto next = [] { return Page(kCatalog, 1, 2, false, {CatalogEntity(2, R"({"items":[3]})")}); };
  auto with = [&](const std::string& name, TJsonValue value) {
    TJsonValue page = next();
    page.Set(name, std::move(value));
    return page;
  };
  auto withEntity = [&](TJsonValue entity) {
    TJsonValue page = next();
    page.Set("entities", TJsonValue::Array()).Push(std::move(entity));
    return page;
  };
  auto entityWith = [](const std::string& name, TJsonValue value) {
    TJsonValue entity = CatalogEntity(2);
    entity.Set(name, std::move(value));
    return entity;
  };
  TJsonValue withoutOk = next();
  withoutOk.Remove("ok");
  // Add, not Set, so the page ends up with two "cursor" members.
  TJsonValue twoCursors = next();
  twoCursors.Add("cursor", TJsonValue::Int(2));
  // The body, 786 000 characters, is under the entity body limit (786 431 is refused below). With
  // 300 000 characters of padding the page is over 1 MiB: 1 086 000 > 1 048 576.
  TJsonValue bigPage = withEntity(CatalogEntity(2, "[\"" + std::string(786000, 'x') + "\"]"));
  bigPage.Set("padding", TJsonValue::String(std::string(300000, 'y')));
  TJsonValue tooMany = next();
  TJsonValue& many = tooMany.Set("entities", TJsonValue::Array());
  // 513 identical entities: the count check must come before the duplicate-identity check, since
  // this page gets the budget error.
  for (int i = 0; i < 513; ++i) many.Push(CatalogEntity(2));
  TJsonValue twice = next();
  // The second entity is identical to the first, in version and body, and is still refused as a
  // duplicate identity.
  twice.Find("entities")->Push(CatalogEntity(2, R"({"items":[3]})"));
  TJsonValue noBody = CatalogEntity(2);
  noBody.Remove("body");

  // Among the later rows, version 0 is below the stored 1, which is a rollback. Version 1 with
  // another body or as deleted, under the same payload version "v1", is a conflict. A previous
  // cursor of 0 against the stored 1 is a gap, and so is a continuation from another epoch.
  const struct {
    const char* Label;
    TJsonValue Page;
    std::string Error;
  } rows[] = {
      {"ok missing", withoutOk, "Edge field missing or duplicated: ok"},
      {"cursor twice", twoCursors, "Edge field missing or duplicated: cursor"},
      {"ok false", with("ok", TJsonValue::Boolean(false)), "Edge store or protocol mismatch"},
      {"ok as text", with("ok", TJsonValue::String("true")), "Edge bool required"},
      {"protocol", with("protocol", TJsonValue::String("edge-read-v2")), "Edge store or protocol mismatch"},
      {"store", with("store", TJsonValue::String("NB1002")), "Edge store or protocol mismatch"},
      {"channel", with("channel", TJsonValue::String(kOrders)), "Edge channel mismatch"},
      {"tenant 0", with("tenant_id", TJsonValue::Int(0)), "Edge owner required"},
      {"store id 0", with("store_id", TJsonValue::Int(0)), "Edge owner required"},
      {"tenant negative", with("tenant_id", TJsonValue::Int(-7)), "Edge unsigned integer required: tenant_id"},
      {"tenant fraction", with("tenant_id", TJsonValue::NumberText("7.0")),
       "Edge unsigned integer required: tenant_id"},
      {"tenant text", with("tenant_id", TJsonValue::String("7")), "Edge unsigned integer required: tenant_id"},
      {"cursor beyond int64", with("cursor", TJsonValue::NumberText("9223372036854775808")),
       "Edge unsigned integer required: cursor"},
      {"owner changed", with("tenant_id", TJsonValue::Int(8)), "Edge owner changed"},
      {"epoch empty", with("epoch", TJsonValue::String("")), "Edge epoch required"},
      {"epoch number", with("epoch", TJsonValue::Int(1)), "Edge string required"},
      {"epoch 201", with("epoch", TJsonValue::String(std::string(201, 'e'))), "Edge string limit"},
      {"version empty", with("version", TJsonValue::String("")), "Edge version required"},
      {"version 129", with("version", TJsonValue::String(std::string(129, 'v'))), "Edge string limit"},
      {"version NUL", with("version", TJsonValue::String(std::string("v\0", 2))), "Edge string limit"},
      {"cursor reversal", with("cursor", TJsonValue::Int(0)), "Edge cursor reversal"},
      {"reset as number", with("reset", TJsonValue::Int(0)), "Edge bool required"},
      {"incomplete", with("complete", TJsonValue::Boolean(false)), "Edge incomplete snapshot is not publishable"},
      {"lease 0", with("lease_seconds", TJsonValue::Int(0)), "Edge lease invalid"},
      {"lease 31", with("lease_seconds", TJsonValue::Int(31)), "Edge lease invalid"},
      {"entities object", with("entities", TJsonValue::Object()), "Edge entities required"},
      {"513 entities", tooMany, "Edge entity budget"},
      {"page over 1 MiB", bigPage, "Edge page limit"},
      {"entity not object", withEntity(TJsonValue::Int(1)), "Edge entity invalid"},
      {"entity id empty", withEntity(entityWith("id", TJsonValue::String(""))), "Edge entity invalid"},
      {"entity kind 33", withEntity(entityWith("kind", TJsonValue::String(std::string(33, 'k')))), "Edge string limit"},
      {"entity version text", withEntity(entityWith("version", TJsonValue::String("2"))),
       "Edge unsigned integer required: version"},
      {"entity body missing", withEntity(noBody), "Edge field missing or duplicated: body"},
      {"entity body text", withEntity(entityWith("body", TJsonValue::String("{}"))), "Edge body invalid"},
      {"entity body too big", withEntity(CatalogEntity(2, "[\"" + std::string(786431, 'x') + "\"]")),
       "Edge body limit"},
      {"same identity twice", twice, "Edge duplicate identity"},
      {"entity rollback", withEntity(CatalogEntity(0)), "Edge entity rollback"},
      {"same version, other body", withEntity(CatalogEntity(1, R"({"items":[9]})")), "Edge version payload conflict"},
      {"same version, now deleted", withEntity(Entity("catalog", "store", 1, "null", true)),
       "Edge version payload conflict"},
      {"cursor gap", with("previous_cursor", TJsonValue::Int(0)), "Edge cursor gap requires snapshot"},
      {"other epoch", with("epoch", TJsonValue::String("e2")), "Edge cursor gap requires snapshot"},
  };
  // After every refusal the position must be unchanged, and the stored row must still be served at
  // version 1 and cursor 1, with its lease intact.
  for (const auto& row : rows) {
    EXPECT_EQ(Apply(row.Page, kCatalog), row.Error) << row.Label;
    EXPECT_EQ(StateText(kCatalog), stateBefore) << row.Label;
    std::string reason;
    const auto served = Store->Read(kCatalog, "catalog", "store", 0, reason);
    ASSERT_TRUE(served) << row.Label << ": " << reason;
    EXPECT_EQ(served->GetInt64("version"), 1) << row.Label;
    EXPECT_EQ(served->GetInt64("cursor"), 1) << row.Label;
  }
  // The unchanged continuation is accepted, so each refusal above came from the one field that was
  // changed.
  EXPECT_EQ(Apply(next(), kCatalog), "");  // the continuation itself is fine
  // Repeating version 2 with an identical body is not a conflict.
  EXPECT_EQ(Apply(Page(kCatalog, 2, 3, false, {CatalogEntity(2, R"({"items":[3]})")}), kCatalog), "")
      << "the same version and body again";
}

TEST_F(EdgeReadStore, TheChannelNameLimitsThePage) {
  const std::string longChannel = "member_orders:" + std::string(147, 'a');  // 161 characters
  // An empty channel name and a 161-character one are both refused with the page-limit message.
  // 160 characters is the longest accepted.
  EXPECT_EQ(Apply(Page("", 0, 1, true, {}), ""), "Edge page limit");
  EXPECT_EQ(Apply(Page(longChannel, 0, 1, true, {}), longChannel), "Edge page limit");
  const std::string longest = longChannel.substr(0, 160);
  EXPECT_EQ(Apply(Page(longest, 0, 1, true, {Entity("member_orders", "page", 1, "{}")}), longest), "");
}

// The catalog channel takes only catalog/store. A channel "kind:suffix" takes only entities of
// that kind. A bare kind, or a prefix with extra characters before the colon, is refused.
TEST_F(EdgeReadStore, EachChannelTakesOnlyItsOwnKinds) {
  const std::string games = "member_games:" + std::string(64, 'c');
  const struct {
    std::string Channel;
    TJsonValue Entity;
    bool Permitted;
  } rows[] = {
      {kCatalog, CatalogEntity(1), true},
      {kCatalog, Entity("catalog", "other", 1, "{}"), false},
      {kCatalog, Entity("member_orders", "store", 1, "{}"), false},
      {kOrders, Entity("member_orders", "page", 1, "{}"), true},
      {kOrders, Entity("member_games", "page", 1, "{}"), false},
      {kOrders, Entity("catalog", "store", 1, "{}"), false},
      {games, Entity("member_games", "page", 1, "{}"), true},
      {"member_orders", Entity("member_orders", "page", 1, "{}"), false},
      {"member_ordersx:1", Entity("member_orders", "page", 1, "{}"), false},
      {"cashier_orders:1", Entity("cashier_orders", "page", 1, "{}"), true},
      {"cashier_orders:1", Entity("other", "page", 1, "{}"), false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(Apply(Page(row.Channel, 0, 1, true, {row.Entity}), row.Channel),
              row.Permitted ? "" : "Edge kind not permitted in channel")
        << row.Channel << " " << WriteJson(row.Entity);
}

TEST_F(EdgeReadStore, AGapNeedsASnapshotWhichReplacesTheChannel) {
  auto order = [](const std::string& id, int64_t version) { return Entity("member_orders", id, version, "{}"); };
  // With nothing stored, a non-reset page is a gap even though its previous cursor is 0.
  EXPECT_EQ(Apply(Page(kOrders, 0, 1, false, {order("a", 1)}), kOrders), "Edge cursor gap requires snapshot")
      << "a first page must be a snapshot";
  ASSERT_EQ(Apply(Page(kOrders, 0, 1, true, {order("a", 1), order("b", 1)}), kOrders), "");
  // The cursor may jump from 1 to 4 as long as the previous cursor matches the stored one.
  ASSERT_EQ(Apply(Page(kOrders, 1, 4, false, {order("c", 1)}), kOrders), "");
  // A previous cursor of 5 does not match the stored 4, and the refused page writes nothing.
  EXPECT_EQ(Apply(Page(kOrders, 5, 6, false, {order("d", 1)}), kOrders), "Edge cursor gap requires snapshot");
  EXPECT_EQ(ReasonOf(kOrders, "member_orders", "d"), "cache-missing");

  // The same page as a snapshot is accepted and replaces every row of the channel: a, b and c go,
  // leaving one row.
  ASSERT_EQ(Apply(Page(kOrders, 5, 6, true, {order("d", 1)}), kOrders), "");
  for (const char* gone : {"a", "b", "c"}) EXPECT_EQ(ReasonOf(kOrders, "member_orders", gone), "cache-missing");
  EXPECT_EQ(ReasonOf(kOrders, "member_orders", "d"), "cache-hit");
  EXPECT_EQ(Store->State(kOrders).GetInt64("cursor"), 6);
  EXPECT_EQ(RowCount(), 1);
}

TEST_F(EdgeReadStore, ASnapshotMayNotGoBackInTheSameEpoch) {
  ASSERT_EQ(Apply(Page(kCatalog, 0, 8, true, {CatalogEntity(3)}), kCatalog), "");
  // Within epoch e1, a snapshot at cursor 7 after 8 is refused. An equal cursor (8) is accepted.
  EXPECT_EQ(Apply(Page(kCatalog, 0, 7, true, {CatalogEntity(4)}), kCatalog), "Edge snapshot rollback");
  EXPECT_EQ(Store->State(kCatalog).GetInt64("cursor"), 8);
  EXPECT_EQ(Apply(Page(kCatalog, 0, 8, true, {CatalogEntity(4)}), kCatalog), "");
  // In a new epoch any cursor is accepted, even 2 after 8.
  EXPECT_EQ(Apply(Page(kCatalog, 0, 2, true, {CatalogEntity(1)}, "e2"), kCatalog), "") << "a new epoch starts over";
  EXPECT_EQ(StateText(kCatalog), R"({"epoch":"e2","cursor":2,"tenant_id":7,"store_id":1001,"version":"v1"})");
}

TEST_F(EdgeReadStore, AnEntityRollbackLeavesEveryEarlierEntityOfThePageUnwritten) {
  auto order = [](const std::string& id, int64_t version, const std::string& body) {
    return Entity("member_orders", id, version, body);
  };
  ASSERT_EQ(Apply(Page(kOrders, 0, 1, true, {order("a", 5, "[1]"), order("b", 5, "[1]")}), kOrders), "");
  // Entity "a" moves forward and "new" is added, but "b" drops from 5 to 4. The whole page is
  // refused, so the earlier "a" and "new" writes are undone as well.
  EXPECT_EQ(Apply(Page(kOrders, 1, 2, false, {order("a", 6, "[2]"), order("new", 1, "[2]"), order("b", 4, "[2]")}, "e1",
                       "v2"),
                  kOrders),
            "Edge entity rollback");
  std::string reason;
  EXPECT_EQ(WriteJson(*Store->Read(kOrders, "member_orders", "a", 0, reason)->Find("data")), "[1]");
  EXPECT_EQ(ReasonOf(kOrders, "member_orders", "new"), "cache-missing");
  EXPECT_EQ(Store->State(kOrders).GetInt64("cursor"), 1);
  // Still only the two rows of the first page.
  EXPECT_EQ(RowCount(), 2);
  // Under a new payload version the same entity version may carry another body.
  EXPECT_EQ(Apply(Page(kOrders, 1, 2, false, {order("a", 5, "[3]")}, "e1", "v2"), kOrders), "");
  EXPECT_EQ(WriteJson(*Store->Read(kOrders, "member_orders", "a", 0, reason)->Find("data")), "[3]");
}

TEST_F(EdgeReadStore, APageOverTheRowBudgetIsRolledBack) {
  auto orders = [](int from, int count, int64_t version = 1) {
    std::vector<TJsonValue> entities;
    for (int i = from; i < from + count; ++i)
      entities.push_back(Entity("member_orders", std::to_string(i), version, "{}"));
    return entities;
  };
  // 99 order rows plus one catalog row fill the 100-row budget exactly.
  ASSERT_EQ(Apply(Page(kOrders, 0, 1, true, orders(0, 99)), kOrders), "");
  ASSERT_EQ(Apply(Page(kCatalog, 0, 1, true, {CatalogEntity(1)}), kCatalog), "");
  EXPECT_EQ(RowCount(), 100);
  // The page writes ids 98, 99 and 100. Id 98 exists (ids run 0..98), but 99 and 100 are new, so
  // the total would be 102. The whole page rolls back: 99 stays missing and 98 stays at version 1.
  EXPECT_EQ(Apply(Page(kOrders, 1, 2, false, orders(98, 3, 2)), kOrders), "Edge row budget reached");
  EXPECT_EQ(RowCount(), 100);
  EXPECT_EQ(ReasonOf(kOrders, "member_orders", "99"), "cache-missing");
  EXPECT_EQ(ReasonOf(kOrders, "member_orders", "98", 2), "cache-version-behind");
  // Rewriting the existing ids 0..98 at version 2 keeps the count at 100.
  EXPECT_EQ(Apply(Page(kOrders, 1, 2, false, orders(0, 99, 2)), kOrders), "") << "rewriting rows adds none";
  // A snapshot of 99 new ids (500..598) fits, because the channel's own 99 rows are removed before
  // the new ones count.
  EXPECT_EQ(Apply(Page(kOrders, 2, 3, true, orders(500, 99, 1)), kOrders), "") << "a reset frees its own rows first";
  EXPECT_EQ(RowCount(), 100);

  // Row budgets of 99 and 100 001 are both refused when the store is built.
  EXPECT_EQ(ErrorOf([&] { TEdgeReadStore other(Dir / "b" / "read-model.db", kStore, 16, 99); }),
            "Edge row budget invalid");
  EXPECT_EQ(ErrorOf([&] { TEdgeReadStore other(Dir / "b" / "read-model.db", kStore, 16, 100001); }),
            "Edge row budget invalid");
}

TEST_F(EdgeReadStore, APageBeyondTheDiskBudgetIsRolledBackAndTheFileStaysWithinIt) {
  // Each page holds one body of about 700 000 bytes in its own channel, so the 16 MiB disk budget
  // fills after some number of pages.
  const std::string body = "[\"" + std::string(700000, 'x') + "\"]";
  auto channel = [](int i) { return "member_orders:" + std::to_string(i); };
  std::string error;
  int applied = 0;
  // The cap of 40 pages ends the loop even if the budget were never reached.
  while (error.empty() && applied < 40) {
    error = Apply(Page(channel(applied), 0, 1, true, {Entity("member_orders", "page", 1, body)}), channel(applied));
    if (error.empty()) ++applied;
  }
  EXPECT_EQ(error, "SQLite operation failed: database or disk is full");
  EXPECT_GT(applied, 15);
  // The file itself never grows past the budget: 16 << 20 bytes.
  EXPECT_LE(fs::file_size(Path()), 16u << 20);
  // The page that failed left its channel at the empty position and added no row.
  EXPECT_EQ(StateText(channel(applied)), R"({"epoch":"","cursor":0,"version":""})");
  EXPECT_EQ(RowCount(), applied);
  EXPECT_EQ(ReasonOf(channel(0), "member_orders", "page"), "cache-hit");

  // Forgetting one channel frees database pages, and the same page that failed then fits.
  Store->Forget(channel(0));
  EXPECT_EQ(Apply(Page(channel(applied), 0, 1, true, {Entity("member_orders", "page", 1, body)}), channel(applied)), "")
      << "freed pages are used again";
  EXPECT_LE(fs::file_size(Path()), 16u << 20);
}

TEST_F(EdgeReadStore, ReadersOnOtherThreadsSeeEachRowWithThePositionOfThePageThatWroteIt) {
  auto page = [](int64_t n) {
    // Page n writes version n, data [n], payload version "pn" and cursor n together. A reader that
    // sees any mix of these has read a row with the position of another page.
    return Page(kCatalog, n - 1, n, n == 1, {CatalogEntity(n, "[" + std::to_string(n) + "]")}, "e1",
                "p" + std::to_string(n));
  };
  ASSERT_EQ(Apply(page(1), kCatalog), "");
  std::atomic<bool> done{false};
  std::atomic<int> hits{0};
  std::vector<std::string> mismatches[2];
  std::vector<std::thread> readers;
  for (auto& found : mismatches)
    readers.emplace_back([&, &found = found] {
      while (!done) {
        std::string reason;
        const auto row = Store->Read(kCatalog, "catalog", "store", 0, reason);
        if (!row) continue;
        ++hits;
        const std::string n = std::to_string(*row->GetInt64("version"));
        if (WriteJson(*row->Find("data")) != "[" + n + "]" || row->GetString("payload_version") != "p" + n ||
            std::to_string(*row->GetInt64("cursor")) != n)
          found.push_back(WriteJson(*row));
      }
    });
  // The writes begin once the readers run: on a busy machine they might otherwise all
  // land before a reader is first scheduled.
  for (int i = 0; i < 5000 && hits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Pages 2..30 each continue the one before while the readers run.
  for (int64_t n = 2; n <= 30; ++n) EXPECT_EQ(Apply(page(n), kCatalog), "");
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_GT(hits, 0);
  for (const auto& found : mismatches) EXPECT_EQ(found, std::vector<std::string>{});
}

TEST_F(EdgeReadStore, RevokeStopsServingButKeepsTheFeed) {
  ASSERT_EQ(Apply(Page(kCatalog, 0, 1, true, {CatalogEntity(1)}), kCatalog), "");
  // After Revoke the row is no longer served, but the stored cursor stays at 1.
  Store->Revoke(kCatalog);
  EXPECT_EQ(CatalogReason(), "cache-unconfirmed");
  EXPECT_EQ(Store->State(kCatalog).GetInt64("cursor"), 1);
  // A continuation from the kept cursor is accepted and confirms the channel again, this time at
  // payload version "v2".
  ASSERT_EQ(Apply(Page(kCatalog, 1, 2, false, {}, "e1", "v2"), kCatalog), "") << "the feed continues where it was";
  std::string reason;
  const auto served = Store->Read(kCatalog, "catalog", "store", 0, reason);
  ASSERT_TRUE(served) << reason;
  EXPECT_EQ(served->GetInt64("cursor"), 2);
  EXPECT_EQ(served->GetString("payload_version"), "v2");
}

TEST_F(EdgeReadStore, ForgetDeletesAPrivateChannelOnly) {
  const std::string other = "member_orders:" + std::string(64, 'b');
  ASSERT_EQ(Apply(Page(kCatalog, 0, 1, true, {CatalogEntity(1)}), kCatalog), "");
  for (const std::string& channel : {kOrders, other})
    ASSERT_EQ(Apply(Page(channel, 0, 1, true, {Entity("member_orders", "page", 1, "{}")}), channel), "");
  // The catalog channel cannot be forgotten.
  EXPECT_EQ(ErrorOf([&] { Store->Forget(kCatalog); }), "Public cache is not a member session");
  // Only kOrders is cleared: its position and row go, while the other member's channel and the
  // catalog stay served, leaving two rows.
  Store->Forget(kOrders);
  EXPECT_EQ(StateText(kOrders), R"({"epoch":"","cursor":0,"version":""})");
  EXPECT_EQ(ReasonOf(kOrders, "member_orders", "page"), "cache-unconfirmed");
  EXPECT_EQ(ReasonOf(other, "member_orders", "page"), "cache-hit");
  EXPECT_EQ(CatalogReason(), "cache-hit");
  EXPECT_EQ(RowCount(), 2);
}

TEST_F(EdgeReadStore, MaintainExpiresPrivateChannelsAfter600SecondsAndTruncatesTheLog) {
  ASSERT_EQ(Apply(Page(kCatalog, 0, 1, true, {CatalogEntity(1)}), kCatalog), "");
  ASSERT_EQ(Apply(Page(kOrders, 0, 1, true, {Entity("member_orders", "page", 1, "{}")}), kOrders), "");
  // Exactly 600 seconds after the pages were applied, the private channel is kept.
  Clock.SetUnix(kUnixStart + 600);
  Store->Maintain();
  EXPECT_EQ(Store->State(kOrders).GetInt64("cursor"), 1) << "600 s old is not yet expired";
  // Maintain leaves the write-ahead log file at zero bytes.
  EXPECT_EQ(fs::file_size(Path().string() + "-wal"), 0u);

  // One second later the private channel is expired. The public catalog survives, leaving one row.
  Clock.SetUnix(kUnixStart + 601);
  Store->Maintain();
  EXPECT_EQ(StateText(kOrders), R"({"epoch":"","cursor":0,"version":""})");
  EXPECT_EQ(Store->State(kCatalog).GetInt64("cursor"), 1);
  EXPECT_EQ(RowCount(), 1);
}

TEST_F(EdgeReadStore, AfterARestartTheFeedIsKeptButNothingIsConfirmed) {
  ASSERT_EQ(Apply(Page(kCatalog, 0, 1, true, {CatalogEntity(1)}, "e1", "p1"), kCatalog), "");
  // Reopening keeps the stored position but no lease, so nothing is served.
  Open();
  EXPECT_EQ(StateText(kCatalog), R"({"epoch":"e1","cursor":1,"tenant_id":7,"store_id":1001,"version":"p1"})");
  EXPECT_EQ(CatalogReason(), "cache-unconfirmed");
  // The page names "catalog" but is applied as "cat".
  EXPECT_EQ(Apply(Page(kCatalog, 0, 1, true, {CatalogEntity(2)}, "e1", "p1"), "cat"), "Edge channel mismatch");
}

// On the real clock: a trigger planted in the database makes the commit take longer than the
// 1 ms that is left of the lease.
TEST(EdgeReadStoreCommit, ALeaseThatEndsWhileCommittingIsDroppedButThePageStaysWritten) {
  TTempDir dir;
  const fs::path path = dir / "ns" / "read-model.db";
  { TEdgeReadStore schema(path, kStore, 16, 100); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The trigger cross-joins a 100-row table three times, one million rows for each insert into
  // edge_versions. That slows the commit well past one millisecond.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE burn(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                         "WHERE i<100) INSERT INTO burn SELECT i FROM n; CREATE TRIGGER slow AFTER INSERT ON "
                         "edge_versions BEGIN SELECT count(*) FROM burn a, burn b, burn c; END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  TEdgeReadStore store(path, kStore, 16, 100);
  ASSERT_EQ(ErrorOf([&] { store.Apply(Page(kCatalog, 0, 1, true, {CatalogEntity(1)}), kCatalog, 0); }), "");
  std::string reason;
  ASSERT_TRUE(store.Read(kCatalog, "catalog", "store", 0, reason));
  TJsonValue page = Page(kCatalog, 1, 2, false, {CatalogEntity(2)});
  page.Set("lease_seconds", TJsonValue::Int(1));
  // Lease 1 s, aged 999 ms, so 1 ms is left, and the commit outlasts it.
  EXPECT_EQ(ErrorOf([&] { store.Apply(page, kCatalog, 999); }), "Edge confirmation lease expired while committing");
  // The page is committed: the cursor moved to 2. Its row is not served, because the lease ended
  // during the commit.
  EXPECT_EQ(store.State(kCatalog).GetInt64("cursor"), 2);
  EXPECT_FALSE(store.Read(kCatalog, "catalog", "store", 0, reason));
  EXPECT_EQ(reason, "cache-unconfirmed");
}

}  // namespace
