// Benchmark of the edge read store on a real database file; never part of the test run.
//
//   orvane_edge_bench [--rows 20000] [--rounds 20] [--reads 5000] [--apply-seconds 20] [--max-mb 32]
//
// 1. Read latency: the database is filled with `rows` confirmed rows (one catalog row, the
//    rest in private order channels of 512 rows). In each round the same random keys are
//    read through the store's Read and through a bare prepared primary-key SELECT on a
//    connection of its own to the same file; the two run one after the other, their order
//    alternating between rounds. Printed: p50/p99/mean of both and their ratios.
// 2. Disk budget: for `apply-seconds`, changing pages are applied as the sync would (order
//    pages with new versions and bodies, whole channels forgotten and fetched again, a
//    catalog of changing size, Maintain every 100 pages). Printed: the largest database and
//    log files seen against the budget, apply latency, and every refusal.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/uBenchArgs.h"
#include "bench/uProcessStatus.h"
#include "core/uCrypto.h"
#include "core/uJson.h"
#include "gateway/edge/uEdgeReadStore.h"

namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

// Used both as the store name given to TEdgeReadStore and as the "store" field of every page built
// below.
constexpr const char* kStore = "NB1001";
// Order channels hold up to this many rows each; with 20,000 rows, the catalog row leaves 19,999,
// which makes 39 full channels and one of 31.
constexpr int64_t kEntitiesPerPage = 512;

double NanosSince(TClock::time_point start) {
  return std::chrono::duration<double, std::nano>(TClock::now() - start).count();
}

struct TSummary {
  double P50 = 0, P99 = 0, Mean = 0;
};

// Takes the samples by value, so sorting leaves the caller's vector untouched. P50 is the upper
// median. The P99 index is clamped to the last sample: 5 samples give min(4, 4) = 4, and 200 give
// 198. An empty input returns all zeros.
TSummary Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  TSummary summary;
  if (samples.empty()) return summary;
  summary.P50 = samples[samples.size() / 2];
  summary.P99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  for (double sample : samples) summary.Mean += sample;
  summary.Mean /= static_cast<double>(samples.size());
  return summary;
}

// An order page body of a few hundred bytes, different every time.
TJsonValue OrderBody(std::mt19937_64& random, int items) {
  // Every call draws from `random`, so the bodies depend on the seed and on every earlier draw.
  TJsonValue body = TJsonValue::Object();
  body.Add("order_no", TJsonValue::String("SO" + std::to_string(random() % 1000000000)));
  body.Add("status", TJsonValue::String(random() % 2 ? "paid" : "delivered"));
  TJsonValue& lines = body.Add("items", TJsonValue::Array());
  for (int i = 0; i < items; ++i) {
    TJsonValue& line = lines.Push(TJsonValue::Object());
    line.Add("sku", TJsonValue::String("SKU-" + std::to_string(random() % 100000)));
    line.Add("name", TJsonValue::String("\xE5\x8F\xAF\xE4\xB9\x90 330ml"));
    // Quantity 1 to 5.
    line.Add("qty", TJsonValue::Int(static_cast<int64_t>(random() % 5 + 1)));
    line.Add("price", TJsonValue::NumberText("3.50"));
  }
  return body;
}

// One live entity (deleted is false) as it appears in a page's entities array.
TJsonValue Entity(const std::string& kind, const std::string& id, int64_t version, TJsonValue body) {
  TJsonValue entity = TJsonValue::Object();
  entity.Add("kind", TJsonValue::String(kind));
  entity.Add("id", TJsonValue::String(id));
  entity.Add("version", TJsonValue::Int(version));
  entity.Add("deleted", TJsonValue::Boolean(false));
  entity.Add("body", std::move(body));
  return entity;
}

// One channel's feed as the cloud would send it.
struct TFeed {
  std::string Channel;
  std::string Kind;
  std::string Epoch = "e1";
  // Pages applied since the last reset; Page sends it as previous_cursor and one more as cursor,
  // so successive pages chain 0→1, 1→2 and so on.
  int64_t Cursor = 0;
  // Last version handed out per id; Rewrite bumps it, so every rewritten entity is newer than the
  // stored one.
  std::map<std::string, int64_t> Versions;  // id -> version

  // With Cursor 3 this builds previous_cursor 3, cursor 4 and version "p4". The entities are moved
  // into the page.
  TJsonValue Page(bool reset, std::vector<TJsonValue> entities) {
    TJsonValue page = TJsonValue::Object();
    page.Add("ok", TJsonValue::Boolean(true));
    page.Add("protocol", TJsonValue::String("edge-read-v1"));
    page.Add("store", TJsonValue::String(kStore));
    page.Add("channel", TJsonValue::String(Channel));
    page.Add("tenant_id", TJsonValue::Int(7));
    page.Add("store_id", TJsonValue::Int(1001));
    page.Add("epoch", TJsonValue::String(Epoch));
    page.Add("version", TJsonValue::String("p" + std::to_string(Cursor + 1)));
    page.Add("previous_cursor", TJsonValue::Int(Cursor));
    page.Add("cursor", TJsonValue::Int(Cursor + 1));
    page.Add("reset", TJsonValue::Boolean(reset));
    page.Add("complete", TJsonValue::Boolean(true));
    page.Add("lease_seconds", TJsonValue::Int(30));
    TJsonValue& items = page.Add("entities", TJsonValue::Array());
    for (TJsonValue& entity : entities) items.Push(std::move(entity));
    return page;
  }
  // The cursor advances only after the store's Apply returns; if Apply throws, Cursor stays, so
  // the next page carries the same previous_cursor again.
  void Apply(TEdgeReadStore& store, bool reset, std::vector<TJsonValue> entities) {
    store.Apply(Page(reset, std::move(entities)), Channel, 0);
    ++Cursor;
  }
  // A page with every entity of the channel at a new version and body.
  std::vector<TJsonValue> Rewrite(std::mt19937_64& random, const std::vector<std::string>& ids) {
    std::vector<TJsonValue> entities;
    for (const std::string& id : ids)
      entities.push_back(Entity(Kind, id, ++Versions[id], OrderBody(random, static_cast<int>(random() % 4 + 1))));
    return entities;
  }
};

// The address of one row as the store's Read and the bare SELECT take it.
struct TKey {
  std::string Channel, Kind, Id;
};

struct TFilled {
  std::vector<TFeed> Feeds;  // Feeds[0] is the catalog
  // One key per filled row, in fill order.
  std::vector<TKey> Keys;
};

// The catalog comes first with its single entity "store"; then order channels are applied, each as
// one reset page of ids o0, o1 and so on. `made` counts rows including the catalog, so rows = 1
// fills only the catalog.
TFilled Fill(TEdgeReadStore& store, int64_t rows, std::mt19937_64& random) {
  TFilled filled;
  TFeed& catalog = filled.Feeds.emplace_back(TFeed{"catalog", "catalog", "e1", 0, {}});
  catalog.Apply(store, true, catalog.Rewrite(random, {"store"}));
  filled.Keys.push_back({"catalog", "catalog", "store"});
  for (int64_t made = 1, channel = 0; made < rows; ++channel) {
    // Channel names come from hashing a counter, so each channel gets its own name; ids restart at
    // o0 in every channel, so only the full key is unique.
    TFeed feed{"member_orders:" + Sha256Hex("grant-" + std::to_string(channel)), "member_orders", "e1", 0, {}};
    std::vector<std::string> ids;
    for (int64_t i = 0; i < kEntitiesPerPage && made < rows; ++i, ++made) {
      ids.push_back("o" + std::to_string(i));
      filled.Keys.push_back({feed.Channel, feed.Kind, ids.back()});
    }
    feed.Apply(store, true, feed.Rewrite(random, ids));
    filled.Feeds.push_back(std::move(feed));
  }
  return filled;
}

// The bare lookup the store's Read is compared with: one prepared primary-key SELECT on a
// connection of its own, reading the row's columns.
class TBareSelect {
 public:
  // A read-only connection of its own; a failed open or prepare throws with SQLite's message.
  explicit TBareSelect(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &FDB, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(FDB, "SELECT version,deleted,body FROM edge_rows WHERE channel=?1 AND kind=?2 AND id=?3", -1,
                           &FSelect, nullptr) != SQLITE_OK)
      throw EOrvane("bare select: " + std::string(sqlite3_errmsg(FDB)));
  }
  // Finalizes the statement before closing the connection it belongs to.
  ~TBareSelect() {
    sqlite3_finalize(FSelect);
    sqlite3_close_v2(FDB);
  }
  // The body's length, so the read cannot be optimised away.
  size_t Read(const TKey& key) {
    // SQLITE_STATIC needs the key's strings to live until the step below; every call rebinds all
    // three before stepping.
    sqlite3_bind_text(FSelect, 1, key.Channel.data(), static_cast<int>(key.Channel.size()), SQLITE_STATIC);
    sqlite3_bind_text(FSelect, 2, key.Kind.data(), static_cast<int>(key.Kind.size()), SQLITE_STATIC);
    sqlite3_bind_text(FSelect, 3, key.Id.data(), static_cast<int>(key.Id.size()), SQLITE_STATIC);
    size_t size = 0;
    if (sqlite3_step(FSelect) == SQLITE_ROW) {
      const int64_t version = sqlite3_column_int64(FSelect, 0);
      const int64_t deleted = sqlite3_column_int64(FSelect, 1);
      const std::string body(reinterpret_cast<const char*>(sqlite3_column_text(FSelect, 2)),
                             static_cast<size_t>(sqlite3_column_bytes(FSelect, 2)));
      // Version and deleted are folded into the result so their columns are read too; a missing
      // row gives 0.
      size = body.size() + static_cast<size_t>(version + deleted);
    }
    // Resets the statement so the next call can step it again.
    sqlite3_reset(FSelect);
    return size;
  }

 private:
  sqlite3* FDB = nullptr;
  sqlite3_stmt* FSelect = nullptr;
};

// Per round: renews the leases, draws one key list, times every read through both paths on the
// same keys, then records the ratio of the two medians. A store read without a result fails the
// whole run, but only after all rounds.
void MeasureReads(TEdgeReadStore& store, const fs::path& path, TFilled& filled, int64_t rounds, int64_t reads,
                  std::mt19937_64& random) {
  TBareSelect bare(path);
  std::vector<double> storeSamples, bareSamples;
  std::vector<double> roundRatios;
  size_t sink = 0;
  int64_t misses = 0;
  for (int64_t round = 0; round < rounds; ++round) {
    for (TFeed& feed : filled.Feeds) feed.Apply(store, false, {});  // renews every lease (30 s)
    std::vector<TKey> keys;
    // Keys are drawn with replacement, so a round may read the same row more than once.
    for (int64_t i = 0; i < reads; ++i) keys.push_back(filled.Keys[random() % filled.Keys.size()]);

    std::vector<double> storeRound, bareRound;
    auto viaStore = [&] {
      std::string reason;
      for (const TKey& key : keys) {
        const auto start = TClock::now();
        const auto row = store.Read(key.Channel, key.Kind, key.Id, 0, reason);
        storeRound.push_back(NanosSince(start));
        if (!row) ++misses;
      }
    };
    auto viaBare = [&] {
      for (const TKey& key : keys) {
        const auto start = TClock::now();
        sink += bare.Read(key);
        bareRound.push_back(NanosSince(start));
      }
    };
    // Even rounds run the store first, odd rounds the bare SELECT first, so neither path always
    // follows the other.
    if (round % 2 == 0)
      viaStore(), viaBare();
    else
      viaBare(), viaStore();
    // Per-round median ratio; a ratio above 1 means the store was slower than the bare SELECT that
    // round.
    roundRatios.push_back(Summarise(storeRound).P50 / Summarise(bareRound).P50);
    storeSamples.insert(storeSamples.end(), storeRound.begin(), storeRound.end());
    bareSamples.insert(bareSamples.end(), bareRound.begin(), bareRound.end());
  }
  if (misses) throw EOrvane("store reads without a result: " + std::to_string(misses));

  const TSummary viaStore = Summarise(storeSamples), viaBare = Summarise(bareSamples);
  std::printf("read rows=%zu rounds=%lld reads_per_round=%lld (sink %zu)\n", filled.Keys.size(),
              static_cast<long long>(rounds), static_cast<long long>(reads), sink % 10);
  std::printf("  store Read     p50=%.2fus p99=%.2fus mean=%.2fus\n", viaStore.P50 / 1000, viaStore.P99 / 1000,
              viaStore.Mean / 1000);
  std::printf("  bare SELECT    p50=%.2fus p99=%.2fus mean=%.2fus\n", viaBare.P50 / 1000, viaBare.P99 / 1000,
              viaBare.Mean / 1000);
  std::printf("  ratio          p50=%.2f p99=%.2f median-of-round-p50-ratios=%.2f\n", viaStore.P50 / viaBare.P50,
              viaStore.P99 / viaBare.P99, Summarise(roundRatios).P50);
}

// A missing file, such as an absent log, counts as 0 bytes.
uint64_t SizeOf(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The schedule follows the page counter: 99, 199 and so on run Maintain; 0, 10, 20 and so on
// rewrite the catalog; 1, 26, 51 and 76 of each hundred forget an order channel and refetch it;
// every other page rewrites up to 64 orders. Every step is timed, including refused ones.
void SustainApplies(TEdgeReadStore& store, const fs::path& path, TFilled& filled, int64_t seconds, int64_t maxMB,
                    std::mt19937_64& random) {
  std::map<std::string, int64_t> refusals;
  std::vector<double> applyNanos;
  uint64_t largestDb = 0, largestWal = 0;
  const auto end = TClock::now() + std::chrono::seconds(seconds);
  int64_t pages = 0;
  // Runs until the deadline; `pages` counts every step, Maintain included.
  for (; TClock::now() < end; ++pages) {
    const auto start = TClock::now();
    try {
      if (pages % 100 == 99) {
        store.Maintain();
      } else if (pages % 10 == 0) {  // the catalog: one entity of 1 KiB to 200 KiB
        TFeed& catalog = filled.Feeds[0];
        // Between 10 and 2,009 item lines, so the catalog's size keeps changing.
        const int items = static_cast<int>(random() % 2000 + 10);
        catalog.Apply(store, false,
                      {Entity("catalog", "store", ++catalog.Versions["store"], OrderBody(random, items))});
      } else {
        // Skips Feeds[0], so only order channels are picked here.
        TFeed& feed = filled.Feeds[1 + random() % (filled.Feeds.size() - 1)];
        std::vector<std::string> ids;
        for (const auto& entry : feed.Versions) ids.push_back(entry.first);
        if (pages % 25 == 1) {  // the session ended: forgotten, then fetched again as a snapshot
          store.Forget(feed.Channel);
          // After Forget, the channel restarts at cursor 0 under a new epoch, as a fresh snapshot.
          feed.Cursor = 0;
          feed.Epoch = "e" + std::to_string(pages);
          feed.Apply(store, true, feed.Rewrite(random, ids));
        } else {  // some orders changed
          std::shuffle(ids.begin(), ids.end(), random);
          // Rewrites at most 64 randomly chosen orders of the channel.
          ids.resize(std::min<size_t>(ids.size(), 64));
          feed.Apply(store, false, feed.Rewrite(random, ids));
        }
      }
    } catch (const EEdgeError& e) {
      // Refusals are grouped by message and the run goes on.
      ++refusals[e.what()];
    }
    applyNanos.push_back(NanosSince(start));
    // Sizes are sampled after each step, so the largest file is the largest seen at those moments.
    largestDb = std::max(largestDb, SizeOf(path));
    largestWal = std::max(largestWal, SizeOf(path.string() + "-wal"));
  }
  const TSummary apply = Summarise(applyNanos);
  // Converts megabytes to bytes: 32 gives 33,554,432.
  const uint64_t budget = static_cast<uint64_t>(maxMB) << 20;
  std::printf("apply pages=%lld seconds=%lld p50=%.2fms p99=%.2fms\n", static_cast<long long>(pages),
              static_cast<long long>(seconds), apply.P50 / 1e6, apply.P99 / 1e6);
  std::printf("  database largest=%llu bytes budget=%llu bytes (%s); log largest=%llu bytes; final database=%llu\n",
              static_cast<unsigned long long>(largestDb), static_cast<unsigned long long>(budget),
              largestDb <= budget ? "within" : "OVER", static_cast<unsigned long long>(largestWal),
              static_cast<unsigned long long>(SizeOf(path)));
  for (const auto& [message, count] : refusals)
    std::printf("  refused %lld: %s\n", static_cast<long long>(count), message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  return RunBenchProgram("orvane_edge_bench", 1, [&] {
    // Only the listed options are accepted; each value is range-checked by args.Int with the
    // default shown.
    const TBenchArgs args(argc, argv, 1, {"rows", "rounds", "reads", "apply-seconds", "max-mb"});
    const int64_t rows = args.Int("rows", 20000, 1, kEdgeMaxRows);
    const int64_t rounds = args.Int("rounds", 20, 1, 1000);
    const int64_t reads = args.Int("reads", 5000, 1, 1000000);
    const int64_t applySeconds = args.Int("apply-seconds", 20, 0, 3600);
    const int64_t maxMB = args.Int("max-mb", 32, kEdgeMinMaxMB, kEdgeMaxMaxMB);

    // A fresh folder per run, under the system temporary directory.
    const fs::path folder = fs::temp_directory_path() / ("orvane-edge-bench-" + NewGuidHex());
    const fs::path path = folder / "ns" / "read-model.db";
    std::printf("load average at start: %s\n", ReadLoadAverage().c_str());
    {
      std::mt19937_64 random(20240501);
      // The row budget is never below kEdgeMinRows, even for small fills.
      TEdgeReadStore store(path, kStore, maxMB, std::max<int64_t>(rows, kEdgeMinRows));
      TFilled filled = Fill(store, rows, random);
      std::printf("filled rows=%lld database=%llu bytes\n", static_cast<long long>(rows),
                  static_cast<unsigned long long>(SizeOf(path)));
      MeasureReads(store, path, filled, rounds, reads, random);
      std::printf("load average after reads: %s\n", ReadLoadAverage().c_str());
      // An apply-seconds of 0 skips the disk-budget phase.
      if (applySeconds > 0) SustainApplies(store, path, filled, applySeconds, maxMB, random);
    }
    std::printf("load average at end: %s\n", ReadLoadAverage().c_str());
    fs::remove_all(folder);
    return 0;
  });
}
