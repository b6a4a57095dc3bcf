// The one confinement of every file and database path that a network client names. Code that
// opens a path on a client's behalf (util/client_scope.h: the thread holds a client mark) asks
// here instead of keeping rules of its own, so a new command that reaches the same opener is
// confined without code of its own.
//
// Contract:
// - ConfineClientPath answers where the path really leads (links and ".." resolved, names
//   matched without regard to case) when a client may reach it: below the project folder (not
//   the folder itself), not in its Security or Config folders and not the project file. A
//   relative name is taken from `folder`, else from the project folder.
// - ClientPathUse::Existing: the path must name an existing regular file: what a client only
//   reads is never created, and a database a client names is never made.
// - ClientPathUse::Folder: an existing folder, the project folder itself included (a listing).
// - ClientPathUse::Sheet: a worksheet that a command names by purpose (a database connection
//   sheet, a recipe or a report sheet): an existing file of the configuration folder with the
//   extension of one of those kinds, the one kind of file a client may name there. A relative
//   name is taken from the configuration folder.
// - With `within` the path must also lie below `folder` (a command that serves one folder).
// - The answer is a refusal text (empty when admitted), fit for a log line. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zorvik {

enum class ClientPathUse { Any, Existing, Folder, Sheet };

std::u16string_view ConfineClientPath(std::u16string_view path, ClientPathUse use, std::filesystem::path& real,
                                      std::u16string_view folder = {}, bool within = false);

}  // namespace zorvik
