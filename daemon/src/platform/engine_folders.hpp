// The private folders of the engines ("tindrell-engine.XXXXXX" in a base
// folder). Each is locked by its maker for as long as its engine may use it,
// so that a service started later can tell the folders of engines that no
// longer run (a killed service leaves them) from those in use.
#pragma once

#include <string>

#include "platform/unique_fd.hpp"
#include "tindrell/result.hpp"

namespace tindrell::platform {

inline constexpr const char *ENGINE_FOLDER_PREFIX = "tindrell-engine.";

struct EngineFolder {
  std::string path;
  UniqueFd lock; // held while the folder is in use; closing it lets it go
};

// A new, empty folder of mode 0700 in `base`, already locked.
Result<EngineFolder> make_engine_folder(const std::string &base);

// Notes in the folder the public socket served for its engine, so that the
// socket goes with the folder when its service was killed and could not
// remove it: it would otherwise stay in the shared socket folder for good.
Result<void> record_public_socket(const EngineFolder &folder, const std::string &public_path);

// Removes the folder of an engine that is done with it, with the record of
// its public socket; the socket itself is its relay's to remove.
void remove_engine_folder(const EngineFolder &folder);

// Removes every engine folder in `base` that no engine uses any more, with
// what is left in it (a stale socket) and the public socket it recorded, if
// that is still the very file recorded: a folder stays while its lock is held
// or while some process has it mounted over `mount_point` (an engine whose
// maker did not lock it, or one that outlived its service).
void remove_stale_engine_folders(const std::string &base, const std::string &mount_point);

} // namespace tindrell::platform
