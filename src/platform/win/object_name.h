// Names of the objects that other processes find (mailboxes, shared memory) come from the
// program's texts; on Linux they become one file-name component. This is the one place that
// decides how, so that both ends of a connection agree.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

// The UTF-8 form of `name` with every byte outside [A-Za-z0-9_-] (and a '.' that would start
// the name) written as "%XX". The result never contains '/', is never "." or "..", and
// distinct names give distinct results (a lone surrogate counts as U+FFFD). Empty for "".
std::string SafeObjectName(std::u16string_view name);

// The private folder of this user's run-time processes (mailbox sockets): $ZORVIK_RUNTIME_DIR
// when set (two projects or test runs of one account stay apart), else $XDG_RUNTIME_DIR/zorvik,
// else ".zorvik/run" under the user's home. Never a shared folder such as /tmp, where another
// user could make it first. Only the path; nothing is created or checked here.
std::filesystem::path RuntimeFolderPath();

// The folder of what this user's run-time keeps from one run to the next (the registry file):
// $ZORVIK_RUNTIME_DIR when set (a run kept apart keeps its state apart too), else
// $XDG_STATE_HOME/zorvik, else ".local/state/zorvik" under the user's home. Only the path.
std::filesystem::path StateFolderPath();

// `folder` when it is a real folder (not a link) of this user, closed to others; made first,
// with the folders above it that are missing (mode 0700), when `create`. Otherwise nullopt,
// with an error line naming it "`what` folder" unless it is simply not there.
// The error line is written once per folder in a process.
std::optional<std::filesystem::path> PrivateFolder(const std::filesystem::path& folder, bool create,
                                                   std::u16string_view what);
// Why PrivateFolder refuses a folder that is there; empty when it takes it or the folder is
// missing. Nothing is logged.
std::u16string PrivateFolderFault(const std::filesystem::path& folder, std::u16string_view what);

// SafeObjectName followed by a suffix naming this user and runtime folder, for objects whose
// names are global to the machine (shared memory): the processes of one user session meet,
// other users and other sessions never do.
std::string ScopedObjectName(std::u16string_view name);

}  // namespace zorvik
