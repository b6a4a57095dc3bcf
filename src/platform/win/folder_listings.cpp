/*
 * Finds a name in a folder without regard to case, from a kept listing if the folder's stat
 * identity is unchanged, otherwise from a new read. Find takes the identity first, tries the map
 * under the lock, reads the folder with the lock released, and stores the names only when both
 * folder times are settled. Two threads may thus read the same folder at once; the later store
 * replaces the earlier.
 */
#include "platform/win/folder_listings.h"

#include <system_error>

#include "util/wide_text.h"

namespace zorvik {
namespace {

constexpr long long kNanosecondsPerSecond = 1'000'000'000LL;
// Well above a kernel tick (10 ms at the slowest common timer rate).
constexpr long long kFineMargin = 50'000'000LL;
// FAT stamps to two seconds.
constexpr long long kCoarseMargin = 3 * kNanosecondsPerSecond;

long long Nanoseconds(const timespec& time) {
  return static_cast<long long>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool ListingIsSettled(const timespec& changed, const timespec& listedAt) {
  // A fine-grained stamp that happens to fall on a whole second gets the long margin too, which
  // costs only another read.
  const long long margin = changed.tv_nsec != 0 ? kFineMargin : kCoarseMargin;
  return Nanoseconds(changed) + margin < Nanoseconds(listedAt);
}

bool FolderListings::Identity::operator==(const Identity& other) const {
  return device == other.device && inode == other.inode && SameTime(modified, other.modified) &&
         SameTime(changed, other.changed);
}

FolderListings& FolderListings::Instance() {
  static FolderListings listings;
  return listings;
}

auto FolderListings::Read(const std::filesystem::path& folder) -> std::optional<Names> {
  Names byName;
  std::error_code error;
  std::filesystem::directory_iterator it(folder.empty() ? std::filesystem::path(".") : folder, error);
  if (error) return std::nullopt;
  for (std::filesystem::directory_iterator end; !error && it != end; it.increment(error)) {
    std::string entry = it->path().filename().string();
    auto [found, added] = byName.try_emplace(Utf8ToUtf16(entry), entry);
    // Directory order is arbitrary, so the smaller spelling replaces the one held: "readme"
    // followed by "README" leaves "README".
    if (!added && entry < found->second) found->second = std::move(entry);
  }
  // A listing broken off midway is thrown away, since names it lacks would pass for missing files.
  if (error) return std::nullopt;
  return byName;
}

std::optional<std::string> FolderListings::Find(const std::filesystem::path& folder, std::u16string_view name,
                                                const struct stat* folderInfo) {
  // stat fails on an empty path, so the current folder is named explicitly.
  const std::filesystem::path where = folder.empty() ? std::filesystem::path(".") : folder;
  struct stat info {};
  if (folderInfo != nullptr)
    info = *folderInfo;
  else if (::stat(where.c_str(), &info) != 0)
    return std::nullopt;
  const Identity identity{info.st_dev, info.st_ino, info.st_mtim, info.st_ctim};
  const std::string key = where.string();
  const auto lookUp = [name](const Names& names) -> std::optional<std::string> {
    const auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return found->second;
  };
  {
    std::lock_guard guard(lock_);
    const auto listing = listings_.find(key);
    if (listing != listings_.end() && listing->second.identity == identity) return lookUp(listing->second.byName);
  }
  // Taken before the read begins, so the margin is measured to the earliest moment the listing can
  // reflect.
  timespec listedAt{};
  ::clock_gettime(CLOCK_REALTIME, &listedAt);
  std::optional<Names> names = Read(where);
  if (!names) return std::nullopt;
  // Looked up before the names are moved into the map below.
  std::optional<std::string> found = lookUp(*names);
  // The identity was read before the listing: a change in between makes it differ next time.
  if (ListingIsSettled(info.st_ctim, listedAt) && ListingIsSettled(info.st_mtim, listedAt)) {
    std::lock_guard guard(lock_);
    if (listings_.size() >= kMaxFolders) listings_.clear();
    listings_.insert_or_assign(key, Listing{identity, std::move(*names)});
  }
  return found;
}

}  // namespace zorvik
