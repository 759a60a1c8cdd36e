/*
 * Downloads the manifest, reads it and checks it against the public key and the running version,
 * then repeats this in a loop that hands each update found to the post callback.
 */
#include "update/check.hpp"

#include "update/curl_fetch.hpp"
#include "update/manifest.hpp"

namespace tindrell::app {

std::string download_url(const UpdateContext &context, std::string_view file) {
  return context.website + "/download/" + std::string(file);
}

Result<UpdateInfo> check_update_once(const UpdateContext &context) {
  auto body =
      curl_fetch(context.runner, context.tools, download_url(context, UPDATE_MANIFEST), MANIFEST_DOWNLOAD_LIMIT);
  if (!body) return std::move(body).take_error();
  auto manifest = read_manifest(body.value());
  if (!manifest) return std::move(manifest).take_error();
  return check_manifest(manifest.value(), context.public_key, APP_VERSION);
}

void check_for_update(const UpdateContext &context, const PostUpdate &post,
                      const std::function<void(std::chrono::seconds)> &sleep) {
  for (;;) {
    auto found = check_update_once(context);
    // A failed check just waits for the next round. Nothing remembers what was posted, so an
    // update still on offer is posted again.
    if (found && !post(found.value())) return;
    sleep(UPDATE_CHECK_PERIOD);
  }
}

} // namespace tindrell::app
