// The update checker: fetch the signed manifest, check it, announce a newer
// version; again after every period, silently on every failure.
#pragma once

#include <chrono>
#include <functional>

#include "tindrell/result.hpp"
#include "update/context.hpp"
#include "update/update_info.hpp"

namespace tindrell::app {

// One check: the update to announce, or why there is none. The error texts
// are for tests; the checker drops them.
Result<UpdateInfo> check_update_once(const UpdateContext &context);

// Posts an update; false once the event loop has ended.
using PostUpdate = std::function<bool(const UpdateInfo &)>;

// Thread body: checks at once and then each UPDATE_CHECK_PERIOD after the
// end of the previous check; returns only when a post fails.
void check_for_update(const UpdateContext &context, const PostUpdate &post,
                      const std::function<void(std::chrono::seconds)> &sleep);

} // namespace tindrell::app
