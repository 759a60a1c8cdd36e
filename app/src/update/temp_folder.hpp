// The private folder one install attempt works in.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tindrell/environment.hpp"
#include "tindrell/result.hpp"

namespace tindrell::app {

// TMPDIR when set, else the per-user temporary folder of the system (macOS),
// else "/tmp".
std::filesystem::path user_temp_folder(const Environment &env);

// "tindrell-update-" and 32 lower-case hex digits from the system's random source.
Result<std::string> update_folder_name();

// Created with mode 0700 (parents are not created); removed with all its
// contents when dropped, a failure to remove ignored.
class UpdateFolder {
public:
  static Result<UpdateFolder> create(const std::filesystem::path &path);
  UpdateFolder(UpdateFolder &&other) noexcept : path_(std::move(other.path_)) { other.path_.reset(); }
  UpdateFolder &operator=(UpdateFolder &&) = delete;
  UpdateFolder(const UpdateFolder &) = delete;
  ~UpdateFolder();
  const std::filesystem::path &path() const { return *path_; }

private:
  explicit UpdateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::filesystem::path> path_;
};

} // namespace tindrell::app
