// The case-blind name match in a folder, with the folder's listing kept between look-ups: a
// file that is missing (a settings file the project does not have) is asked for on every
// alarm event, and each ask would otherwise read the whole folder.
//
// Contract:
// - Find gives what a fresh read of the folder gives: the entry equal to the name without
//   regard to case, the first in byte order when several are; none when the folder cannot be
//   read.
// - A listing is used again only while the folder's device, inode, modification and change
//   times are those read before it was made, and only when that change time lay clearly
//   before the listing began (ListingIsSettled): the kernel stamps a folder change with a
//   clock of a few milliseconds' grain, so a change in the same grain as an earlier one would
//   leave the times as they were. A listing that is not settled is not kept.
// - Times are compared with the real wall clock, the one the kernel stamps with, never with
//   a test's clock.
// - At most kMaxFolders listings are kept; past that they are all dropped. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/no_case_hash.h"

namespace zorvik {

// Whether a listing that began at `listedAt` can stand for a folder last changed at `changed`.
// Fine-grained stamps (nanoseconds present) must lie kFineMargin before the listing; stamps
// of whole seconds (a file system of coarse times) kCoarseMargin before.
bool ListingIsSettled(const timespec& changed, const timespec& listedAt);

class FolderListings {
 public:
  static constexpr std::size_t kMaxFolders = 256;

  // The listings the process shares.
  static FolderListings& Instance();

  // `folderInfo`, when given, is the folder's stat read just before.
  std::optional<std::string> Find(const std::filesystem::path& folder, std::u16string_view name,
                                  const struct stat* folderInfo = nullptr);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const Identity& other) const;
  };
  using Names = std::unordered_map<std::u16string, std::string, NoCaseHash, NoCaseEqual>;
  struct Listing {
    Identity identity;
    Names byName;  // each name without regard to case: its first spelling in byte order
  };

  static std::optional<Names> Read(const std::filesystem::path& folder);

  std::mutex lock_;
  std::unordered_map<std::string, Listing> listings_;  // by folder path
};

}  // namespace zorvik
