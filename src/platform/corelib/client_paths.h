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
// - With ClientPathUse::Existing the path must name an existing regular file: what a client
//   only reads is never created, and a database a client names is never made.
// - The answer is a refusal text (empty when admitted), fit for a log line. Thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zorvik {

enum class ClientPathUse { Any, Existing };

std::u16string_view ConfineClientPath(std::u16string_view path, ClientPathUse use, std::filesystem::path& real,
                                      std::u16string_view folder = {});

}  // namespace zorvik
