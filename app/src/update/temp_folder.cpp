/*
 * Chooses the temporary folder, makes a random name and owns the created folder until its
 * UpdateFolder is destroyed.
 */
#include "update/temp_folder.hpp"

#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "tindrell/text.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::app {

std::filesystem::path user_temp_folder(const Environment &env) {
  if (auto tmpdir = env.get("TMPDIR")) return *tmpdir;
#ifdef _CS_DARWIN_USER_TEMP_DIR
  std::array<char, 1024> buf{};
  std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf.data(), buf.size());
  // confstr counts the closing NUL, hence n - 1; an n above the buffer size means the path was cut
  // short, so it is not used.
  if (n > 0 && n <= buf.size()) return std::string(buf.data(), n - 1);
#endif
  return "/tmp";
}

Result<std::string> update_folder_name() {
  std::array<unsigned char, 16> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) return fail(std::system_category().message(errno));
  return "tindrell-update-" + hex_encode(bytes);
}

Result<UpdateFolder> UpdateFolder::create(const std::filesystem::path &path) {
  // mkdir fails when the path already exists, so a folder made by someone else is not taken over.
  if (::mkdir(path.c_str(), 0700) != 0) return fail("temp folder: " + std::system_category().message(errno));
  return UpdateFolder(path);
}

UpdateFolder::~UpdateFolder() {
  // Empty after a move, so only the last holder deletes the folder.
  if (!path_) return;
  std::error_code ignored;
  std::filesystem::remove_all(*path_, ignored);
}

} // namespace tindrell::app
