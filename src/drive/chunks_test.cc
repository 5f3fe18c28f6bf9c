/*
 * Tests piece cutting, id checks, the cache folder, cache trimming, chunk upload and file rebuild.
 * The `Trim` fixture makes cache entries with chosen sizes and modification times, and
 * `ChunkService` runs uploads and rebuilds against a test service that counts requests and can be
 * set to answer with chosen errors. Most tests count the GET requests to tell which chunks came
 * from the cache and which came from the service.
 */
#include "drive/chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "base/error.h"
#include "drive/drive_test_support.h"
#include "platform/crypto.h"
#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace norv::drive {
namespace {

namespace fs = std::filesystem;
using norv::testing::read_file;
using norv::testing::TempDir;
using norv::testing::write_file;

TEST(Pieces, CutsAtChunkSize) {
  using P = std::vector<std::pair<uint64_t, uint64_t>>;
  const uint64_t C = CHUNK_SIZE;
  // The do-while runs once even when `n` is 0, so empty content still yields one empty piece.
  EXPECT_EQ(pieces(0), (P{{0, 0}}));
  EXPECT_EQ(pieces(1), (P{{0, 1}}));
  EXPECT_EQ(pieces(C - 1), (P{{0, C - 1}}));
  EXPECT_EQ(pieces(C), (P{{0, C}}));
  // One byte past a chunk gives a second piece holding only that byte.
  EXPECT_EQ(pieces(C + 1), (P{{0, C}, {C, C + 1}}));
  EXPECT_EQ(pieces(3 * C), (P{{0, C}, {C, 2 * C}, {2 * C, 3 * C}}));
}

TEST(WellFormedId, ExactlySixtyFourHexDigitsOfEitherCase) {
  // A SHA-256 hex digest is 64 lowercase digits, the length `well_formed_id` requires.
  const std::string hex64 = crypto::sha256_hex("x");
  std::string upper = hex64;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_TRUE(well_formed_id(hex64));
  EXPECT_TRUE(well_formed_id(upper));
  EXPECT_FALSE(well_formed_id(hex64.substr(1)));
  EXPECT_FALSE(well_formed_id(hex64 + "0"));
  EXPECT_FALSE(well_formed_id(hex64.substr(1) + "g"));
  EXPECT_FALSE(well_formed_id(hex64.substr(1) + "/"));
  EXPECT_FALSE(well_formed_id(""));
  // 3 + 61 = 64 characters, the right length, so only the hex-digit check rejects it.
  EXPECT_FALSE(well_formed_id("../" + hex64.substr(3)));
}

TEST(CacheDir, CreatedOnEveryCall) {
  TempDir d;
  const fs::path dir = cache_dir(d.path() / "drive");
  EXPECT_EQ(dir, d.path() / "drive" / ".cache" / "chunks");
  EXPECT_TRUE(fs::is_directory(dir));
  fs::remove_all(d.path() / "drive" / ".cache");
  cache_dir(d.path() / "drive");
  // `cache_dir` makes the folders again after they were removed, not only on the first call.
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST(CachePut, WritesWholeFilesAndNeverReplaces) {
  TempDir d;
  const std::string id = crypto::sha256_hex("a");
  cache_put(d.path(), id, "first");
  EXPECT_EQ(read_file(cache_dir(d.path()) / id), "first");
  // The name is already taken, so `cached` returns early and "first" stays.
  cache_put(d.path(), id, "second");
  EXPECT_EQ(read_file(cache_dir(d.path()) / id), "first");
  // Capital hex is cached under its own spelling; malformed ids never are.
  std::string upper = crypto::sha256_hex("b");
  for (char& c : upper) c = static_cast<char>(toupper(c));
  cache_put(d.path(), upper, "up");
  EXPECT_EQ(read_file(cache_dir(d.path()) / upper), "up");
  // Neither id is well formed (the second has 63 digits), so nothing is written for either.
  cache_put(d.path(), "short", "x");
  cache_put(d.path(), std::string(63, 'a'), "x");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(cache_dir(d.path())))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {id, upper};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected) << "no temporary file is left behind";
}

class Trim : public ::testing::Test {
 protected:
  TempDir d;
  fs::path dir = cache_dir(d.path());
  // Each `add` takes the next second from here, so every entry is newer than the one before.
  int64_t clock = 1000000;

  /// A cache entry of `size` bytes, each newer than the one before.
  fs::path add(const std::string& name, uint64_t size) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary).close();
    // Makes a sparse file of the wanted size without writing its bytes. The trim counts sizes
    // only.
    fs::resize_file(p, size);
    age(p, clock++);
    return p;
  }
  void age(const fs::path& p, int64_t seconds) { norv::testing::set_mtime(p, seconds, false); }
  uint64_t own_size(const fs::path& p) { return disk::status_nofollow(p)->id.size; }
};

TEST_F(Trim, ExactLimitKeepsEverything) {
  // `CACHE_LIMIT` is even, so the two halves add up to exactly the limit, and `total <=
  // CACHE_LIMIT` returns before any removal.
  auto a = add("a", CACHE_LIMIT / 2);
  auto b = add("b", CACHE_LIMIT / 2);
  trim_cache(d.path());
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
}

TEST_F(Trim, OneByteOverRemovesOldestFirstUntilWithinLimit) {
  auto newest = add("n", 10);
  // Sizes 10 + L/2 + (L/2 − 9) make L + 1. Removing the oldest entry leaves L/2 + 1, which is
  // within the limit, so the trim stops there.
  auto oldest = add("o", CACHE_LIMIT / 2);
  auto middle = add("m", CACHE_LIMIT / 2 - 9);
  age(oldest, 5);
  age(middle, 6);
  trim_cache(d.path());
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(middle));
  EXPECT_TRUE(fs::exists(newest));
}

TEST_F(Trim, SubfolderCountsWithItsOwnSizeAndOtherFilesGoInstead) {
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "big", std::string(1000, 'x'));  // contents do not count
  age(dir / "sub", 1);
  const uint64_t sub = own_size(dir / "sub");
  // Total is sub + (L − sub) + 1 = L + 1. The folder is the oldest entry and stays, and removing
  // `older` brings the total to sub + 1.
  auto older = add("older", CACHE_LIMIT - sub);
  auto newer = add("newer", 1);
  age(older, 2);
  trim_cache(d.path());
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newer));
}

TEST_F(Trim, SymlinkCountsItselfAndIsRemovedAsALink) {
  TempDir outside;
  const fs::path target = outside.path() / "target";
  write_file(target, "target stays");
  fs::create_symlink(target, dir / "link");
  age(dir / "link", 1);
  // The link's own size is what counts. `status_nofollow` never looks at the target.
  const uint64_t link = own_size(dir / "link");
  // Total is L + 1. Removing the older link is enough, and the target outside the cache is
  // untouched.
  auto keep = add("keep", CACHE_LIMIT - link + 1);
  trim_cache(d.path());
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(target), "target stays");
  EXPECT_TRUE(fs::exists(keep));
}

TEST_F(Trim, EqualTimesKeepListingOrder) {
  // Three equal-time files of which one must go: the first one listed goes.
  add("x", CACHE_LIMIT / 2);
  add("y", CACHE_LIMIT / 2);
  add("z", 1);
  std::vector<fs::path> listed;
  for (const auto& e : fs::directory_iterator(dir)) listed.push_back(e.path());
  // Equal times leave the order to `stable_sort`, which keeps the order of the listing.
  for (const auto& p : listed) age(p, 77);
  trim_cache(d.path());
  EXPECT_FALSE(fs::exists(listed[0]));
  EXPECT_TRUE(fs::exists(listed[1]));
  EXPECT_TRUE(fs::exists(listed[2]));
}

TEST_F(Trim, ListingErrorsSkipOneEntryEach) {
  auto oldest = add("o", CACHE_LIMIT);
  auto newest = add("n", 1);
  drive::testing::FlakyListing flaky;
  // Some disk calls fail while `scoped` lives. Each failure only skips the entry it concerns, and
  // the oldest entry still goes.
  disk::ScopedCalls scoped(flaky);
  trim_cache(d.path());
  EXPECT_GT(flaky.failed, 0);
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_TRUE(fs::exists(newest));
}

// A temporary in the cache is a cache file on its way in: the trim never takes one whose writer
// holds it (an upload holds it across its requests) or that may be between its writer's steps,
// however old and full the cache; one that nobody holds goes once stale, within the limit too.
TEST_F(Trim, TemporariesFollowTheSweepRuleNotTheSize) {
  auto temporaries = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (disk::is_temp_name(e.path().filename().string())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  std::string buffer(ENVELOPE_NONCE, '\0');
  buffer += "a piece on its way up";
  // Sealing writes the cache file under a temporary name, and the chunk holds it until
  // `place_in_cache`. This is the temporary a writer holds.
  PreparedChunk uploading(drive::testing::fixed_key(1), d.path(), buffer);
  ASSERT_EQ(temporaries().size(), 1u);
  const std::string held = temporaries()[0];
  // Made the oldest entry of all, yet it is never removed, because its temporary name makes it not
  // removable.
  age(dir / held, 1);  // the oldest entry of all
  const int64_t now = time(nullptr);
  auto leftover = add(".norv-part-00000000000000a1.tmp", 10);
  // Twice the stale age ago, and held by nobody, so `remove_stale_temp` sweeps it.
  age(leftover, now - 2 * disk::STALE_TEMP_AGE.count());
  auto young = add(".norv-part-00000000000000a2.tmp", 10);
  age(young, now);
  // Newest, but it alone exceeds the limit, and it is the only removable entry left.
  auto chunk = add(crypto::sha256_hex("newest"), CACHE_LIMIT);
  age(chunk, now + 60);

  trim_cache(d.path());
  std::vector<std::string> kept = {young.filename(), held};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(temporaries(), kept);
  EXPECT_FALSE(fs::exists(chunk)) << "the size is made up by the cache files";

  // Once stale it goes on the next trim, even though the cache is now within the limit.
  age(young, now - 2 * disk::STALE_TEMP_AGE.count());
  trim_cache(d.path());
  EXPECT_EQ(temporaries(), std::vector<std::string>{held});
  uploading.place_in_cache();
  // The buffer was sealed in place, so it now holds the envelope, and the rename put those bytes
  // under the id.
  EXPECT_EQ(read_file(dir / uploading.id()), buffer);
  EXPECT_TRUE(temporaries().empty());
}

TEST(TrimCache, CreatesTheFoldersWhenNothingWasCached) {
  TempDir d;
  // Trimming calls `cache_dir`, which creates the folders, and then finds an empty listing.
  trim_cache(d.path() / "drive");
  EXPECT_TRUE(fs::is_directory(d.path() / "drive" / ".cache" / "chunks"));
}

class ChunkService : public ::testing::Test {
 protected:
  drive::testing::ServiceClient s;
  TempDir d;
  const Key key = drive::testing::fixed_key(3);

  // Returns the message of an `Error`, or "no error". Any other exception propagates to the test.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.message();
    }
    return "no error";
  }
};

TEST_F(ChunkService, UploadCachesChecksAndSendsOnlyWhatIsMissing) {
  UploadedChunk c = upload_chunk(*s.api, key, d.path(), "hello");
  // The envelope is the 5 plaintext bytes plus `ENVELOPE_OVERHEAD`.
  EXPECT_EQ(c.envelope_size, 5u + ENVELOPE_OVERHEAD);
  const std::string cached = read_file(cache_dir(d.path()) / c.id);
  EXPECT_EQ(crypto::sha256_hex(cached), c.id);
  EXPECT_EQ(s.service.chunk(drive::testing::kEmail, c.id), cached);
  EXPECT_EQ(s.count("POST", "/api/v1/drive/chunks/check"), 1u);
  EXPECT_EQ(s.count("PUT", "/api/v1/drive/chunks/"), 1u);

  // The service reports nothing missing: no PUT, and the id still comes back.
  s.service.add_fault(testing::fault("POST", "/api/v1/drive/chunks/check", 200, R"({"missing":[]})"));
  UploadedChunk again = upload_chunk(*s.api, key, d.path(), "");
  EXPECT_EQ(again.envelope_size, ENVELOPE_OVERHEAD);
  EXPECT_NE(again.id, c.id);
  EXPECT_EQ(s.count("PUT", "/api/v1/drive/chunks/"), 1u);
  EXPECT_FALSE(s.service.chunk(drive::testing::kEmail, again.id));
  // The chunk is cached even though the service never got it, because the cache is committed after
  // `send` whatever it reports.
  EXPECT_TRUE(fs::exists(cache_dir(d.path()) / again.id));
}

TEST_F(ChunkService, FailedUploadKeepsTheCacheFile) {
  // The PUT fails with 507. `upload_chunk` commits the cache file in its catch block and then
  // rethrows.
  s.service.add_fault(testing::fault("PUT", "/api/v1/drive/chunks/", 507, "full"));
  EXPECT_EQ(error_of([&] { upload_chunk(*s.api, key, d.path(), "data"); }),
            "chunks PUT 507 Insufficient Storage: full");
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_dir(d.path())), fs::directory_iterator()),
            1);
}

TEST_F(ChunkService, HydrateUsesTheCacheAndFetchesTheRest) {
  UploadedChunk a = upload_chunk(*s.api, key, d.path(), "one ");
  UploadedChunk b = upload_chunk(*s.api, key, d.path(), "two");
  fs::remove(cache_dir(d.path()) / b.id);
  s.service.clear_requests();
  // `a` comes from the cache twice and `b` is fetched once, so there is exactly one GET.
  EXPECT_EQ(hydrate_file(*s.api, key, d.path(), {a.id, b.id, a.id}), "one twoone ");
  EXPECT_EQ(s.count("GET", "/api/v1/drive/chunks/"), 1u);
  EXPECT_TRUE(fs::exists(cache_dir(d.path()) / b.id)) << "a fetched chunk enters the cache";
  s.service.clear_requests();
  EXPECT_EQ(hydrate_file(*s.api, key, d.path(), {b.id}), "two");
  EXPECT_EQ(s.count("GET", "/api/v1/drive/chunks/"), 0u);
}

// A fetched chunk takes its id in the cache before it is looked up again, and whatever ends
// the rebuild (a later chunk that cannot be fetched, a sink that fails), with no temporary
// file left behind.
TEST_F(ChunkService, FetchedChunksAreCachedWhateverEndsTheRebuild) {
  UploadedChunk a = upload_chunk(*s.api, key, d.path(), "one ");
  UploadedChunk b = upload_chunk(*s.api, key, d.path(), "two");
  const fs::path dir = cache_dir(d.path());
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  fs::remove(dir / a.id);
  fs::remove(dir / b.id);
  // `b` answers 404. In the list `a, a, b`, the second `a` waits for the other slot's cache write
  // of `a` and reads it back, so the GETs are `a` and `b`.
  s.service.add_fault(testing::fault("GET", "/api/v1/drive/chunks/" + b.id, 404, "gone"));
  s.service.clear_requests();
  EXPECT_EQ(error_of([&] { hydrate_file(*s.api, key, d.path(), {a.id, a.id, b.id}); }),
            "chunks GET 404 Not Found: gone");
  EXPECT_EQ(s.count("GET", "/api/v1/drive/chunks/"), 2u) << "the repeated chunk came from the cache";
  EXPECT_EQ(listed(), std::vector<std::string>{a.id});

  // `b` is fetched and handed to the cache slot before the sink throws. The slot's destructor
  // waits, so `b` is cached when the call ends.
  EXPECT_THROW(hydrate_file(*s.api, key, d.path(), {b.id},
                            [](std::string_view) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  std::vector<std::string> both = {a.id, b.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(listed(), both);
}

// A failure of the sink is the sink's, not the cache file's: the file stays and the chunk is
// not fetched instead.
TEST_F(ChunkService, ASinkThatFailsOnACachedChunkLeavesTheCacheFile) {
  UploadedChunk a = upload_chunk(*s.api, key, d.path(), "payload");
  s.service.clear_requests();
  EXPECT_EQ(error_of([&] {
              // The cached chunk opens, and the sink throws outside the try around `open_into`, so
              // the cache file is neither dropped nor fetched again.
              hydrate_file(*s.api, key, d.path(), {a.id},
                           [](std::string_view) { throw Error("write big.bin"); });
            }),
            "write big.bin");
  EXPECT_EQ(s.count("GET", "/api/v1/drive/chunks/"), 0u);
  EXPECT_TRUE(fs::exists(cache_dir(d.path()) / a.id));
}

TEST_F(ChunkService, DamagedCacheFileIsReplacedByTheServiceCopy) {
  UploadedChunk a = upload_chunk(*s.api, key, d.path(), "payload");
  const fs::path cached = cache_dir(d.path()) / a.id;
  const std::string good = read_file(cached);
  // Three bytes short no longer hash to the id, so the file is dropped, fetched and cached anew.
  write_file(cached, good.substr(0, good.size() - 3));  // as if a write had been cut short
  s.service.clear_requests();
  EXPECT_EQ(hydrate_file(*s.api, key, d.path(), {a.id}), "payload");
  EXPECT_EQ(s.count("GET", "/api/v1/drive/chunks/"), 1u);
  EXPECT_EQ(read_file(cached), good);
}

TEST_F(ChunkService, UnreadableCacheEntryIsFetchedEveryTimeAndLeftAlone) {
  UploadedChunk a = upload_chunk(*s.api, key, d.path(), "payload");
  // An entry whose status reads but whose content does not: a folder under the id.
  const fs::path cached = cache_dir(d.path()) / a.id;
  fs::remove(cached);
  // A folder under the id stops `cache_put` (the name is taken) and `read_cached` (it cannot be
  // read as a file), so each call fetches the chunk.
  fs::create_directory(cached);
  s.service.clear_requests();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(hydrate_file(*s.api, key, d.path(), {a.id}), "payload");
  EXPECT_EQ(s.count("GET", "/api/v1/drive/chunks/"), 2u);
  EXPECT_TRUE(fs::is_directory(cached));
}

TEST_F(ChunkService, LinkInTheCacheIsNeverFollowed) {
  UploadedChunk a = upload_chunk(*s.api, key, d.path(), "payload");
  const fs::path cached = cache_dir(d.path()) / a.id;
  TempDir outside;
  fs::rename(cached, outside.path() / "envelope");
  // `open_read_nofollow` refuses the link, so the chunk is fetched. `cache_put` finds the name
  // taken and leaves the link in place.
  fs::create_symlink(outside.path() / "envelope", cached);
  s.service.clear_requests();
  EXPECT_EQ(hydrate_file(*s.api, key, d.path(), {a.id}), "payload");
  EXPECT_EQ(s.count("GET", "/api/v1/drive/chunks/"), 1u);
  EXPECT_TRUE(fs::is_symlink(cached)) << "not replaced";
}

// No envelope hashes to an id that is not one: such a chunk is fetched on every call and never
// used, nor cached.
TEST_F(ChunkService, MalformedIdsAreFetchedEveryTimeAndNeverUsedNorCached) {
  const std::string envelope = encrypt(key, "odd");
  const std::string odd = "not-a-hex-id";
  // The id fails `well_formed_id`, so the cache is never read. The fetched bytes can never hash to
  // it, so `fetch` always throws before the chunk is opened or cached.
  s.service.store_chunk(drive::testing::kEmail, odd, envelope);
  s.service.clear_requests();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(error_of([&] { hydrate_file(*s.api, key, d.path(), {odd}); }),
              "chunks GET: the reply does not hash to the chunk's id");
  EXPECT_EQ(s.count("GET", "/api/v1/drive/chunks/"), 2u);
  EXPECT_TRUE(fs::is_empty(cache_dir(d.path())));
}

// What the service sends for an id is taken only when it hashes to the id: another chunk of
// the same drive opens under the same key, and would otherwise rebuild the file with the
// wrong content and be cached under the wrong name.
TEST_F(ChunkService, AFetchedChunkIsUsedAndCachedOnlyWhenItHashesToItsId) {
  UploadedChunk a = upload_chunk(*s.api, key, d.path(), "first piece");
  UploadedChunk b = upload_chunk(*s.api, key, d.path(), "other piece");
  const std::string good = *s.service.chunk(drive::testing::kEmail, a.id);
  const fs::path cached = cache_dir(d.path()) / a.id;
  std::string flipped = good;
  flipped.back() ^= 1;
  const struct {
    const char* what;
    std::string sent;
  } cases[] = {
      {"another chunk of the drive", *s.service.chunk(drive::testing::kEmail, b.id)},
      {"one byte changed", flipped},
      {"cut short", good.substr(0, good.size() - 1)},
      {"one byte more", good + "x"},
  };
  // Each reply fails the hash check inside `fetch`, before `open_into`, so the sink is never
  // called and `slot.put` is never reached.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(cached);
    s.service.store_chunk(drive::testing::kEmail, a.id, c.sent);
    size_t handed = 0;
    EXPECT_EQ(error_of([&] {
                hydrate_file(*s.api, key, d.path(), {a.id}, [&](std::string_view) { ++handed; });
              }),
              "chunks GET: the reply does not hash to the chunk's id");
    EXPECT_EQ(handed, 0u);
    EXPECT_FALSE(fs::exists(cached)) << "nothing is cached under the id";
  }
  // With the real envelope restored, the same id is fetched, opened and cached.
  s.service.store_chunk(drive::testing::kEmail, a.id, good);
  EXPECT_EQ(hydrate_file(*s.api, key, d.path(), {a.id}), "first piece");
  EXPECT_EQ(read_file(cached), good);
}

// An id in capitals names its envelope as well as one in small letters: it is cached under its
// own spelling and taken from the cache from then on.
TEST_F(ChunkService, IdInCapitalsIsCachedAndReadBack) {
  const std::string envelope = encrypt(key, "shouted");
  std::string upper = crypto::sha256_hex(envelope);
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // `iequal` matches the lowercase digest against the capital id. `cache_put` stores it under the
  // capital spelling, so the second call needs no GET.
  s.service.store_chunk(drive::testing::kEmail, upper, envelope);
  s.service.clear_requests();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(hydrate_file(*s.api, key, d.path(), {upper}), "shouted");
  EXPECT_EQ(s.count("GET", "/api/v1/drive/chunks/"), 1u);
  EXPECT_EQ(read_file(cache_dir(d.path()) / upper), envelope);
}

TEST_F(ChunkService, HydrateFailsOnAMissingOrUnopenableChunk) {
  UploadedChunk a = upload_chunk(*s.api, key, d.path(), "a");
  const std::string missing = crypto::sha256_hex("missing");
  // `a` is rebuilt first. The missing chunk then ends the call with the service's 404.
  EXPECT_TRUE(error_of([&] { hydrate_file(*s.api, key, d.path(), {a.id, missing}); })
                  .starts_with("chunks GET 404 Not Found"));
  // Envelopes that hash to their ids but do not open: sealed under another key, and too short.
  const std::string sealed = encrypt(drive::testing::fixed_key(9), "x");
  const std::string foreign = crypto::sha256_hex(sealed);
  // This envelope hashes to its id, but `open_into` throws under another key, so `slot.put` is
  // never reached.
  s.service.store_chunk(drive::testing::kEmail, foreign, sealed);
  EXPECT_EQ(error_of([&] { hydrate_file(*s.api, key, d.path(), {foreign}); }),
            "aes-gcm decrypt (неверный ключ?)");
  EXPECT_FALSE(fs::exists(cache_dir(d.path()) / foreign)) << "only opened chunks are cached";
  const std::string tiny = crypto::sha256_hex("short");
  // Five bytes hash to their id but are shorter than an envelope, so opening fails.
  s.service.store_chunk(drive::testing::kEmail, tiny, "short");
  EXPECT_EQ(error_of([&] { hydrate_file(*s.api, key, d.path(), {tiny}); }),
            "envelope too short");
}

}  // namespace
}  // namespace norv::drive
