/*
 * Downloads an update archive, verifies it, unpacks a trial copy to read its version, and hands
 * the archive to the administrator script that replaces the bundle. The work is in install_steps,
 * where each step returns its error at once and nothing touches the installed app before the
 * script runs. Its caller, install_update, turns a failure into a notice and a success into the
 * end of this process.
 */
#include "update/install.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sodium.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "tindrell/text.hpp"
#include "tindrell/utf8.hpp"
#include "update/admin_script.hpp"
#include "update/curl_fetch.hpp"
#include "update/install_script.hpp"
#include "update/run_tool.hpp"
#include "update/temp_folder.hpp"

namespace tindrell::app {

namespace {

constexpr std::string_view MISMATCH = "the download does not match the signed manifest: update refused";

std::string system_text(int err) { return std::system_category().message(err); }

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  ::crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
  return hex_encode(digest);
}

// Creates the file and fails if the path already exists, so an existing file or link is never
// written through.
Result<void> write_new_file(const std::filesystem::path &path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_text(errno));
  std::size_t done = 0;
  // A write may take only part of the bytes, so the loop continues from where the last one
  // stopped; an interrupted call is repeated.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return fail(system_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(system_text(errno));
  return {};
}

// Unreadable or not UTF-8 counts as empty; then trimmed as the root-side
// check in the administrator script trims.
std::string read_version_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return {};
  return std::string(trim(text));
}

// Steps up to the administrator script; the folder is removed when the
// attempt ends, whichever way.
Result<void> install_steps(const UpdateInfo &update, const UpdateContext &context, const InstallHooks &hooks) {
  // The signed size is also the download limit, so a longer body fails inside curl_fetch and the
  // comparison below catches a shorter one.
  auto body = curl_fetch(context.runner, context.tools, download_url(context, UPDATE_ARCHIVE), update.size);
  if (!body) return std::move(body).take_error();
  if (body->size() != update.size) return fail(std::string(MISMATCH));
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0 || sha256_hex(body.value()) != update.sha256) return fail(std::string(MISMATCH));

  auto name = update_folder_name();
  if (!name) return std::move(name).take_error();
  auto folder = UpdateFolder::create(hooks.temp_root / name.value());
  if (!folder) return std::move(folder).take_error();

  std::filesystem::path archive = folder->path() / UPDATE_ARCHIVE;
  if (auto w = write_new_file(archive, body.value()); !w) return w;
  // The archive is on disk now; its memory, which can be as large as the whole download, is
  // released before unpacking.
  body.value().clear();
  body.value().shrink_to_fit();
  std::filesystem::path unpacked = folder->path() / "unpacked";
  if (::mkdir(unpacked.c_str(), 0777) != 0) return fail(system_text(errno));

  RunOptions quiet;
  quiet.capture = false;
  auto ditto = run_tool(context.runner, context.tools.ditto, {"-x", "-k", archive.string(), unpacked.string()}, quiet);
  if (!ditto) return std::move(ditto).take_error();
  if (!ditto->succeeded()) return fail("could not unpack the update");

  std::string found = read_version_file(unpacked / archive_version_file());
  // A missing or unreadable VERSION file gives an empty string and is refused here, before the
  // user sees a password prompt.
  if (found != update.version) return fail("the archive holds version " + found + ", not " + update.version);

  auto bundle = hooks.app.app_bundle_path();
  if (!bundle) return fail(std::string(BRAND) + " must run from its .app to update");

  // The digest and version go along because the script copies the archive to a folder of its own
  // and repeats both checks there. The copy unpacked above serves only the version check.
  std::string script = update_admin_script({archive, update.sha256, update.version, *bundle});
  if (auto r = run_admin_script(script, hooks.app); !r) return r;

  (void)start_tool(context.runner, context.tools.open, {"-n", *bundle});
  return {};
}

} // namespace

Result<void> install_update(const UpdateInfo &update, const UpdateContext &context, const InstallHooks &hooks) {
  auto done = install_steps(update, context, hooks);
  if (!done) {
    hooks.post_notice("Update failed: " + done.error());
    return done;
  }
  // Called only after install_steps has returned, so its temporary folder is already removed:
  // std::exit does not run the destructors of local objects.
  hooks.exit_process(0);
  return {};
}

} // namespace tindrell::app
